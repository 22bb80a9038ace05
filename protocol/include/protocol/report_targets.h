// The targets the firmware's requests carry, "/Telvora/status.php?statusmotor=3", built from
// the paths and queries of firmware_paths.h, for the host's programs and tests (strings: not
// for the image). The value goes in as given, so that a test can send one the firmware never
// would ("abc", "%203", "").
#pragma once

#include <string>
#include <string_view>

#include "protocol/firmware_paths.h"

namespace protocol {

inline std::string command_page_target() { return std::string(kCommandPagePath); }

inline std::string status_report_target(std::string_view value) {
  return std::string(kStatusReportPath) + "?" + std::string(kStatusReportQuery) + "=" + std::string(value);
}
inline std::string status_report_target(int code) { return status_report_target(std::to_string(code)); }

inline std::string rssi_report_target(std::string_view value) {
  return std::string(kRssiReportPath) + "?" + std::string(kRssiReportQuery) + "=" + std::string(value);
}
inline std::string rssi_report_target(int dbm) { return rssi_report_target(std::to_string(dbm)); }

}  // namespace protocol

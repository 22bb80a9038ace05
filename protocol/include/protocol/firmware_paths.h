// The three paths the firmware asks the web application for, and the queries of its two
// reports: "/Telvora/status.php?statusmotor=3", "/Telvora/registra.php?rssi=-45".
#pragma once

#include <string_view>

namespace protocol {

inline constexpr std::string_view kCommandPagePath = "/Telvora/feed/index.php";
inline constexpr std::string_view kStatusReportPath = "/Telvora/status.php";
inline constexpr std::string_view kRssiReportPath = "/Telvora/registra.php";

inline constexpr std::string_view kStatusReportQuery = "statusmotor";  // the code the board runs
inline constexpr std::string_view kRssiReportQuery = "rssi";           // dBm, negative

// Every firmware path starts so, and nothing else the web application serves does.
inline constexpr std::string_view kFirmwarePathPrefix = "/Telvora/";

// The body of a report's answer: the firmware reads no more than that it came.
inline constexpr std::string_view kReportAnswer = "OK";

}  // namespace protocol

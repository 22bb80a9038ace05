// The values rover-web keeps about the robot: queued commands and reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rover::web {

// A command waiting for the robot's next fetch.
struct Command {
  std::int64_t id = 0;
  int code = 0;               // 0 stop, 1 forward, 2 right, 3 left, 4 back
  std::int64_t queued_at = 0;  // milliseconds since the Unix epoch
};

enum class ReportKind { status, rssi, telemetry };

inline std::string_view to_string(ReportKind kind) {
  switch (kind) {
    case ReportKind::status: return "status";
    case ReportKind::rssi: return "rssi";
    case ReportKind::telemetry: return "telemetry";
  }
  return "?";
}

// One report as it arrived: a motor status, an RSSI reading, or a telemetry value.
struct Report {
  ReportKind kind = ReportKind::status;
  std::int64_t value = 0;
  std::int64_t at = 0;  // milliseconds since the Unix epoch
  std::string peer;     // the sender's address
  // Telemetry reports only: the node id, its IPv4 text and the application name.
  std::int64_t nid = 0;
  std::string ip;
  std::string app;
};

}  // namespace rover::web

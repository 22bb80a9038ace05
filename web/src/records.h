// The values rover-web keeps about its robots: queued and delivered commands, reports,
// and the state of its storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rover::web {

// Without --fleet there is one robot and this is its key; with it, a robot's key is its
// source address.
inline constexpr std::string_view single_robot_key = "robot";

// A command for one robot, from the operator's press to the robot's fetch.
struct Command {
  std::int64_t id = 0;
  int code = 0;                // 0 stop, 1 forward, 2 right, 3 left, 4 back
  std::int64_t queued_at = 0;  // milliseconds since the Unix epoch
  std::string robot;
  bool emergency = false;      // an emergency stop, which cleared the queue before it
  // Once fetched: when, by which address, and when the robot's motor status report that
  // it carried the code out came in (0: not yet).
  std::int64_t delivered_at = 0;
  std::string delivered_to;
  std::int64_t confirmed_at = 0;
  // When the robot's next request after the fetch was not the motor report confirming it
  // (0: not so, or not yet): sent, not confirmed, as when the answer was lost.
  std::int64_t unconfirmed_at = 0;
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

// The robot's coverage search: it starts when a reading at or below the threshold is
// reported and ends with the next RSSI report, the search's final reading.
struct CoverageSearch {
  std::int64_t started_at = 0;
  int start_value = 0;
};

// One report as it arrived: a motor status, an RSSI reading, or a telemetry value.
struct Report {
  std::int64_t id = 0;
  ReportKind kind = ReportKind::status;
  std::int64_t value = 0;
  std::int64_t at = 0;  // milliseconds since the Unix epoch
  std::string peer;     // the sender's address
  std::string robot;
  // RSSI reports only: 0 is what the firmware reads when the module gave no reading (it
  // counts as good coverage there); and the search this reading ended, if any.
  bool no_reading = false;
  std::optional<CoverageSearch> after_search;
  // Telemetry reports only: the node id, its IPv4 text and the application name.
  std::int64_t nid = 0;
  std::string ip;
  std::string app;
};

// Whether the last write reached the database, and since when it has not.
struct StoreHealth {
  bool ok = true;
  std::string error;             // the database's own words for the last failure
  std::int64_t failing_since = 0;  // milliseconds since the Unix epoch; 0 while ok
  std::uint64_t failed_writes = 0;  // writes refused since the store last worked
  // A store shared with other instances: since when their changes go unheard here (the
  // connection that hears them is lost; 0: heard), and the reason.
  std::int64_t unheard_since = 0;
  std::string unheard_error;
};

}  // namespace rover::web

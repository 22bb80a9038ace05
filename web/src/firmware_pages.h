// The bodies the robot's firmware parses. The firmware reads the raw answer (status
// line, headers and body) captured by its Wi-Fi module into a 320-byte buffer, so these
// texts are short and place their values exactly where the firmware looks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/command_page.h"

namespace rover::web {

// The command page: the pending code right after the first "1>" (the tail of "<h1>"),
// or a page without "1>" when nothing is pending.
std::string command_page(std::optional<int> code);

// The telemetry feed: the value begins 26 characters after the first "Ca" of the
// answer, and nothing after it begins with a digit.
std::string telemetry_feed_body(int value);

// The short acknowledgement of a report, sent once it is on disk.
inline constexpr std::string_view report_ack_body = protocol::kReportAnswerLine;
// The answer (with status 503) when the database refused the report or the delivery; it
// holds no "1>", so a fetch reads no command from it.
inline constexpr std::string_view store_failed_body = "not stored: the server's database failed\n";

// Offset of the telemetry value from the start of the marker, as the telemetry client reads it.
inline constexpr std::size_t telemetry_value_offset = 26;

}  // namespace rover::web

// Bodies of the answers the firmware parses.
#include "firmware_pages.h"

#include "protocol/command_page.h"

namespace rover::web {

namespace {
// "Ca" starts the field name; the value follows exactly 26 characters after it.
constexpr std::string_view telemetry_prefix = "{\"";
constexpr std::string_view telemetry_marker_to_value = "Canal\":\"telemetry\",\"dato\":";
static_assert(telemetry_marker_to_value.size() == telemetry_value_offset);
static_assert(telemetry_marker_to_value.substr(0, 2) == "Ca");
}  // namespace

std::string command_page(std::optional<int> code) { return protocol::command_page(code); }

std::string telemetry_feed_body(int value) {
  std::string body{telemetry_prefix};
  body += telemetry_marker_to_value;
  body += std::to_string(value);
  body += "}\n";
  return body;
}

}  // namespace rover::web

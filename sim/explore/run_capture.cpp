/*
 * Sorts trace records by kind into what the run keeps, and hands bytes and task switches on to the
 * listener. Values are cut out of the record's JSON text in place, so the views passed on are
 * valid only while that text is.
 */
#include "run_capture.h"

#include <cstdio>

namespace sim::explore {
namespace {

// The value of "key":"value" or "key":number in a record's fields.
std::string_view field(std::string_view fields, std::string_view key) {
  std::size_t at = 0;
  for (;;) {
    at = fields.find(key, at);
    if (at == std::string_view::npos) return {};
    const std::size_t after = at + key.size();
    // Only a whole key counts: in "name":"port","port":3 the first port is followed by a comma, so
    // the search moves on and returns 3.
    if (at > 0 && fields[at - 1] == '"' && after + 1 < fields.size() && fields[after] == '"' && fields[after + 1] == ':')
      break;
    at = after;
  }
  std::string_view rest = fields.substr(at + key.size() + 2);
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    return rest.substr(0, rest.find('"'));
  }
  return rest.substr(0, rest.find(','));
}

// Stops at the first character that is no digit; empty text, as from an absent key, gives 0.
unsigned number(std::string_view text) {
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

}  // namespace

void RunCapture::record(Nanos t, std::string_view ev, std::string_view fields) {
  if (ev == "uart") {
    const int port = static_cast<int>(number(field(fields, "port")));
    const bool rx = field(fields, "dir") == "rx";
    const auto byte = static_cast<std::uint8_t>(number(field(fields, "byte")));
    // A port out of range is not stored, yet still counts as activity and reaches the listener.
    if (port >= 0 && port < kPorts) streams_[static_cast<std::size_t>(stream_index(port, rx))].push_back(static_cast<char>(byte));
    last_activity_ = t;
    listener_.on_line_byte(t, port, rx, byte);
  } else if (ev == "task") {
    if (!first_task_switch_) first_task_switch_ = t;
    last_activity_ = t;
    listener_.on_task(t, field(fields, "name"), field(fields, "state"));
  } else if (ev == "halt") {
    if (!halt_) halt_ = std::string(field(fields, "cause"));
  }
}

}  // namespace sim::explore

// Scripted RSSI readings for runs without a world (rover-sim --rssi LIST).
#include "sim/wifly/rssi_source.h"

#include <charconv>

namespace sim::wifly {
namespace {

// 'text' in single quotes, as rover-sim's messages quote what the user gave (built by appending: GCC 12 warns falsely on
// a literal + std::string&&).
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out.append(text);
  out += '\'';
  return out;
}

}  // namespace

ScriptedRssi::ScriptedRssi(std::vector<int> readings) : readings_(std::move(readings)) {
  if (readings_.empty()) readings_.push_back(FixedRssi::kDefaultDbm);
}

int ScriptedRssi::read_rssi_dbm() {
  const std::size_t i = taken_ < readings_.size() ? taken_ : readings_.size() - 1;
  ++taken_;
  return readings_[i];
}

std::optional<std::vector<int>> parse_rssi_list(std::string_view text, std::string* error) {
  std::vector<int> readings;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    int value = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (item.empty() || ec != std::errc{} || end != item.data() + item.size() || value < -120 || value > 0) {
      if (error != nullptr) {
        *error = quoted(item) +
                 " is not a reading in dBm (give comma-separated integers from -120 to 0, e.g. -62,-55,-48)";
      }
      return std::nullopt;
    }
    readings.push_back(value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return readings;
}

}  // namespace sim::wifly

/*
 * Compares the serial traffic of two traces, byte by byte and time by time. read_serial_traffic()
 * groups one trace's bytes and their times by port and direction, with equal indexes in both
 * sequences. compare_serial_traffic() takes two such maps, judges each line found in either and
 * folds the results into totals, which describe() turns into text.
 */
#include "sim/trace/trace_compare.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace sim {

std::map<SerialLineKey, SerialBytes> read_serial_traffic(std::istream& trace) {
  std::map<SerialLineKey, SerialBytes> lines;
  std::string line;
  while (std::getline(trace, line)) {
    // A cheap text test spares most other events the JSON parse; the parsed "ev" is checked again
    // below, since the text could also sit deeper in the record.
    if (line.find("\"ev\":\"uart\"") == std::string::npos) continue;
    // With exceptions off, a malformed line, such as a last one cut short, comes back discarded
    // and is skipped.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("ev", "") != "uart" || !j.contains("byte")) continue;
    auto& s = lines[SerialLineKey{j.value("port", -1), j.value("dir", "")}];
    s.bytes.push_back(static_cast<char>(j.value("byte", 0)));
    s.times.push_back(j.value("t", std::uint64_t{0}));
  }
  return lines;
}

TraceComparison compare_serial_traffic(const std::map<SerialLineKey, SerialBytes>& a,
                                       const std::map<SerialLineKey, SerialBytes>& b, const TimeTolerance& tolerance) {
  TraceComparison out;
  std::vector<SerialLineKey> keys;
  for (const auto& [k, v] : a) keys.push_back(k);
  // A line found in only one trace is compared with an empty one, so its first difference is at
  // byte 0.
  for (const auto& [k, v] : b)
    if (!a.contains(k)) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  static const SerialBytes kNone;
  for (const auto& key : keys) {
    const auto ia = a.find(key);
    const auto ib = b.find(key);
    const SerialBytes& sa = ia == a.end() ? kNone : ia->second;
    const SerialBytes& sb = ib == b.end() ? kNone : ib->second;
    LineComparison c;
    c.line = key;
    c.bytes_a = sa.bytes.size();
    c.bytes_b = sb.bytes.size();
    const std::size_t common = std::min(c.bytes_a, c.bytes_b);
    for (std::size_t i = 0; i < common; ++i) {
      if (sa.bytes[i] != sb.bytes[i]) {
        c.first_difference = i;
        break;
      }
    }
    // When one side is a prefix of the other, the difference is where the shorter ends: 5 and 3
    // bytes give 3.
    if (!c.first_difference && c.bytes_a != c.bytes_b) c.first_difference = common;
    // Past the first difference the bytes no longer correspond, so their times are left out.
    const std::size_t timed = c.first_difference.value_or(common);
    for (std::size_t i = 0; i < timed; ++i) {
      const std::uint64_t ta = sa.times[i], tb = sb.times[i];
      const std::uint64_t d = ta > tb ? ta - tb : tb - ta;
      // The deviation is relative to the first trace, so swapping the traces can change the
      // result: 200 against 210 gives 0.05, the reverse about 0.048. A zero time in the first
      // trace counts as 1.0 unless both are zero.
      const double rel = ta == 0 ? (d == 0 ? 0.0 : 1.0) : static_cast<double>(d) / static_cast<double>(ta);
      if (rel > c.largest_relative) {
        c.largest_relative = rel;
        c.largest_at = i;
      }
      c.largest_absolute = std::max(c.largest_absolute, d);
      // An absolute limit replaces the relative one; they are not combined.
      const bool ok = tolerance.absolute_ns ? d <= *tolerance.absolute_ns : rel <= tolerance.relative;
      if (!ok) c.within_times = false;
    }
    out.bytes_equal = out.bytes_equal && !c.first_difference;
    out.times_within = out.times_within && c.within_times;
    out.largest_relative = std::max(out.largest_relative, c.largest_relative);
    out.largest_absolute = std::max(out.largest_absolute, c.largest_absolute);
    out.lines.push_back(c);
  }
  return out;
}

std::string describe(const TraceComparison& comparison) {
  std::string text;
  char buf[320];
  for (const auto& c : comparison.lines) {
    std::snprintf(buf, sizeof buf, "port %d %s: %zu and %zu bytes, %s; largest time deviation %.4f %% (%llu ns) at byte %zu%s\n",
                  c.line.port, c.line.dir.c_str(), c.bytes_a, c.bytes_b,
                  c.first_difference ? ("first difference at byte " + std::to_string(*c.first_difference)).c_str()
                                     : "equal",
                  100.0 * c.largest_relative, static_cast<unsigned long long>(c.largest_absolute), c.largest_at,
                  c.within_times ? "" : " (beyond the tolerance)");
    text += buf;
  }
  std::snprintf(buf, sizeof buf, "%s: bytes %s, times %s; largest deviation %.4f %% (%llu ns)\n",
                comparison.passed() ? "equal" : "different", comparison.bytes_equal ? "equal" : "differ",
                comparison.times_within ? "within the tolerance" : "beyond the tolerance",
                100.0 * comparison.largest_relative, static_cast<unsigned long long>(comparison.largest_absolute));
  text += buf;
  return text;
}

}  // namespace sim

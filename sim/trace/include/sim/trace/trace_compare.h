// Compares the serial traffic of two runs' JSON Lines traces (the host build and the
// image, or a stepped and a skipped run): every byte on every line, each way, must be the
// same and in the same order, and each byte's time must agree within the tolerances. The
// result names each line's largest time deviation, so a report can quote it.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct SerialLineKey {
  int port = 0;
  std::string dir;  // "tx" chip to device, "rx" device to chip
  auto operator<=>(const SerialLineKey&) const = default;
};

struct SerialBytes {
  std::string bytes;
  std::vector<std::uint64_t> times;  // virtual ns of each byte
};

// Every byte of every serial line in a trace, by line and direction.
std::map<SerialLineKey, SerialBytes> read_serial_traffic(std::istream& trace);

struct LineComparison {
  SerialLineKey line;
  std::size_t bytes_a = 0, bytes_b = 0;
  std::optional<std::size_t> first_difference;  // index of the first byte that differs (or is missing)
  double largest_relative = 0;                  // |ta - tb| / ta, worst byte
  std::uint64_t largest_absolute = 0;           // |ta - tb| in ns, worst byte
  std::size_t largest_at = 0;                   // index of the byte with the largest relative deviation
  bool within_times = true;
};

struct TraceComparison {
  std::vector<LineComparison> lines;
  bool bytes_equal = true;
  bool times_within = true;
  double largest_relative = 0;
  std::uint64_t largest_absolute = 0;
  bool passed() const { return bytes_equal && times_within; }
};

struct TimeTolerance {
  double relative = 0.01;  // a byte's times may differ by this fraction of the first's
  std::optional<std::uint64_t> absolute_ns;  // or, if given, by at most this many ns
};

TraceComparison compare_serial_traffic(const std::map<SerialLineKey, SerialBytes>& a,
                                       const std::map<SerialLineKey, SerialBytes>& b, const TimeTolerance& tolerance);

// The comparison as text, one line per serial line and a verdict.
std::string describe(const TraceComparison& comparison);

}  // namespace sim

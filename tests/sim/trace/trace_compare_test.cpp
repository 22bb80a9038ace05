// Two runs' serial traffic compared: the bytes each way on each line, in order, and each
// byte's time within the tolerance; the largest deviation is what a report quotes.
#include "sim/trace/trace_compare.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The tests build traces as text, one JSON object per line, and read them into a map from each
// serial line to its bytes. Two such maps are compared under a tolerance, and the result tells
// separately whether the bytes agree and whether the times do.
std::string uart(std::uint64_t t, int port, const char* dir, int byte) {
  return "{\"t\":" + std::to_string(t) + ",\"ev\":\"uart\",\"port\":" + std::to_string(port) + ",\"dir\":\"" + dir +
         "\",\"byte\":" + std::to_string(byte) + "}\n";
}

std::map<sim::SerialLineKey, sim::SerialBytes> traffic(const std::string& text) {
  std::istringstream in(text);
  return sim::read_serial_traffic(in);
}

TEST(TraceCompare, BytesAndTimesOnEveryLine) {
  // Four bytes on three lines, port 0 each way and port 3 tx, with two records of other kinds that
  // the comparison must ignore.
  const std::string base = "{\"t\":0,\"ev\":\"power_on\",\"seed\":1}\n" + uart(1000, 0, "tx", 'A') + uart(2000, 0, "rx", 'B') +
                           uart(3000, 3, "tx", 'C') + "{\"t\":3500,\"ev\":\"irq\",\"n\":24}\n" + uart(4000, 0, "tx", 'D');
  struct Case {
    std::string other;
    bool bytes_equal;
    bool times_within;
    double largest;
    const char* why;
  };
  // Deviation is relative to the byte's time in the first run: 5 / 1000 = 0.005 passes the default
  // tolerance, while 100 / 4000 = 0.025 does not. Differing, missing or extra bytes clear only
  // bytes_equal and add nothing to the largest deviation.
  const Case cases[] = {
      {base, true, true, 0.0, "the same run"},
      {uart(1005, 0, "tx", 'A') + uart(2000, 0, "rx", 'B') + uart(3000, 3, "tx", 'C') + uart(4000, 0, "tx", 'D'), true,
       true, 0.005, "0.5 % later on one byte; other records do not count"},
      {uart(1000, 0, "tx", 'A') + uart(2000, 0, "rx", 'B') + uart(3000, 3, "tx", 'C') + uart(4100, 0, "tx", 'D'), true,
       false, 0.025, "2.5 % later"},
      {uart(1000, 0, "tx", 'A') + uart(2000, 0, "rx", 'B') + uart(3000, 3, "tx", 'X') + uart(4000, 0, "tx", 'D'), false,
       true, 0.0, "another byte on port 3"},
      {uart(1000, 0, "tx", 'A') + uart(2000, 0, "rx", 'B') + uart(3000, 3, "tx", 'C'), false, true, 0.0,
       "a byte missing"},
      {uart(1000, 0, "tx", 'A') + uart(2000, 0, "rx", 'B') + uart(3000, 3, "tx", 'C') + uart(4000, 0, "tx", 'D') +
           uart(5000, 1, "tx", 'E'),
       false, true, 0.0, "a line the first run did not use"},
  };
  for (const auto& c : cases) {
    const auto r = sim::compare_serial_traffic(traffic(base), traffic(c.other), sim::TimeTolerance{});
    EXPECT_EQ(r.bytes_equal, c.bytes_equal) << c.why;
    EXPECT_EQ(r.times_within, c.times_within) << c.why;
    EXPECT_NEAR(r.largest_relative, c.largest, 1e-9) << c.why;
    EXPECT_EQ(r.passed(), c.bytes_equal && c.times_within) << c.why;
  }
}

TEST(TraceCompare, AnAbsoluteToleranceInsteadOfARelativeOne) {
  const auto a = traffic(uart(1'000'000, 0, "tx", 'A'));
  const auto b = traffic(uart(1'000'140, 0, "tx", 'A'));
  // The shift is 140 ns in 1'000'000, or 0.00014, far below the relative 0.01. The absolute limit
  // therefore decides, and it is inclusive: 140 passes and 139 fails.
  EXPECT_TRUE(sim::compare_serial_traffic(a, b, sim::TimeTolerance{0.01, 140}).passed());
  EXPECT_FALSE(sim::compare_serial_traffic(a, b, sim::TimeTolerance{0.01, 139}).passed());
  const auto r = sim::compare_serial_traffic(a, b, sim::TimeTolerance{});
  EXPECT_EQ(r.largest_absolute, 140u);
  EXPECT_NE(sim::describe(r).find("port 0 tx: 1 and 1 bytes, equal"), std::string::npos) << sim::describe(r);
}

}  // namespace

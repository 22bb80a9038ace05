// When a robot is expected to fetch next, from its own requests, and when it counts as
// late and offline.
#include <gtest/gtest.h>

#include "robot_cadence.h"

namespace rover::web {
namespace {

// An idle robot whose cycle is `cycle` ms, its RSSI report `report` ms after each fetch.
RobotCadence idle_robot(int cycles, std::int64_t cycle, std::int64_t report, std::int64_t start = 100'000) {
  RobotCadence c;
  for (int i = 0; i < cycles; ++i) {
    c.fetched(start + i * cycle, std::nullopt);
    c.reported_rssi(start + i * cycle + report, false);
  }
  return c;
}

TEST(RobotCadence, NeverHeardHasNoForecast) {
  RobotCadence c;
  EXPECT_EQ(c.forecast().activity, RobotActivity::unknown);
  EXPECT_EQ(c.forecast().next_fetch_at, 0);
  EXPECT_EQ(c.expected_fetches({0, 1}), (std::vector<std::int64_t>{0, 0}));
}

TEST(RobotCadence, FirmwareTimingUntilMeasured) {
  const FirmwareTiming firmware;
  struct Case {
    std::optional<int> delivered;
    RobotActivity activity;
    std::int64_t cycle;
  };
  for (const Case& k : {Case{std::nullopt, RobotActivity::idle, firmware.idle_cycle_ms},
                        Case{0, RobotActivity::moving, firmware.command_cycle_ms[0]},
                        Case{2, RobotActivity::moving, firmware.command_cycle_ms[2]}}) {
    RobotCadence c;
    c.fetched(5'000, k.delivered);
    CadenceForecast f = c.forecast();
    EXPECT_EQ(f.activity, k.activity);
    EXPECT_FALSE(f.measured);
    EXPECT_EQ(f.next_fetch_at, 5'000 + k.cycle);
    EXPECT_EQ(f.late_at, f.next_fetch_at + k.cycle / 2);
    EXPECT_EQ(f.offline_at, f.next_fetch_at + 2 * k.cycle);
  }
}

TEST(RobotCadence, MeasuredCyclesAndTheGapAfterTheRssiReport) {
  // A robot at twice the firmware's pace: 12.6 s cycles, its reading reported 6.5 s in.
  RobotCadence c = idle_robot(4, 12'600, 6'500);
  const std::int64_t last_report = 100'000 + 3 * 12'600 + 6'500;
  CadenceForecast f = c.forecast();
  EXPECT_TRUE(f.measured);
  EXPECT_EQ(f.interval_ms, 12'600);
  EXPECT_EQ(f.next_fetch_at, last_report + 6'100);  // the gap from report to fetch, as measured
  // Once it fetched, the cycle as measured counts from that fetch.
  c.fetched(last_report + 6'100, std::nullopt);
  EXPECT_EQ(c.forecast().next_fetch_at, last_report + 6'100 + 12'600);
  // A command queued now is expected at the next fetch; the one behind it a command's cycle
  // later (not measured for a turn yet: the idle cycle lengthened as the firmware's is).
  const FirmwareTiming firmware;
  auto expected = c.expected_fetches({2, 1});
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0], last_report + 6'100 + 12'600);
  EXPECT_EQ(expected[1], expected[0] + 12'600 * firmware.command_cycle_ms[2] / firmware.idle_cycle_ms);
}

TEST(RobotCadence, ACommandCycleIsMeasuredApartFromTheIdleOne) {
  RobotCadence c = idle_robot(3, 25'000, 12'000);
  c.fetched(200'000, 1);  // forward: its cycle is longer
  c.reported_status(215'000);
  c.reported_rssi(228'000, false);
  c.fetched(240'000, 1);
  EXPECT_EQ(c.forecast().activity, RobotActivity::moving);
  EXPECT_EQ(c.forecast().next_fetch_at, 280'000);
  c.reported_rssi(268'000, false);
  c.fetched(280'000, std::nullopt);
  EXPECT_EQ(c.forecast().activity, RobotActivity::idle);
  EXPECT_EQ(c.forecast().next_fetch_at, 305'000);
}

TEST(RobotCadence, ASearchHasNoFetchTimeUntilItEndsAndItsLengthIsNoCycle) {
  RobotCadence c = idle_robot(3, 25'000, 12'000);
  c.fetched(175'000, 0);
  c.reported_rssi(187'000, true);  // poor: the search starts
  EXPECT_EQ(c.forecast().activity, RobotActivity::searching);
  EXPECT_EQ(c.forecast().next_fetch_at, 0);
  EXPECT_EQ(c.forecast().offline_at, 0);
  EXPECT_EQ(c.expected_fetches({0}), std::vector<std::int64_t>{0});
  c.reported_rssi(587'000, false);  // the search's final reading, 400 s later
  EXPECT_EQ(c.forecast().activity, RobotActivity::moving);
  EXPECT_EQ(c.forecast().next_fetch_at, 587'000 + 13'000);
  c.fetched(600'000, std::nullopt);
  // The stop's cycle that held the search was not taken as the length of a stop's cycle.
  c.fetched(625'000, 0);
  EXPECT_EQ(c.forecast().next_fetch_at, 625'000 + 25'000 * FirmwareTiming{}.command_cycle_ms[0] / 25'200);
}

}  // namespace
}  // namespace rover::web

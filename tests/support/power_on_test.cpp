// The power-on fixture itself: how a child ends, what it reports, and which trace records
// reach the parent.
#include "power_on.h"

#include <gtest/gtest.h>

#include "platform_spin.h"

namespace rover::test {
namespace {

TEST(PowerOn, ARunEndsAtItsEndTimeWithReportsInOrder) {
  const auto r = power_on(ends_at(3 * kMs), [] {
    report("first");
    for (;;) {
      PlatformSpin(sim::kSpinPassesPerMs);
      report_at("spun");
    }
  });
  EXPECT_TRUE(r.reached_end_time()) << r.describe();
  EXPECT_EQ(r.reports, (std::vector<std::string>{"first", "t=1000000 spun", "t=2000000 spun"}));
}

TEST(PowerOn, ABodyThatReturnsIsToldApartFromTheEndOfTime) {
  const auto r = power_on(ends_at(1 * kMs), [] { report("line\nbreak"); });
  EXPECT_TRUE(r.body_returned()) << r.describe();
  EXPECT_FALSE(r.reached_end_time());
  EXPECT_EQ(r.reports, (std::vector<std::string>{"line\\nbreak"}));
}

TEST(PowerOn, UnmodelledBehaviourEndsTheChildWithStatus3) {
  const auto r = power_on(ends_at(1 * kMs), [] { sim::machine().bus_read(0x40000000, 4); });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 3);
}

TEST(PowerOn, EachRunStartsFromAFreshProcessAndMachine) {
  static int counter = 0;
  auto body = [] {
    counter = counter + 1;
    report("counter " + std::to_string(counter) + " at " + std::to_string(sim::machine().now()));
  };
  EXPECT_EQ(power_on(ends_at(1 * kMs), body).reports, (std::vector<std::string>{"counter 1 at 0"}));
  EXPECT_EQ(power_on(ends_at(1 * kMs), body).reports, (std::vector<std::string>{"counter 1 at 0"}));
}

TEST(PowerOn, ForwardsTheTraceOfTheChosenKindsOnly) {
  auto body = [] {
    sim::machine().trace("keep", "\"a\":1");
    sim::machine().trace("drop", "\"b\":2");
    PlatformSpin(sim::kSpinPassesPerMs / 2);
    sim::machine().trace("keep", "\"a\":2");
  };
  const auto all = power_on(ends_at(1 * kMs), body);
  const auto some = power_on(ends_at(1 * kMs).only_events({"keep"}), body);
  const auto none = power_on(ends_at(1 * kMs).without_trace(), body);
  EXPECT_EQ(all.trace.size(), 3u);
  EXPECT_EQ(some.trace, (std::vector<TraceRecord>{{0, "keep", "\"a\":1"}, {500'000, "keep", "\"a\":2"}}));
  EXPECT_EQ(some.trace_text, "T 0 keep \"a\":1\nT 500000 keep \"a\":2\n");
  EXPECT_TRUE(none.trace.empty());
}

TEST(PowerOn, SetupRunsOnTheChildsMachineBeforeTheBody) {
  const auto r = power_on(ends_at(1 * kMs).with_setup([](sim::Machine& m) { m.set_priority(20, 64); }),
                          [] { report("priority " + std::to_string(sim::machine().priority(20))); });
  EXPECT_EQ(r.reports, (std::vector<std::string>{"priority 64"}));
}

}  // namespace
}  // namespace rover::test

// The power-on fixture itself: how a child ends, what it reports, and which trace records
// reach the parent.
#include "power_on.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform_spin.h"

namespace rover::test {
namespace {

// Tests the fixture by running small bodies through power_on and inspecting the PowerOnResult. A
// body executes in the child, so what it sees has to travel back as report lines or trace records,
// and the expectations are checked in the parent. PlatformSpin is what moves virtual time forward
// in these bodies.
TEST(PowerOn, ARunEndsAtItsEndTimeWithReportsInOrder) {
  const auto r = power_on(ends_at(3 * kMs), [] {
    report("first");
    for (;;) {
      // One virtual millisecond per turn. The third spin reaches the 3 ms end time, which ends the
      // child before its report, so only two "spun" lines arrive.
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
  // Two characters, a backslash and an n: the line break does not split the report.
  EXPECT_EQ(r.reports, (std::vector<std::string>{"line\\nbreak"}));
}

TEST(PowerOn, UnmodelledBehaviourEndsTheChildWithStatus3) {
  // Nothing is mapped at this address in this run. The child must exit by itself with 3, not die
  // by a signal.
  const auto r = power_on(ends_at(1 * kMs), [] { sim::machine().bus_read(0x40000000, 4); });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 3);
}

// A server thread allocates as it answers. A fork beside it copies the sanitizers' allocator
// with whatever lock that thread held at that instant, and the child's next allocation
// that needs it waits for ever (seen in the telemetry probe's test under load).
TEST(PowerOn, RefusesToForkBesideAnotherThreadAndSaysWhereToStartIt) {
  std::atomic<bool> done{false};
  std::thread allocating([&done] {
    // Allocates without pause, so that the thread is likely to be inside the allocator at any
    // given moment.
    while (!done) {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (int i = 0; i < 256; ++i) blocks.emplace_back(new char[static_cast<std::size_t>(16 + i % 48)]);
    }
  });
  PowerOnOptions options = ends_at(1 * kMs);
  // If the fork did go ahead and the child hung, the test would end after 5 seconds instead of
  // 120.
  options.wall_limit_seconds = 5;
  const auto allocate = [] {
    std::vector<std::string> lines;
    for (int i = 0; i < 100'000; ++i) lines.emplace_back(static_cast<std::size_t>(16 + i % 48), 'x');
    report(std::to_string(lines.size()));
  };
  std::string refusal;
  try {
    const auto r = power_on(options, allocate);
    ADD_FAILURE() << "forked beside a thread: " << r.describe();
  } catch (const std::logic_error& e) {
    refusal = e.what();
  }
  done = true;
  // Joined before the message is checked. Destroying a joinable std::thread terminates the
  // program, and later tests need a process with one thread again.
  allocating.join();
  EXPECT_THAT(refusal, ::testing::HasSubstr("after_fork"));
}

// The hook runs in the test process while the child lives: the child waits for its byte.
TEST(PowerOn, AfterForkRunsInTheTestProcessWhileTheChildRuns) {
  // Created before the fork, so both processes hold its ends.
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  const pid_t test_process = ::getpid();
  PowerOnOptions options = ends_at(1 * kMs);
  options.after_fork = [&] {
    // Were the hook to run in the child, the process ids would differ, nothing would be written,
    // and the poll would time out after 5 seconds with "not woken".
    if (::getpid() == test_process) [[maybe_unused]] const auto n = ::write(wake[1], "x", 1);
  };
  const auto r = power_on(options, [&] {
    pollfd p{wake[0], POLLIN, 0};
    report(::poll(&p, 1, 5000) == 1 ? "woken" : "not woken");
  });
  ::close(wake[0]);
  ::close(wake[1]);
  EXPECT_EQ(r.reports, (std::vector<std::string>{"woken"}));
}

TEST(PowerOn, EachRunStartsFromAFreshProcessAndMachine) {
  // The increment happens in the child's copy of memory. The parent's counter stays 0, so the
  // second run reports 1 as well.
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
    // Half a millisecond, hence the 500'000 ns on the second "keep" record.
    PlatformSpin(sim::kSpinPassesPerMs / 2);
    sim::machine().trace("keep", "\"a\":2");
  };
  const auto all = power_on(ends_at(1 * kMs), body);
  const auto some = power_on(ends_at(1 * kMs).only_events({"keep"}), body);
  const auto none = power_on(ends_at(1 * kMs).without_trace(), body);
  // Exactly the body's own three records: neither start-up nor the spin adds one.
  EXPECT_EQ(all.trace.size(), 3u);
  EXPECT_EQ(some.trace, (std::vector<TraceRecord>{{0, "keep", "\"a\":1"}, {500'000, "keep", "\"a\":2"}}));
  EXPECT_EQ(some.trace_text, "T 0 keep \"a\":1\nT 500000 keep \"a\":2\n");
  EXPECT_TRUE(none.trace.empty());
}

TEST(PowerOn, SetupRunsOnTheChildsMachineBeforeTheBody) {
  // The body reads the priority back through sim::machine(), which shows that setup was given the
  // same machine and ran first.
  const auto r = power_on(ends_at(1 * kMs).with_setup([](sim::Machine& m) { m.set_priority(20, 64); }),
                          [] { report("priority " + std::to_string(sim::machine().priority(20))); });
  EXPECT_EQ(r.reports, (std::vector<std::string>{"priority 64"}));
}

}  // namespace
}  // namespace rover::test

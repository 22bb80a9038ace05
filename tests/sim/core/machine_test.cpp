// The machine core: event order, spin timing, and the exception model's priority rules.
#include "sim/core/machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Recorder {
  std::vector<std::string> log;
  static void note(void* self, std::uint64_t arg) {
    auto& r = *static_cast<Recorder*>(self);
    r.log.push_back(std::to_string(arg) + "@" + std::to_string(sim::machine().now()));
  }
};

TEST(MachineEvents, RunInTimeOrderAndSameTimeInScheduleOrder) {
  sim::MachineScope scope;
  auto& m = scope.get();
  Recorder r;
  m.schedule_at(300, &Recorder::note, &r, 3);
  m.schedule_at(100, &Recorder::note, &r, 1);
  m.schedule_at(300, &Recorder::note, &r, 4);
  m.schedule_at(200, &Recorder::note, &r, 2);
  m.run_until(1000);
  EXPECT_EQ(r.log, (std::vector<std::string>{"1@100", "2@200", "3@300", "4@300"}));
  EXPECT_EQ(m.now(), 1000u);
}

TEST(MachineSpin, PassesConvertExactlyWithoutDrift) {
  sim::MachineScope scope;
  auto& m = scope.get();
  m.spin(7140);  // one millisecond
  EXPECT_EQ(m.now(), 1'000'000u);
  // 7140 single passes add up to the same millisecond: the remainder is carried.
  for (int i = 0; i < 7140; ++i) m.spin(1);
  EXPECT_EQ(m.now(), 2'000'000u);
}

TEST(MachineSpin, DeliversEventsThatFallDueInsideTheSpin) {
  sim::MachineScope scope;
  auto& m = scope.get();
  Recorder r;
  m.schedule_at(500'000, &Recorder::note, &r, 7);
  m.schedule_at(3'000'000, &Recorder::note, &r, 8);
  m.spin(7140);
  EXPECT_EQ(r.log, (std::vector<std::string>{"7@500000"}));
  EXPECT_EQ(m.now(), 1'000'000u);
}

TEST(MachinePoll, GoesStraightToTheFirstEventAndRunsEveryEventOfThatTime) {
  sim::MachineScope scope;
  auto& m = scope.get();
  Recorder r;
  m.schedule_at(900'000, &Recorder::note, &r, 9);
  m.schedule_at(500'000, &Recorder::note, &r, 7);
  m.schedule_at(500'000, &Recorder::note, &r, 8);
  m.poll();
  EXPECT_EQ(r.log, (std::vector<std::string>{"7@500000", "8@500000"}));
  EXPECT_EQ(m.now(), 500'000u);
  m.poll();
  EXPECT_EQ(m.now(), 900'000u);
  // Nothing left to wait for: a millisecond passes, as in the firmware's endless loops.
  m.poll();
  EXPECT_EQ(m.now(), 1'900'000u);
}

TEST(MachinePoll, AHangReachesTheEndOfTheRun) {
  EXPECT_EXIT(
      {
        sim::MachineScope scope;
        auto& m = scope.get();
        m.set_end_time(5'000'000);
        m.set_on_end([] { std::_Exit(42); });
        for (;;) m.poll();
      },
      ::testing::ExitedWithCode(42), "");
}

// Handlers record the order they ran in and can pend further exceptions.
std::vector<std::string> g_ran;
void irq0_handler() {
  g_ran.push_back("irq0 prio=" + std::to_string(sim::machine().execution_priority()));
}
void pendsv_handler() {
  g_ran.push_back("pendsv");
  // An interrupt of higher urgency preempts this handler at once.
  sim::machine().set_pending(sim::kFirstIrqException + 0);
  g_ran.push_back("pendsv end");
}

class ExceptionModel : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ran.clear();
    m.set_handler(sim::kFirstIrqException + 0, &irq0_handler);
    m.set_handler(sim::kExceptionPendSV, &pendsv_handler);
    m.set_priority(sim::kExceptionPendSV, 248);
    m.set_irq_enabled(0, true);
  }
  sim::MachineScope scope;
  sim::Machine& m = scope.get();
};

TEST_F(ExceptionModel, HigherUrgencyPreemptsARunningHandler) {
  m.set_pending(sim::kExceptionPendSV);
  EXPECT_EQ(g_ran, (std::vector<std::string>{"pendsv", "irq0 prio=0", "pendsv end"}));
  EXPECT_FALSE(m.in_handler());
}

TEST_F(ExceptionModel, BasepriMasksOnlyLessUrgentExceptions) {
  m.set_basepri(40);
  m.set_pending(sim::kExceptionPendSV);  // 248: masked
  EXPECT_TRUE(g_ran.empty());
  m.set_pending(sim::kFirstIrqException + 0);  // 0: still taken
  EXPECT_EQ(g_ran, (std::vector<std::string>{"irq0 prio=0"}));
  g_ran.clear();
  m.set_basepri(0);  // lowering the mask takes what waited
  EXPECT_EQ(g_ran, (std::vector<std::string>{"pendsv", "irq0 prio=0", "pendsv end"}));
}

TEST_F(ExceptionModel, PrimaskAndDisabledIrqsHoldExceptionsPending) {
  m.set_primask(true);
  m.set_pending(sim::kFirstIrqException + 0);
  EXPECT_TRUE(g_ran.empty());
  m.set_primask(false);
  EXPECT_EQ(g_ran.size(), 1u);

  m.set_irq_enabled(0, false);
  m.set_pending(sim::kFirstIrqException + 0);
  EXPECT_EQ(g_ran.size(), 1u);
  EXPECT_TRUE(m.is_pending(sim::kFirstIrqException + 0));
  m.set_irq_enabled(0, true);
  EXPECT_EQ(g_ran.size(), 2u);
}

TEST_F(ExceptionModel, APollTakesAnAllowedPendingExceptionBeforeMovingTheClock) {
  Recorder r;
  m.schedule_at(1'000'000, &Recorder::note, &r, 1);
  m.set_basepri(40);
  m.set_pending(sim::kExceptionPendSV);  // 248: masked
  m.set_priority(sim::kExceptionPendSV, 0);  // now allowed, but nothing has taken it yet
  ASSERT_TRUE(g_ran.empty());
  m.poll();
  EXPECT_EQ(g_ran.front(), "pendsv");
  EXPECT_EQ(m.now(), 0u);
  EXPECT_TRUE(r.log.empty());
}

int g_thread_returns = 0;
void count_thread_return() { ++g_thread_returns; }

TEST_F(ExceptionModel, ThreadReturnHookRunsOnceAfterTheOutermostHandler) {
  g_thread_returns = 0;
  m.set_thread_return_hook(&count_thread_return);
  m.set_pending(sim::kExceptionPendSV);  // PendSV with a nested IRQ inside
  EXPECT_EQ(g_thread_returns, 1);
  m.set_basepri(40);
  m.set_pending(sim::kExceptionPendSV);  // masked: nothing taken, no return to thread mode
  EXPECT_EQ(g_thread_returns, 1);
}

TEST(MachineEnd, ReachingTheEndTimeCallsOnEnd) {
  EXPECT_EXIT(
      {
        sim::MachineScope scope;
        auto& m = scope.get();
        m.set_end_time(5'000'000);
        m.set_on_end([] { std::_Exit(42); });
        for (;;) m.spin(7140);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace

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

// The periodic slot is one more place in the queue: however an event was scheduled, events
// run by time and, at one time, in the order they were scheduled; a spin delivers them as
// run_until does.
TEST(MachineEvents, ThePeriodicSlotKeepsTimeAndScheduleOrderWithTheQueue) {
  struct Scheduled {
    bool periodic;
    sim::Nanos t;
  };
  struct Case {
    std::vector<Scheduled> events;  // event i is noted as i
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {{{true, 100}, {false, 100}, {false, 50}}, {"2@50", "0@100", "1@100"}},
      {{{false, 100}, {true, 100}}, {"0@100", "1@100"}},
      {{{true, 200}, {true, 100}, {false, 100}}, {"1@100", "2@100", "0@200"}},  // the first leaves the slot
      {{{true, 300}, {false, 100}, {false, 400}}, {"1@100", "0@300", "2@400"}},
      {{{false, 300}, {true, 200}, {false, 200}, {true, 100}}, {"3@100", "1@200", "2@200", "0@300"}},
  };
  for (const bool spin : {false, true}) {
    for (const Case& c : cases) {
      sim::MachineScope scope;
      auto& m = scope.get();
      Recorder r;
      for (std::size_t i = 0; i < c.events.size(); ++i) {
        if (c.events[i].periodic)
          m.schedule_periodic_at(c.events[i].t, &Recorder::note, &r, i);
        else
          m.schedule_at(c.events[i].t, &Recorder::note, &r, i);
      }
      if (spin)
        m.spin(sim::kSpinPassesPerMs);
      else
        m.run_until(1'000'000);
      EXPECT_EQ(r.log, c.order) << (spin ? "spin" : "run_until") << ", first at " << c.events.front().t;
      EXPECT_EQ(m.events_run(), c.events.size());
      EXPECT_EQ(m.now(), 1'000'000u);
    }
  }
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

// A level-sensitive line: the handler clears its cause after some entries; until then the
// NVIC pends it again at every return, on the host's calls as on an instruction core's
// entry and return.
int g_line_entries = 0;
int g_line_clear_after = 0;
void line_handler() {
  ++g_line_entries;
  if (g_line_entries >= g_line_clear_after) sim::machine().set_irq_line(1, false);
}
void silent_line_handler() { ++g_line_entries; }

struct LineCase {
  const char* name;
  int clear_after;  // the handler drops the line at this entry
};

class LevelLine : public ::testing::TestWithParam<LineCase> {
 protected:
  void SetUp() override {
    g_line_entries = 0;
    g_line_clear_after = GetParam().clear_after;
    m.set_handler(sim::kFirstIrqException + 1, &line_handler);
    m.set_irq_enabled(1, true);
  }
  sim::MachineScope scope;
  sim::Machine& m = scope.get();
};

TEST_P(LevelLine, AnAssertedLineIsTakenAgainOnReturnUntilItsCauseIsCleared) {
  m.set_irq_line(1, true);
  EXPECT_EQ(g_line_entries, GetParam().clear_after);
  EXPECT_FALSE(m.is_pending(sim::kFirstIrqException + 1));
}

TEST_P(LevelLine, AnInstructionCoreSeesTheLinePendAgainAtExceptionReturn) {
  struct NoCore final : sim::InstructionCore {
    void exceptions_pending() override {}
  } core;
  m.set_core(&core);
  m.set_irq_line(1, true);
  const int e = sim::kFirstIrqException + 1;
  int entries = 0;
  while (m.exception_to_take() == e && entries < 100) {
    m.activate_exception(e);
    EXPECT_FALSE(m.is_pending(e));
    ++entries;
    if (entries >= GetParam().clear_after) m.set_irq_line(1, false);
    m.deactivate_exception(e);
  }
  EXPECT_EQ(entries, GetParam().clear_after);
  m.set_core(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Entries, LevelLine, ::testing::Values(LineCase{"once", 1}, LineCase{"three_times", 3}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LevelLineLatch, AFallenLineLeavesItsInterruptPendingAndIcprPendsAStillAssertedLineAgain) {
  sim::MachineScope scope;
  sim::Machine& m = scope.get();
  const int e = sim::kFirstIrqException + 1;
  m.set_irq_line(1, true);  // disabled in the NVIC: it waits
  EXPECT_TRUE(m.is_pending(e));
  m.clear_pending(e);
  EXPECT_TRUE(m.is_pending(e)) << "ICPR cannot clear a line that is still high";
  m.set_irq_line(1, false);
  EXPECT_TRUE(m.is_pending(e)) << "the latch holds after the line falls";
  m.clear_pending(e);
  EXPECT_FALSE(m.is_pending(e));
}

using LevelLineDeath = ::testing::Test;

TEST_F(LevelLineDeath, AHostHandlerThatNeverClearsItsLineStopsTheRunAsAStorm) {
  auto storm = [] {
    sim::MachineScope scope;
    g_line_entries = 0;
    scope.get().set_handler(sim::kFirstIrqException + 1, &silent_line_handler);
    scope.get().set_irq_enabled(1, true);
    scope.get().set_irq_line(1, true);
  };
  EXPECT_EXIT(storm(), ::testing::ExitedWithCode(4), "hang: interrupt 1 entered 100000 times.*storm");
}

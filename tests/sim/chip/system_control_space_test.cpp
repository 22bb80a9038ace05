// SysTick and the NVIC/SCB registers as the kernel ports program them.
#include "sim/chip/system_control_space.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<sim::Nanos> g_ticks;
void tick_handler() { g_ticks.push_back(sim::machine().now()); }

// A machine of its own for one case of a table: SysTick counting from `load` on the core
// clock with its interrupt on, no tick seen yet.
struct RunningSysTick {
  explicit RunningSysTick(std::uint32_t load) {
    m.map(sim::SystemControlSpace::kBase, sim::SystemControlSpace::kSize, scs);
    m.set_handler(sim::kExceptionSysTick, &tick_handler);
    g_ticks.clear();
    m.bus_write(0xE000E014, load, 4);
    m.bus_write(0xE000E010, 7, 4);
  }
  sim::MachineScope scope;
  sim::Machine& m = scope.get();
  sim::SystemControlSpace scs{m};
};

class SystemControl : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ticks.clear();
    m.map(sim::SystemControlSpace::kBase, sim::SystemControlSpace::kSize, scs);
    m.set_handler(sim::kExceptionSysTick, &tick_handler);
  }
  sim::MachineScope scope;
  sim::Machine& m = scope.get();
  sim::SystemControlSpace scs{m};
};

TEST_F(SystemControl, SysTickWithReload99999TicksEveryMillisecond) {
  m.bus_write(0xE000E014, 99999, 4);
  m.bus_write(0xE000E010, 7, 4);
  m.spin(3 * 7140 + 100);
  EXPECT_EQ(g_ticks, (std::vector<sim::Nanos>{1'000'000, 2'000'000, 3'000'000}));
}

TEST_F(SystemControl, SysTickStopsAndRestartsThroughAReadModifyWriteOfCtrl) {
  m.bus_write(0xE000E014, 99999, 4);
  m.bus_write(0xE000E010, 7, 4);
  m.spin(7140 + 100);
  const std::uint32_t ctrl = m.bus_read(0xE000E010, 4);
  ASSERT_NE(ctrl & (1u << 16), 0u) << "COUNTFLAG after the first wrap";
  m.bus_write(0xE000E010, ctrl & ~1u, 4);  // COUNTFLAG written back: read-only, ignored
  m.spin(3 * 7140);
  EXPECT_EQ(g_ticks, (std::vector<sim::Nanos>{1'000'000}));
}

TEST_F(SystemControl, SysTickWaitsUnderBasepriAndIsTakenWhenItDrops) {
  m.bus_write(0xE000ED20, 0xF8F80000, 4);  // PendSV and SysTick at 248
  EXPECT_EQ(m.priority(sim::kExceptionSysTick), 248);
  m.bus_write(0xE000E014, 99999, 4);
  m.bus_write(0xE000E010, 7, 4);
  m.set_basepri(40);
  m.spin(2 * 7140);
  EXPECT_TRUE(g_ticks.empty());
  EXPECT_TRUE(m.is_pending(sim::kExceptionSysTick));
  m.set_basepri(0);
  EXPECT_EQ(g_ticks, (std::vector<sim::Nanos>{2'000'000}));
}

// Each period is converted to nanoseconds at the core clock of its reload: a clock changed
// at a wrap gives every period after it the new length, and a clock changed back the old.
TEST_F(SystemControl, EachPeriodLastsLoadClocksAtTheCoreClockOfItsReload) {
  struct Case {
    std::vector<std::uint32_t> clocks;  // the core clock set at each wrap, in turn
    std::vector<sim::Nanos> ticks;
  };
  const Case cases[] = {
      {{100'000'000, 100'000'000}, {1'000'000, 2'000'000, 3'000'000}},
      {{50'000'000, 50'000'000}, {1'000'000, 3'000'000, 5'000'000}},
      {{25'000'000, 100'000'000}, {1'000'000, 5'000'000, 6'000'000}},
      {{50'000'000, 100'000'000, 50'000'000}, {1'000'000, 3'000'000, 4'000'000, 6'000'000}},
  };
  for (const Case& c : cases) {
    RunningSysTick t{99999};
    sim::Machine& mc = t.m;
    sim::SystemControlSpace& s = t.scs;
    for (const std::uint32_t hz : c.clocks) {
      mc.run_until(s.systick_next_wrap());
      s.set_core_clock(hz);
    }
    mc.run_until(s.systick_next_wrap());
    EXPECT_EQ(g_ticks, c.ticks) << "first clock " << c.clocks.front();
  }
}

// The exploration moves the counter's phase from a chosen moment: the next wrap comes that
// much later or earlier (never before now), and every wrap after it keeps the period.
TEST_F(SystemControl, APhaseShiftMovesTheNextWrapAndEveryOneAfterIt) {
  struct Case {
    const char* what;
    std::int64_t delta;
    std::vector<sim::Nanos> ticks;
  };
  const Case cases[] = {
      {"none", 0, {1'000'000, 2'000'000, 3'000'000}},
      {"later by 30 cycles", 300, {1'000'300, 2'000'300, 3'000'300}},
      {"earlier by a quarter period", -250'000, {750'000, 1'750'000, 2'750'000}},
      {"later than a period (held)", 1'500'000, {2'500'000}},
      {"earlier than now: at once", -900'000, {500'000, 1'500'000, 2'500'000}},
  };
  for (const auto& c : cases) {
    RunningSysTick t{99999};
    sim::Machine& mm = t.m;
    sim::SystemControlSpace& s = t.scs;
    mm.run_until(500'000);
    EXPECT_EQ(s.systick_next_wrap(), 1'000'000u) << c.what;
    s.shift_systick_phase(c.delta);
    while (mm.now() < 3'000'001) mm.spin(70);
    EXPECT_EQ(g_ticks, c.ticks) << c.what;
  }
}

// The counter reloads from LOAD on the clock after it reaches 0 (ARMv7-M B3.3): a LOAD
// written up to the end of the clock VAL shows 0 is the one reloaded, a later one waits for
// the next reload. At 100 MHz, LOAD 99: VAL reaches 0 at 1,000 ns and reloads at 1,010 ns.
TEST_F(SystemControl, TheReloadTakesLoadAsItStandsInTheClockAfterZero) {
  struct Case {
    const char* what;
    sim::Nanos write_at;
    std::vector<sim::Nanos> ticks;
  };
  const Case cases[] = {
      {"before VAL reaches 0", 995, {1'000, 1'500, 2'000}},
      {"as VAL reaches 0", 1'000, {1'000, 1'500, 2'000}},
      {"in the clock VAL shows 0", 1'009, {1'000, 1'500, 2'000}},
      {"at the reload: the next one takes it", 1'010, {1'000, 2'000}},
  };
  for (const auto& c : cases) {
    RunningSysTick t{99};
    sim::Machine& mm = t.m;
    mm.run_until(c.write_at);
    mm.bus_write(0xE000E014, 49, 4);
    mm.run_until(2'001);
    EXPECT_EQ(g_ticks, c.ticks) << c.what;
  }
}

TEST_F(SystemControl, APhaseShiftOfAStoppedCounterChangesNothing) {
  EXPECT_EQ(scs.systick_next_wrap(), ~sim::Nanos{0});
  scs.shift_systick_phase(1000);
  m.spin(3 * 7140);
  EXPECT_TRUE(g_ticks.empty());
  EXPECT_EQ(scs.systick_next_wrap(), ~sim::Nanos{0});
}

TEST_F(SystemControl, NvicRegistersEnablePendAndPrioritise) {
  m.bus_write(0xE000E100, 1u << 5, 4);  // ISER0: UART0
  EXPECT_TRUE(m.irq_enabled(5));
  EXPECT_EQ(m.bus_read(0xE000E100, 4), 1u << 5);
  m.bus_write(0xE000E405, 0x28, 1);  // IPR byte of IRQ 5
  EXPECT_EQ(m.priority(sim::kFirstIrqException + 5), 0x28);
  m.bus_write(0xE000E180, 1u << 5, 4);  // ICER0
  EXPECT_FALSE(m.irq_enabled(5));
}

TEST_F(SystemControl, UnmodelledRegisterStopsTheRunNamingIt) {
  EXPECT_EXIT(m.bus_write(0xE000E008, 1, 4), ::testing::ExitedWithCode(3), "SCS: write to ACTLR.*0xE000E008");
  EXPECT_EXIT(m.bus_read(0xE000ED30, 4), ::testing::ExitedWithCode(3), "SCS: read of DFSR.*0xE000ED30");
}

}  // namespace

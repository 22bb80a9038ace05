// The clock set-up of the chip, run against the model of the system control block: the
// order and values of its writes, the feeds, the waits for the oscillator and the PLL
// locks, and the clocks it leaves.
#include <gtest/gtest.h>

#include <vector>

#include "LPC17xx.h"
#include "sim/chip/board.h"

namespace {

using Write = sim::ClockAndPower::Write;

struct SystemInitTest : ::testing::Test {
  sim::MachineScope scope;
  sim::Board board{scope.get()};
};

TEST_F(SystemInitTest, WritesTheDocumentedSequenceWithAFeedAfterEveryPllChange) {
  SystemInit();
  const std::vector<Write> expected = {
      {"FLASHCFG", 0x403A},  // reset value 0x303A with the timing field replaced by 4
      {"SCS", 0x20},
      {"CCLKCFG", 0x03},
      {"PCLKSEL0", 0},
      {"PCLKSEL1", 0},
      {"CLKSRCSEL", 0x01},
      {"PLL0CFG", 0x00050063},
      {"PLL0FEED", 0xAA},
      {"PLL0FEED", 0x55},
      {"PLL0CON", 0x01},
      {"PLL0FEED", 0xAA},
      {"PLL0FEED", 0x55},
      {"PLL0CON", 0x03},
      {"PLL0FEED", 0xAA},
      {"PLL0FEED", 0x55},
      {"PLL1CFG", 0x23},
      {"PLL1FEED", 0xAA},
      {"PLL1FEED", 0x55},
      {"PLL1CON", 0x01},
      {"PLL1FEED", 0xAA},
      {"PLL1FEED", 0x55},
      {"PLL1CON", 0x03},
      {"PLL1FEED", 0xAA},
      {"PLL1FEED", 0x55},
      {"PCONP", 0x042887DE},
      {"CLKOUTCFG", 0},
  };
  EXPECT_EQ(board.clock_power().writes(), expected);
}

// The reset timing (4 clocks) is rated for at most 80 MHz: at the feed that connects PLL0,
// and so raises the core clock to 100 MHz, the flash must already take 5 clocks.
TEST_F(SystemInitTest, FlashTimingFor100MHzIsWrittenBeforePll0Connects) {
  SystemInit();
  const auto& writes = board.clock_power().writes();
  std::uint32_t flashcfg = 0x303A;
  bool connect_written = false;
  bool connected = false;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const Write& w = writes[i];
    if (w.reg == "FLASHCFG") flashcfg = w.value;
    if (w.reg == "PLL0CON") connect_written = (w.value & 2) != 0;
    if (connect_written && w.reg == "PLL0FEED" && w.value == 0x55 && i > 0 && writes[i - 1].value == 0xAA) {
      EXPECT_GE(((flashcfg >> 12) & 0xF) + 1, 5u) << "write " << i << ": PLL0 connects with flash timing 0x"
                                                  << std::hex << flashcfg;
      connected = true;
      break;
    }
  }
  EXPECT_TRUE(connected) << "no feed connected PLL0";
}

TEST_F(SystemInitTest, LeavesA100MHzCoreAnd25MHzPeripheralClocks) {
  SystemInit();
  EXPECT_TRUE(board.clock_power().pll0_connected());
  EXPECT_EQ(board.clock_power().cclk_hz(), 100'000'000u);
  for (int field = 0; field < 16; ++field) {
    EXPECT_EQ(board.clock_power().pclk_hz(0, field), 25'000'000u) << "PCLKSEL0 field " << field;
    EXPECT_EQ(board.clock_power().pclk_hz(1, field), 25'000'000u) << "PCLKSEL1 field " << field;
  }
  EXPECT_EQ(board.clock_power().pconp(), 0x042887DEu);
  EXPECT_FALSE(board.clock_power().powered(25)) << "UART3 is powered only when its port opens";
  EXPECT_EQ(SystemCoreClock, 100'000'000u);
}

// The oscillator start and the two locks are waited for in turn: a set-up that did not
// poll would be stopped by the model (main oscillator selected before it is stable, PLL
// connected before it locked), and the time spent covers all three.
TEST_F(SystemInitTest, WaitsForTheOscillatorAndEachLock) {
  SystemInit();
  EXPECT_GE(scope.get().now(), sim::ClockAndPower::kOscillatorStartNs + 2 * sim::ClockAndPower::kPllLockNs);
  // and not much more: each poll spins one pass (140 ns at 100 MHz, 1.2 us before the PLL)
  EXPECT_LT(scope.get().now(), sim::ClockAndPower::kOscillatorStartNs + 2 * sim::ClockAndPower::kPllLockNs + 20'000);
}

}  // namespace

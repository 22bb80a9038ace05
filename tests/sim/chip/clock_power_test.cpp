// The clock and power block: reset state, the feed sequence, lock and oscillator delays,
// and the order in which the host's clock set-up writes it.
#include <gtest/gtest.h>

#include <vector>

#include "LPC17xx.h"
#include "sim/chip/board.h"

namespace {

using Write = sim::ClockAndPower::Write;

class ClockAndPowerModel : public ::testing::Test {
 protected:
  // Moves virtual time on by a length, since run_until takes an absolute time.
  void run_for(sim::Nanos d) { scope.get().run_until(scope.get().now() + d); }
  // Declared before the board, which is built on this scope's machine and must be destroyed before
  // it.
  sim::MachineScope scope;
  sim::Board board{scope.get()};
};

TEST_F(ClockAndPowerModel, ResetStateRunsFromTheInternalOscillator) {
  EXPECT_EQ(LPC_SC->PCONP, 0x042887DEu);
  EXPECT_EQ(LPC_SC->FLASHCFG, 0x303Au);
  EXPECT_EQ(board.clock_power().cclk_hz(), 4'000'000u);
  // PCLKSEL0 is still 0, and a zero field divides the core clock by 4: 4 MHz gives 1 MHz.
  EXPECT_EQ(board.clock_power().pclk_hz(0, 3), 1'000'000u);
  // These numbers are PCONP bits: 0x042887DE has bits 3 and 4 set and bit 25 clear.
  EXPECT_TRUE(board.clock_power().powered(3));
  EXPECT_TRUE(board.clock_power().powered(4));
  EXPECT_FALSE(board.clock_power().powered(25));
}

TEST_F(ClockAndPowerModel, ClockSetUpWritesInTheChipsOrderAndGivesOneHundredMegahertz) {
  SystemInit();
  const std::vector<Write> expected = {
      {"FLASHCFG", 0x403A}, {"SCS", 0x20},       {"CCLKCFG", 3},      {"PCLKSEL0", 0},     {"PCLKSEL1", 0},
      {"CLKSRCSEL", 1},    {"PLL0CFG", 0x50063}, {"PLL0FEED", 0xAA}, {"PLL0FEED", 0x55}, {"PLL0CON", 1},
      {"PLL0FEED", 0xAA},  {"PLL0FEED", 0x55},  {"PLL0CON", 3},      {"PLL0FEED", 0xAA}, {"PLL0FEED", 0x55},
      {"PLL1CFG", 0x23},   {"PLL1FEED", 0xAA},  {"PLL1FEED", 0x55},  {"PLL1CON", 1},      {"PLL1FEED", 0xAA},
      {"PLL1FEED", 0x55},  {"PLL1CON", 3},      {"PLL1FEED", 0xAA},  {"PLL1FEED", 0x55}, {"PCONP", 0x042887DE},
      {"CLKOUTCFG", 0}};
  EXPECT_EQ(LPC_SC->FLASHCFG, 0x403Au) << "the model keeps the flash timing";
  EXPECT_EQ(board.clock_power().writes(), expected);
  // PLL0CFG 0x50063 means multiplier 0x63 + 1 = 100 and pre-divider 5 + 1 = 6, so 2 x 100 x 12 MHz
  // / 6 = 400 MHz; CCLKCFG 3 divides that by 4.
  EXPECT_EQ(board.clock_power().cclk_hz(), 100'000'000u);
  EXPECT_EQ(board.clock_power().pclk_hz(0, 3), 25'000'000u);
  // The low bits repeat the fed configuration; the 07 on top is enabled, connected and locked
  // (bits 24 to 26). PLL1STAT holds the same three flags in bits 8 to 10, hence 0x723 for
  // configuration 0x23.
  EXPECT_EQ(LPC_SC->PLL0STAT, 0x07050063u);
  EXPECT_EQ(LPC_SC->PLL1STAT & 0x7FF, 0x723u);
  // The oscillator start and both locks were waited for in virtual time.
  EXPECT_GE(scope.get().now(), sim::ClockAndPower::kOscillatorStartNs + 2 * sim::ClockAndPower::kPllLockNs);
}

struct FeedCase {
  const char* what;
  int break_with_read;  // 0: none; 1: of the SC block; 2: of another peripheral (a UART)
  std::uint32_t first, second;
  bool takes_effect;
};

class PllFeed : public ClockAndPowerModel, public ::testing::WithParamInterface<FeedCase> {};

// A write to PLL0CFG is only held until a valid feed passes it on, and PLL0STAT shows the value in
// force, so reading it back tells whether the feed counted.
TEST_P(PllFeed, ASettingTakesEffectOnlyWhenFedCorrectly) {
  const FeedCase c = GetParam();
  LPC_SC->PLL0CFG = 0x00050063;
  LPC_SC->PLL0FEED = c.first;
  // The value is thrown away; the read matters only as a register access between the two feed
  // writes.
  if (c.break_with_read == 1) (void)static_cast<std::uint32_t>(LPC_SC->PCONP);
  if (c.break_with_read == 2) (void)static_cast<std::uint32_t>(LPC_UART0->LCR);
  LPC_SC->PLL0FEED = c.second;
  // The mask keeps the multiplier and pre-divider fields and drops the status flags above them.
  // Comparing the match with takes_effect lets one check serve both accepted and refused feeds.
  EXPECT_EQ((LPC_SC->PLL0STAT & 0x00FF7FFF) == 0x00050063, c.takes_effect) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Sequences, PllFeed,
                         ::testing::Values(FeedCase{"0xAA 0x55", 0, 0xAA, 0x55, true},
                                           FeedCase{"reversed", 0, 0x55, 0xAA, false},
                                           FeedCase{"another access between", 1, 0xAA, 0x55, false},
                                           FeedCase{"another peripheral's access between", 2, 0xAA, 0x55, false},
                                           FeedCase{"wrong second value", 0, 0xAA, 0x56, false}));

TEST_F(ClockAndPowerModel, PllLocksAndOscillatorStabilisesAfterTheirDelays) {
  LPC_SC->SCS = 0x20;
  // Bit 6 reports the oscillator stable; bit 5, written above, only starts it.
  EXPECT_EQ(LPC_SC->SCS & (1u << 6), 0u);
  run_for(sim::ClockAndPower::kOscillatorStartNs);
  EXPECT_NE(LPC_SC->SCS & (1u << 6), 0u);
  // Must come after the wait, as the model stops the program if an unstable oscillator is
  // selected.
  LPC_SC->CLKSRCSEL = 1;
  LPC_SC->PLL0CFG = 0x00050063;
  LPC_SC->PLL0CON = 1;
  LPC_SC->PLL0FEED = 0xAA;
  LPC_SC->PLL0FEED = 0x55;
  EXPECT_EQ(LPC_SC->PLL0STAT & (1u << 26), 0u);
  // Stopping 1 ns short and then adding it pins the lock to its exact delay, counted from the
  // feed.
  run_for(sim::ClockAndPower::kPllLockNs - 1);
  EXPECT_EQ(LPC_SC->PLL0STAT & (1u << 26), 0u);
  run_for(1);
  EXPECT_NE(LPC_SC->PLL0STAT & (1u << 26), 0u);
  EXPECT_EQ(board.clock_power().cclk_hz(), 12'000'000u) << "not connected yet";
}

using ClockAndPowerDeath = ClockAndPowerModel;

// EXPECT_EXIT runs its statement in a child process, so no write here reaches the parent's board
// and each case starts from the reset state.
TEST_F(ClockAndPowerDeath, ConnectingAnUnlockedPllOrSelectingAnUnstableOscillatorStops) {
  EXPECT_EXIT(LPC_SC->CLKSRCSEL = 1, ::testing::ExitedWithCode(3), "not stable|before it is stable");
  // Value 3 enables and connects in a single feed, which leaves the PLL no time to lock.
  EXPECT_EXIT(
      {
        LPC_SC->PLL0CON = 3;
        LPC_SC->PLL0FEED = 0xAA;
        LPC_SC->PLL0FEED = 0x55;
      },
      ::testing::ExitedWithCode(3), "before it locked");
  EXPECT_EXIT(LPC_SC->PCON = 1, ::testing::ExitedWithCode(3), "unmodelled register");
}

// With PLL0 connected (the clock set-up done), CCLKCFG 0 and 1 are forbidden; 2 and up run.
TEST_F(ClockAndPowerDeath, ADivisorBelowThreeOfTheConnectedPll0IsRefused) {
  // Leaves PLL0 connected with CCLKCFG at 3, the condition under which the small divisors are
  // refused.
  SystemInit();
  for (const std::uint32_t v : {0u, 1u})
    EXPECT_EXIT(LPC_SC->CCLKCFG = v, ::testing::ExitedWithCode(3), "CCLKCFG below 2 while PLL0 is connected");
  // The register divides by its value plus one, so 2 means a division by 3, the smallest accepted
  // here. This write runs in the test's own process and must return normally.
  LPC_SC->CCLKCFG = 2;
  EXPECT_EQ(LPC_SC->CCLKCFG, 2u);
}

}  // namespace

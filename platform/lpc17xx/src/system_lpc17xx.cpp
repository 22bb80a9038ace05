// Clock set-up of the LPC17xx: 5-clock flash timing, 12 MHz crystal, PLL0 to 400 MHz, a
// 100 MHz core clock, every peripheral clock at 25 MHz, PLL1 for the 48 MHz USB clock and
// peripheral power. Runs once from reset; reaches the chip only through LPC_SC.
#include <cstdint>

#include "LPC17xx.h"
#include "platform_spin.h"

namespace {

constexpr int CLOCK_SETUP = 1;
constexpr std::uint32_t XTAL = 12000000;
constexpr std::uint32_t SCS_Val = 0x00000020;
constexpr std::uint32_t CLKSRCSEL_Val = 0x00000001;
constexpr int PLL0_SETUP = 1;
constexpr std::uint32_t PLL0CFG_Val = 0x00050063;
constexpr int PLL1_SETUP = 1;
constexpr std::uint32_t PLL1CFG_Val = 0x00000023;
constexpr std::uint32_t CCLKCFG_Val = 0x00000003;
constexpr std::uint32_t USBCLKCFG_Val = 0x00000000;
constexpr std::uint32_t PCLKSEL0_Val = 0x00000000;
constexpr std::uint32_t PCLKSEL1_Val = 0x00000000;
constexpr std::uint32_t PCONP_Val = 0x042887DE;
constexpr std::uint32_t CLKOUTCFG_Val = 0x00000000;
constexpr int FLASH_SETUP = 1;
constexpr std::uint32_t FLASHCFG_Val = 0x00004000;

constexpr std::uint32_t kScsOscEnable = 1UL << 5;
constexpr std::uint32_t kScsOscStable = 1UL << 6;
constexpr std::uint32_t kPllEnable = 1UL << 0;
constexpr std::uint32_t kPllConnect = 1UL << 1;
constexpr std::uint32_t kPll0Enabled = 1UL << 24;
constexpr std::uint32_t kPll0Connected = 1UL << 25;
constexpr std::uint32_t kPll0Locked = 1UL << 26;
constexpr std::uint32_t kPll1Enabled = 1UL << 8;
constexpr std::uint32_t kPll1Connected = 1UL << 9;
constexpr std::uint32_t kPll1Locked = 1UL << 10;
constexpr std::uint32_t kFlashTimingMask = 0x0000F000;

// PLL0: Fcco = 2 * M * Fin / N with M = MSEL + 1, N = NSEL + 1; the core divides by CCLKSEL + 1.
constexpr std::uint32_t kPll0M = (PLL0CFG_Val & 0x7FFF) + 1;
constexpr std::uint32_t kPll0N = ((PLL0CFG_Val >> 16) & 0xFF) + 1;
constexpr std::uint64_t kPll0Fcco = 2ULL * kPll0M * XTAL / kPll0N;
constexpr std::uint64_t kCoreClock = kPll0Fcco / ((CCLKCFG_Val & 0xFF) + 1);
static_assert(kPll0Fcco >= 275000000 && kPll0Fcco <= 550000000, "PLL0 outside its oscillator range");
static_assert(kCoreClock == 100000000, "the firmware is calibrated for a 100 MHz core clock");
// PLL1: Fout = M * Fin with M = MSEL + 1, Fcco = Fout * 2 * P with P = 2^PSEL.
constexpr std::uint32_t kPll1Out = ((PLL1CFG_Val & 0x1F) + 1) * XTAL;
constexpr std::uint32_t kPll1Fcco = kPll1Out * 2 * (1U << ((PLL1CFG_Val >> 5) & 0x3));
static_assert(kPll1Out == 48000000, "USB needs 48 MHz");
static_assert(kPll1Fcco >= 156000000 && kPll1Fcco <= 320000000, "PLL1 outside its oscillator range");
// Flash accesses take FLASHTIM + 1 core clocks, each 20 MHz of core clock needing one.
constexpr std::uint32_t kFlashClocks = ((FLASHCFG_Val & kFlashTimingMask) >> 12) + 1;
static_assert(FLASH_SETUP != 0 || CLOCK_SETUP == 0, "a raised core clock needs its flash timing");
static_assert(kFlashClocks * 20000000ULL >= kCoreClock, "flash timing too short for the core clock");

// A PLL change takes effect only after this pair is written to its feed register.
void FeedPll0() {
  LPC_SC->PLL0FEED = 0xAA;
  LPC_SC->PLL0FEED = 0x55;
}

void FeedPll1() {
  LPC_SC->PLL1FEED = 0xAA;
  LPC_SC->PLL1FEED = 0x55;
}

}  // namespace

void SystemInit(void) {
  // The flash timing first: the reset value is rated only for slower clocks, and a slower
  // timing than needed is safe at any clock, so it must be in place before PLL0 connects.
  if constexpr (FLASH_SETUP != 0) {
    LPC_SC->FLASHCFG = (LPC_SC->FLASHCFG & ~kFlashTimingMask) | FLASHCFG_Val;
  }

  if constexpr (CLOCK_SETUP != 0) {
    LPC_SC->SCS = SCS_Val;
    if constexpr ((SCS_Val & kScsOscEnable) != 0) {
      while ((LPC_SC->SCS & kScsOscStable) == 0) PlatformSpin(1);
    }

    LPC_SC->CCLKCFG = CCLKCFG_Val;
    LPC_SC->PCLKSEL0 = PCLKSEL0_Val;
    LPC_SC->PCLKSEL1 = PCLKSEL1_Val;
    LPC_SC->CLKSRCSEL = CLKSRCSEL_Val;

    if constexpr (PLL0_SETUP != 0) {
      LPC_SC->PLL0CFG = PLL0CFG_Val;
      FeedPll0();
      LPC_SC->PLL0CON = kPllEnable;
      FeedPll0();
      while ((LPC_SC->PLL0STAT & kPll0Locked) == 0) PlatformSpin(1);
      LPC_SC->PLL0CON = kPllEnable | kPllConnect;
      FeedPll0();
      while ((LPC_SC->PLL0STAT & (kPll0Enabled | kPll0Connected)) != (kPll0Enabled | kPll0Connected)) PlatformSpin(1);
    }

    if constexpr (PLL1_SETUP != 0) {
      LPC_SC->PLL1CFG = PLL1CFG_Val;
      FeedPll1();
      LPC_SC->PLL1CON = kPllEnable;
      FeedPll1();
      while ((LPC_SC->PLL1STAT & kPll1Locked) == 0) PlatformSpin(1);
      LPC_SC->PLL1CON = kPllEnable | kPllConnect;
      FeedPll1();
      while ((LPC_SC->PLL1STAT & (kPll1Enabled | kPll1Connected)) != (kPll1Enabled | kPll1Connected)) PlatformSpin(1);
    } else {
      LPC_SC->USBCLKCFG = USBCLKCFG_Val;
    }

    LPC_SC->PCONP = PCONP_Val;
    LPC_SC->CLKOUTCFG = CLKOUTCFG_Val;
  }
}

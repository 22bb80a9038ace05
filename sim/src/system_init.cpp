// The clock set-up the host board runs before main, as the chip's start-up code does:
// main oscillator, PLL0 to 400 MHz divided by 4 for a 100 MHz core, PLL1 for a 48 MHz USB
// clock, peripheral clocks at a quarter of the core, peripheral power and flash timing.
// Every PLL change is confirmed with the feed sequence; every wait spins.
#include "LPC17xx.h"
#include "platform_spin.h"

namespace {

constexpr std::uint32_t kScsOscEnable = 0x00000020, kScsOscStable = 1u << 6;
constexpr std::uint32_t kClkSrcMainOsc = 0x00000001;
constexpr std::uint32_t kPll0Cfg = 0x00050063, kPll1Cfg = 0x00000023;
constexpr std::uint32_t kCclkCfg = 0x00000003;
constexpr std::uint32_t kPconp = 0x042887DE;
constexpr std::uint32_t kFlashTiming = 0x00004000, kFlashTimingField = 0x0000F000;
constexpr std::uint32_t kPll0Lock = 1u << 26, kPll0Connected = 3u << 24;
constexpr std::uint32_t kPll1Lock = 1u << 10, kPll1Connected = 3u << 8;

void feed_pll0() {
  LPC_SC->PLL0FEED = 0xAA;
  LPC_SC->PLL0FEED = 0x55;
}

void feed_pll1() {
  LPC_SC->PLL1FEED = 0xAA;
  LPC_SC->PLL1FEED = 0x55;
}

}  // namespace

extern "C" void SystemInit(void) {
  LPC_SC->SCS = kScsOscEnable;
  while ((LPC_SC->SCS & kScsOscStable) == 0) PlatformSpin(1);

  LPC_SC->CCLKCFG = kCclkCfg;
  LPC_SC->PCLKSEL0 = 0;
  LPC_SC->PCLKSEL1 = 0;
  LPC_SC->CLKSRCSEL = kClkSrcMainOsc;

  LPC_SC->PLL0CFG = kPll0Cfg;
  feed_pll0();
  LPC_SC->PLL0CON = 0x01;
  feed_pll0();
  while ((LPC_SC->PLL0STAT & kPll0Lock) == 0) PlatformSpin(1);
  LPC_SC->PLL0CON = 0x03;
  feed_pll0();
  while ((LPC_SC->PLL0STAT & kPll0Connected) != kPll0Connected) PlatformSpin(1);

  LPC_SC->PLL1CFG = kPll1Cfg;
  feed_pll1();
  LPC_SC->PLL1CON = 0x01;
  feed_pll1();
  while ((LPC_SC->PLL1STAT & kPll1Lock) == 0) PlatformSpin(1);
  LPC_SC->PLL1CON = 0x03;
  feed_pll1();
  while ((LPC_SC->PLL1STAT & kPll1Connected) != kPll1Connected) PlatformSpin(1);

  LPC_SC->PCONP = kPconp;
  LPC_SC->CLKOUTCFG = 0;
  LPC_SC->FLASHCFG = (LPC_SC->FLASHCFG & ~kFlashTimingField) | kFlashTiming;
}

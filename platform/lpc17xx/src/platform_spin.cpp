// Delay loop of the chip: one pass per count. The counter lives in a register and the
// empty asm with a memory clobber is a barrier the optimiser cannot look through, so the
// loop is neither removed nor collapsed, and no store slows it down.
#include "platform_spin.h"

void PlatformSpin(std::uint32_t passes) {
  for (std::uint32_t i = 0; i < passes; i = i + 1) {
    __asm volatile("" : "+r"(i) : : "memory");
  }
}

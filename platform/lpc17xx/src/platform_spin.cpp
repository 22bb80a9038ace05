// Delay loop of the chip: one pass per count, about 14 core clocks a pass, so that the
// firmware's 7140 passes make a millisecond at 100 MHz. The counter lives in a register
// and the volatile asm is a barrier the optimiser cannot look through, so the loop is
// neither removed nor collapsed, and no store slows it down.
#include "platform_spin.h"

void PlatformSpin(std::uint32_t passes) {
  for (std::uint32_t i = 0; i < passes; i = i + 1) {
    // The compare, branch and increment take about 5 clocks; these pad the pass to 14.
    __asm volatile(
        "nop\n\tnop\n\tnop\n\tnop\n\t"
        "nop\n\tnop\n\tnop\n\tnop\n\tnop"
        : "+r"(i)
        :
        : "memory");
  }
}

// One pass of a poll: a call that only returns. The caller's flag is volatile and the call
// is out of line with a memory barrier, so each pass of the caller's loop reads the flag
// again, as the loop is written.
__attribute__((noinline)) void PlatformPoll() { __asm volatile("" ::: "memory"); }

// Delay loop of the chip: one pass per count, 14 core clocks a pass, so that the
// firmware's 7140 passes make a millisecond at 100 MHz. The pass is written out so that
// its cost does not depend on how the compiler lays a loop out: ten NOPs, the decrement
// and the taken branch back (1 + 2 for the pipeline refill), all from the flash
// accelerator's buffers once the first pass has run. The counter lives in a register and
// no store slows the loop down.
#include "platform_spin.h"

void PlatformSpin(std::uint32_t passes) {
  if (passes == 0) return;
  __asm volatile(
      "1:\n\t"
      "nop\n\tnop\n\tnop\n\tnop\n\tnop\n\t"
      "nop\n\tnop\n\tnop\n\tnop\n\tnop\n\t"
      "subs %0, %0, #1\n\t"
      "bne 1b"
      : "+r"(passes)
      :
      : "cc", "memory");
}

// One pass of a poll: a call that only returns. The caller's flag is volatile and the call
// is out of line with a memory barrier, so each pass of the caller's loop reads the flag
// again, as the loop is written.
__attribute__((noinline)) void PlatformPoll() { __asm volatile("" ::: "memory"); }

// The two busy-wait primitives of the firmware. PlatformSpin spins `passes` delay-loop
// passes (7140 a millisecond at 100 MHz); on the chip it is a counting loop the optimiser
// keeps. PlatformPoll is one pass of a loop that polls a flag set by an interrupt
// (`while (!flag) PlatformPoll();`); on the chip it does nothing but return, so the loop
// re-reads its flag on every pass. Both stay out of line, so that their symbols mark the
// waits for a debugger or an instruction-level model of the chip.
#pragma once

#include <cstdint>

void PlatformSpin(std::uint32_t passes);
void PlatformPoll();

// The two busy-wait primitives of the firmware. PlatformSpin spins `passes` delay-loop
// passes (7140 a millisecond at 100 MHz); PlatformPoll is one pass of a loop that polls a
// flag set by an interrupt (`while (!flag) PlatformPoll();`). On the host machine this is
// where CPU time passes: a poll goes straight to the next event that falls due, since
// only an event can change the flag.
#pragma once

#include <cstdint>

void PlatformSpin(std::uint32_t passes);
void PlatformPoll();

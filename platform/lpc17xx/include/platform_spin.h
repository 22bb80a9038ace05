// The one busy-wait primitive of the firmware: spins `passes` delay-loop passes (7140 a
// millisecond at 100 MHz). On the chip it is a counting loop the optimiser keeps.
#pragma once

#include <cstdint>

void PlatformSpin(std::uint32_t passes);

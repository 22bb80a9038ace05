// What the platform defines beside the device header, on the host: the core clock that
// the clock set-up leaves, read by the firmware's baud divisor computation.
#include "LPC17xx.h"

std::uint32_t SystemCoreClock = 100000000;

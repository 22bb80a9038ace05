// The core clock that the clock set-up leaves, read by the firmware's baud divisor
// computation. In a file of its own so that a test linking the platform's own clock
// set-up (which defines it too) takes that one instead.
#include "LPC17xx.h"

std::uint32_t SystemCoreClock = 100000000;

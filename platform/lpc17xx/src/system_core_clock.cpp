// The core clock that the clock set-up leaves (100 MHz), read by the serial driver's
// divisor computation. Apart from SystemInit so that the simulator, which links this
// same definition, can build a test or a device without the clock set-up.
#include <cstdint>

#include "LPC17xx.h"

std::uint32_t SystemCoreClock = 100000000;

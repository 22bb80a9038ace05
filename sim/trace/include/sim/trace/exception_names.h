// Names of the Cortex-M3 exceptions and of the LPC17xx interrupts the rover uses, for the
// trace viewers ("SysTick", "UART0", ...); the others are named by their number.
#pragma once

#include <string>

namespace sim {

// `exception` is the exception number as in the "irq" trace record (16 + n for IRQ n).
std::string exception_name(int exception);

}  // namespace sim

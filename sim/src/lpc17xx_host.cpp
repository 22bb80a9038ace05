// What the platform defines beside the device header, on the host: the core clock that
// the clock set-up leaves (read by the firmware's baud divisor computation), and the bus
// through which the header's register objects reach the models.
#include "LPC17xx.h"
#include "sim/machine.h"

namespace sim {
std::uint32_t bus_read(std::uint32_t address, unsigned width) { return machine().bus_read(address, width); }
void bus_write(std::uint32_t address, std::uint32_t value, unsigned width) { machine().bus_write(address, value, width); }
}  // namespace sim

std::uint32_t SystemCoreClock = 100000000;

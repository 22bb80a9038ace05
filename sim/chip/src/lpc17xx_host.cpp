// The bus through which the host device header's register objects reach the models.
#include "sim/core/bus.h"

#include "sim/core/machine.h"

namespace sim {
std::uint32_t bus_read(std::uint32_t address, unsigned width) { return machine().bus_read(address, width); }
void bus_write(std::uint32_t address, std::uint32_t value, unsigned width) { machine().bus_write(address, value, width); }
}  // namespace sim

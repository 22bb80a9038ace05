// The one door from the host device header to the peripheral models: a read or write of
// the given width at an absolute address on the machine of this process. Kept apart from
// machine.h so that firmware sources include nothing of the simulator but this.
#pragma once

#include <cstdint>

namespace sim {
std::uint32_t bus_read(std::uint32_t address, unsigned width);
void bus_write(std::uint32_t address, std::uint32_t value, unsigned width);
}  // namespace sim

// The bus through which the host device header's register objects reach the models.
#include "sim/core/bus.h"

#include "sim/core/machine.h"

namespace sim {
std::uint32_t bus_read(std::uint32_t address, unsigned width) {
  Machine& m = machine();
  const std::uint32_t value = m.bus_read(address, width);
  if (HostBusObserver* o = m.host_bus_observer()) o->host_access(false, address, width, value);
  return value;
}
void bus_write(std::uint32_t address, std::uint32_t value, unsigned width) {
  Machine& m = machine();
  m.bus_write(address, value, width);
  if (HostBusObserver* o = m.host_bus_observer()) o->host_access(true, address, width, value);
}
}  // namespace sim

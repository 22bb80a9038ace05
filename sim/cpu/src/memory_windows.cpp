// The memory map's windows onto the board's peripheral models, and what the core does on an
// access the map does not have.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core_impl.h"

namespace sim::cpu {

void CortexM3::Impl::map_windows() {
  struct Block {
    std::uint32_t base, size;
    bool clock;
  };
  const Block blocks[] = {
      {SystemControlSpace::kBase, SystemControlSpace::kSize, false},
      {ClockAndPower::kBase, ClockAndPower::kSize, true},
      {PinConnect::kBase, PinConnect::kSize, false},
      {Gpio::kBase, Gpio::kSize, false},
      {Uart::config_of(0).base, Uart::kSize, false},
      {Uart::config_of(1).base, Uart::kSize, false},
      {Uart::config_of(3).base, Uart::kSize, false},
  };
  windows_.reserve(std::size(blocks));
  for (const auto& b : blocks) {
    windows_.push_back(Window{this, b.base, b.size, b.clock});
    const std::uint32_t mapped = (b.size + kPage - 1) / kPage * kPage;
    if (uc_mmio_map(uc_, b.base, mapped, &Impl::on_mmio_read, &windows_.back(), &Impl::on_mmio_write,
                    &windows_.back()) != UC_ERR_OK)
      throw std::runtime_error("unicorn: cannot map a peripheral block");
  }
}

bool CortexM3::Impl::on_unmapped(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* user) {
  auto& c = *static_cast<Impl*>(user);
  c.unmapped_what_ = type == UC_MEM_WRITE_UNMAPPED   ? "write to an unmapped address"
                     : type == UC_MEM_FETCH_UNMAPPED ? "instruction fetch from an unmapped address"
                                                     : "read of an unmapped address";
  c.unmapped_address_ = static_cast<std::uint32_t>(address);
  return false;
}

bool CortexM3::Impl::on_flash_write(uc_engine*, uc_mem_type, std::uint64_t address, int, std::int64_t, void* user) {
  auto& c = *static_cast<Impl*>(user);
  char text[96];
  std::snprintf(text, sizeof text, "bus fault: write to the flash at 0x%08X", static_cast<std::uint32_t>(address));
  c.stop_ = Stop::Fault;
  c.fault_cause_ = text;
  return false;
}

void CortexM3::Impl::stop_unmapped(const char* what, std::uint32_t address) {
  m_.run_until(now_ns());
  char text[128];
  std::snprintf(text, sizeof text, "%s, at pc 0x%08X", what, instruction_pc_);
  m_.unmodelled("bus", text, address);
}

std::uint64_t CortexM3::Impl::on_mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto& w = *static_cast<Window*>(user);
  Impl& c = *w.core;
  const auto address = w.base + static_cast<std::uint32_t>(offset);
  if (offset + size > w.size) c.stop_unmapped("read of an unmapped address", address);
  c.sync_time();
  const std::uint32_t v = c.m_.bus_read(address, size);
  if (c.options_.register_trace != nullptr) c.options_.register_trace->access(false, address, size, v, c.instruction_pc_, c);
  c.update_deadline();
  return v;
}

void CortexM3::Impl::on_mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto& w = *static_cast<Window*>(user);
  Impl& c = *w.core;
  const auto address = w.base + static_cast<std::uint32_t>(offset);
  if (offset + size > w.size) c.stop_unmapped("write to an unmapped address", address);
  c.sync_time();
  if (c.options_.register_trace != nullptr)
    c.options_.register_trace->access(true, address, size, static_cast<std::uint32_t>(value), c.instruction_pc_, c);
  c.m_.bus_write(address, static_cast<std::uint32_t>(value), size);
  if (w.clock_control) c.follow_clock();
  c.update_deadline();
}

}  // namespace sim::cpu

// The memory map's windows onto the board's peripheral models, and what the core does on an
// access the map does not have.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core_impl.h"

namespace sim::cpu {
namespace {

struct ChipBlock {
  std::uint32_t base, size;
  const char* name;
};

// What the LPC1768 has where the model has nothing (UM10360 2.1, memory map; the ARMv7-M
// PPB): an access there stops the run as unmodelled, naming the block. Everywhere else is
// reserved on the chip, and an access there is a bus fault.
constexpr ChipBlock kChipBlocks[] = {
    {0x1FFF0000, 0x2000, "boot ROM (IAP, ISP)"},
    {0x2009C000, 0x4000, "GPIO"},
    {0x40000000, 0x4000, "WDT"},       {0x40004000, 0x4000, "TIMER0"},   {0x40008000, 0x4000, "TIMER1"},
    {0x4000C000, 0x4000, "UART0"},     {0x40010000, 0x4000, "UART1"},    {0x40018000, 0x4000, "PWM1"},
    {0x4001C000, 0x4000, "I2C0"},      {0x40020000, 0x4000, "SPI"},      {0x40024000, 0x4000, "RTC"},
    {0x40028000, 0x4000, "GPIO interrupts"}, {0x4002C000, 0x4000, "PINCON"}, {0x40030000, 0x4000, "SSP1"},
    {0x40034000, 0x4000, "ADC"},       {0x40038000, 0x4000, "CAN acceptance filter RAM"},
    {0x4003C000, 0x4000, "CAN acceptance filter"}, {0x40040000, 0x4000, "CAN common"},
    {0x40044000, 0x4000, "CAN1"},      {0x40048000, 0x4000, "CAN2"},     {0x4005C000, 0x4000, "I2C1"},
    {0x40088000, 0x4000, "SSP0"},      {0x4008C000, 0x4000, "DAC"},      {0x40090000, 0x4000, "TIMER2"},
    {0x40094000, 0x4000, "TIMER3"},    {0x40098000, 0x4000, "UART2"},    {0x4009C000, 0x4000, "UART3"},
    {0x400A0000, 0x4000, "I2C2"},      {0x400A8000, 0x4000, "I2S"},      {0x400B0000, 0x4000, "RIT"},
    {0x400B8000, 0x4000, "MCPWM"},     {0x400BC000, 0x4000, "QEI"},      {0x400FC000, 0x4000, "SC"},
    {0x50000000, 0x4000, "Ethernet"},  {0x50004000, 0x4000, "GPDMA"},    {0x5000C000, 0x4000, "USB"},
    {0xE0000000, 0x1000, "ITM"},       {0xE0001000, 0x1000, "DWT"},      {0xE0002000, 0x1000, "FPB"},
    {0xE000E000, 0x1000, "SCS"},       {0xE0040000, 0x1000, "TPIU"},     {0xE0041000, 0x1000, "ETM"},
    {0xE00FF000, 0x1000, "ROM table"},
};

// One unsigned comparison tests both ends of a block: 0x4000C014 - 0x4000C000 is 0x14, inside
// UART0, while an address below the base wraps to a huge value and fails. A null result means the
// address is reserved on the chip.
const char* chip_block_at(std::uint32_t address) {
  for (const auto& b : kChipBlocks)
    if (address - b.base < b.size) return b.name;
  return nullptr;
}

constexpr std::uint32_t kDwtBase = 0xE0001000, kDwtSize = 0x1000;
constexpr std::uint32_t kDwtCtrl = 0x000, kDwtCyccnt = 0x004;
constexpr std::uint32_t kDwtCtrlNumcomp4 = 4u << 28, kDwtCyccntena = 1u;

}  // namespace

void CortexM3::Impl::map_windows() {
  using Kind = Window::Kind;
  struct Block {
    std::uint32_t base, size;
    Kind kind;
  };
  const Block blocks[] = {
      {SystemControlSpace::kBase, SystemControlSpace::kSize, Kind::Peripheral},
      {ClockAndPower::kBase, ClockAndPower::kSize, Kind::ClockControl},
      {PinConnect::kBase, PinConnect::kSize, Kind::Peripheral},
      {Gpio::kBase, Gpio::kSize, Kind::Peripheral},
      {Uart::config_of(0).base, Uart::kSize, Kind::Peripheral},
      {Uart::config_of(1).base, Uart::kSize, Kind::Peripheral},
      {Uart::config_of(3).base, Uart::kSize, Kind::Peripheral},
      {kDwtBase, kDwtSize, Kind::Dwt},
  };
  // The library keeps a pointer to each element as callback data, so the storage must not move
  // while the loop appends. Adding windows later beyond this capacity would leave those pointers
  // dangling.
  windows_.reserve(std::size(blocks));
  for (const auto& b : blocks) {
    windows_.push_back(Window{this, b.base, b.size, b.kind});
    // The library maps whole pages, so the size is rounded up: with a 0x1000 page, a 0x400-byte
    // block occupies 0x1000. Accesses in the excess still reach the callbacks, which compare
    // against the unrounded size.
    const std::uint32_t mapped = (b.size + kPage - 1) / kPage * kPage;
    if (uc_mmio_map(uc_, b.base, mapped, &Impl::on_mmio_read, &windows_.back(), &Impl::on_mmio_write,
                    &windows_.back()) != UC_ERR_OK)
      throw std::runtime_error("unicorn: cannot map a peripheral block");
  }
}

// Only records the access; returning false makes the library give up the instruction and return.
// The decision between an unmodelled block and a fault is left to unmapped_access(), which runs
// outside the library.
bool CortexM3::Impl::on_unmapped(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* user) {
  auto& c = *static_cast<Impl*>(user);
  c.unmapped_what_ = type == UC_MEM_WRITE_UNMAPPED ? kWriteUnmapped : type == UC_MEM_FETCH_UNMAPPED ? kFetchUnmapped
                                                                                                : kReadUnmapped;
  c.unmapped_address_ = static_cast<std::uint32_t>(address);
  return false;
}

// The flash is mapped, so this needs no lookup of the address: the fault is recorded at once, and
// false ends the emulation.
bool CortexM3::Impl::on_flash_write(uc_engine*, uc_mem_type, std::uint64_t address, int, std::int64_t, void* user) {
  auto& c = *static_cast<Impl*>(user);
  char text[96];
  std::snprintf(text, sizeof text, "bus fault: write to the flash at 0x%08X", static_cast<std::uint32_t>(address));
  c.note_fault(kExceptionBusFault, SystemControlSpace::kCfsrPreciserr | SystemControlSpace::kCfsrBfarvalid,
               static_cast<std::uint32_t>(address), text);
  return false;
}

void CortexM3::Impl::note_fault(int exception, std::uint32_t cfsr_bits, std::uint32_t address, std::string cause) {
  stop_ = Stop::Fault;
  fault_ = Fault{exception, cfsr_bits, address, std::move(cause)};
}

// After the library returned from an access outside its map: a block the chip has and the
// model does not stops the run; anywhere else is a bus fault of the instruction.
void CortexM3::Impl::unmapped_access() {
  // Taken and cleared together, so that a later stop cannot pick up this access again.
  const char* what = unmapped_what_;
  unmapped_what_ = nullptr;
  const std::uint32_t address = unmapped_address_;
  const char* block = chip_block_at(address);
  // This compares pointers, not text, so on_unmapped() must store this very constant.
  const bool fetch = what == kFetchUnmapped;
  if (block != nullptr && !fetch) stop_at_register(block, std::string(what) + " " + block + ", which has no model", address);
  char text[128];
  if (fetch) {
    // The chip's peripheral and system regions never execute (ARMv7-M B3.1: XN).
    if (address >= 0x40000000) {
      std::snprintf(text, sizeof text, "memory management fault: instruction fetch from 0x%08X", address);
      note_fault(kExceptionMemManage, SystemControlSpace::kCfsrIaccviol, address, text);
    } else {
      std::snprintf(text, sizeof text, "bus fault: instruction fetch from 0x%08X", address);
      note_fault(kExceptionBusFault, SystemControlSpace::kCfsrIbuserr, address, text);
    }
    // Nothing was executed at the target, so the stop is reported at the address of the failed
    // fetch; a data access below is reported at the instruction that made it.
    stop_pc_ = address;
    return;
  }
  std::snprintf(text, sizeof text, "bus fault: %s 0x%08X", what, address);
  note_fault(kExceptionBusFault, SystemControlSpace::kCfsrPreciserr | SystemControlSpace::kCfsrBfarvalid, address, text);
  stop_pc_ = instruction_pc_;
}

// For an access that falls in a mapped window but past the registers its model covers, which
// on_unmapped() therefore does not see.
void CortexM3::Impl::beyond_model(const char* what, std::uint32_t address) {
  const char* block = chip_block_at(address);
  stop_at_register(block, std::string(what) + " " + block + " beyond the model's registers", address);
}

void CortexM3::Impl::stop_unmodelled(const char* block, const std::string& what, std::uint32_t value) {
  // Brings the board up to the core's present time first, so that the stop is reported at the
  // moment of the access and not at the last synchronisation.
  m_.run_until(now_ns());
  m_.unmodelled(block, what, value);
}

void CortexM3::Impl::stop_at_register(const char* block, const std::string& what, std::uint32_t address) {
  m_.run_until(now_ns());
  m_.unmodelled_register(block, what, address);
}

// The default case yields no value, so it depends on stop_at_register() not returning.
std::uint32_t CortexM3::Impl::dwt_read(std::uint32_t offset) {
  switch (offset) {
    case kDwtCtrl:
      return kDwtCtrlNumcomp4 | (cyccnt_enabled_ ? kDwtCyccntena : 0);
    case kDwtCyccnt:
      return cyccnt();
    default:
      stop_at_register("DWT", "read of a DWT register other than CTRL and CYCCNT", kDwtBase + offset);
  }
}

void CortexM3::Impl::dwt_write(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kDwtCtrl:
      // The comparator count is tolerated so that firmware can read CTRL, set the enable bit and
      // write it back: 0x40000001 passes, whereas 0x40001001 stops the run.
      if ((value & ~(kDwtCtrlNumcomp4 | kDwtCyccntena)) != 0)
        stop_unmodelled("DWT CTRL", "bits other than CYCCNTENA (the trace and sampling units)", value);
      // The count so far must be folded into the base before the enable bit changes, because
      // cyccnt() looks at the old bit. With base 100 taken at cycle 1000, disabling at cycle 1500
      // freezes the count at 600; enabling again at 1800 restarts from 600 and leaves out the 300
      // cycles between.
      cyccnt_base_ = cyccnt();
      cyccnt_since_ = cycles_;
      cyccnt_enabled_ = (value & kDwtCyccntena) != 0;
      return;
    case kDwtCyccnt:
      cyccnt_base_ = value;
      // Moving the reference point along with the base makes counting go on from the written
      // value.
      cyccnt_since_ = cycles_;
      return;
    default:
      stop_at_register("DWT", "write to a DWT register other than CTRL and CYCCNT", kDwtBase + offset);
  }
}

// CYCCNT counts the core's cycles while DEMCR.TRCENA and CYCCNTENA are both set.
std::uint32_t CortexM3::Impl::cyccnt() {
  const bool counting = cyccnt_enabled_ && board_.scs().trace_enabled();
  if (!counting) return cyccnt_base_;
  // The sum wraps at 32 bits like the register: a base of 0xFFFFFFF0 and 0x20 elapsed cycles give
  // 0x10.
  return cyccnt_base_ + static_cast<std::uint32_t>(cycles_ - cyccnt_since_);
}

std::uint64_t CortexM3::Impl::on_mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto& w = *static_cast<Window*>(user);
  Impl& c = *w.core;
  const auto address = w.base + static_cast<std::uint32_t>(offset);
  // Checks the end of the access as well as its start: in a 0x1000-byte window a word at 0xFFC
  // fits, but one at 0xFFE does not.
  if (offset + size > w.size) c.beyond_model("read of", address);
  // The cycle counter belongs to the core, so it is answered here without the board's bus, the
  // register trace or a new deadline.
  if (w.kind == Window::Kind::Dwt) return c.dwt_read(static_cast<std::uint32_t>(offset));
  // The peripherals must have caught up with the core before the read, or the register would show
  // an older state.
  c.sync_time();
  const std::uint32_t v = c.m_.bus_read(address, size);
  if (c.options_.register_trace != nullptr) c.options_.register_trace->access(false, address, size, v, c.instruction_pc_, c);
  // Reading a register can change a peripheral's state, so the deadline is worked out again even
  // though nothing was written.
  c.update_deadline();
  return v;
}

void CortexM3::Impl::on_mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto& w = *static_cast<Window*>(user);
  Impl& c = *w.core;
  const auto address = w.base + static_cast<std::uint32_t>(offset);
  if (offset + size > w.size) c.beyond_model("write to", address);
  if (w.kind == Window::Kind::Dwt) return c.dwt_write(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value));
  c.sync_time();
  // Traced before the write reaches the bus, so the trace runs while the peripheral still holds
  // its earlier state; a read is traced afterwards because its value is needed.
  if (c.options_.register_trace != nullptr)
    c.options_.register_trace->access(true, address, size, static_cast<std::uint32_t>(value), c.instruction_pc_, c);
  c.m_.bus_write(address, static_cast<std::uint32_t>(value), size);
  // A write to this block can change the core's clock, which has to be taken over before the
  // deadline is recomputed.
  if (w.kind == Window::Kind::ClockControl) c.follow_clock();
  c.update_deadline();
}

}  // namespace sim::cpu

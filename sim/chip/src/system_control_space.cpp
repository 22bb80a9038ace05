// SysTick counts core clocks (CLKSOURCE = 1) from LOAD down to 0 and pends its exception
// on each wrap; rather than counting, the model schedules one event per period.
#include "sim/chip/system_control_space.h"

namespace sim {
namespace {
constexpr std::uint32_t kSysTickCtrl = 0x010, kSysTickLoad = 0x014, kSysTickVal = 0x018, kSysTickCalib = 0x01C;
constexpr std::uint32_t kSysTickCountFlag = 1u << 16;
constexpr std::uint32_t kIserBase = 0x100, kIcerBase = 0x180, kIsprBase = 0x200, kIcprBase = 0x280;
constexpr std::uint32_t kIprBase = 0x400, kIprEnd = 0x400 + kIrqCount;
constexpr std::uint32_t kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C, kShpr2 = 0xD1C, kShpr3 = 0xD20;
constexpr std::uint32_t kIcsrPendSvSet = 1u << 28, kIcsrPendSvClr = 1u << 27;
constexpr std::uint32_t kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25;
}  // namespace

SystemControlSpace::SystemControlSpace(Machine& m) : m_(m) {}

void SystemControlSpace::reset() {
  systick_ctrl_ = 0;
  systick_load_ = 0;
  countflag_ = false;
  vtor_ = 0;
  restart_systick();  // stales any tick already queued
}

Nanos SystemControlSpace::systick_period() const {
  return (Nanos{systick_load_} + 1) * (1'000'000'000ull / kCoreClockHz);
}

void SystemControlSpace::restart_systick() {
  ++systick_generation_;  // any event already queued is now stale
  systick_origin_ = m_.now();
  if ((systick_ctrl_ & 1) != 0 && systick_load_ != 0)
    m_.schedule_periodic_at(systick_origin_ + systick_period(), &SystemControlSpace::on_systick, this,
                            systick_generation_);
}

Nanos SystemControlSpace::systick_next_wrap() const {
  if ((systick_ctrl_ & 1) == 0 || systick_load_ == 0) return ~Nanos{0};
  return systick_origin_ + systick_period();
}

void SystemControlSpace::shift_systick_phase(std::int64_t delta) {
  if ((systick_ctrl_ & 1) == 0 || systick_load_ == 0) return;
  const Nanos next = systick_next_wrap();
  const std::int64_t moved = static_cast<std::int64_t>(next) + delta;
  const Nanos wrap = moved < static_cast<std::int64_t>(m_.now()) ? m_.now() : static_cast<Nanos>(moved);
  ++systick_generation_;  // the wrap already queued is stale
  systick_origin_ = wrap > systick_period() ? wrap - systick_period() : 0;
  m_.schedule_periodic_at(wrap, &SystemControlSpace::on_systick, this, systick_generation_);
}

void SystemControlSpace::on_systick(void* self, std::uint64_t generation) {
  auto& s = *static_cast<SystemControlSpace*>(self);
  if (generation != s.systick_generation_) return;
  s.countflag_ = true;
  s.systick_origin_ = s.m_.now();
  s.m_.schedule_periodic_at(s.systick_origin_ + s.systick_period(), &SystemControlSpace::on_systick, &s, generation);
  if ((s.systick_ctrl_ & 2) != 0) s.m_.set_pending(kExceptionSysTick);
}

std::uint32_t SystemControlSpace::read(std::uint32_t offset, unsigned width) {
  if (offset >= kIprBase && offset < kIprEnd) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width && offset + i < kIprEnd; ++i)
      v |= std::uint32_t{m_.priority(kFirstIrqException + static_cast<int>(offset - kIprBase + i))} << (8 * i);
    return v;
  }
  if (width != 4) m_.unmodelled("SCS", "read narrower than a word", offset);
  switch (offset) {
    case kSysTickCtrl: {
      std::uint32_t v = systick_ctrl_ | (countflag_ ? kSysTickCountFlag : 0);
      countflag_ = false;
      return v;
    }
    case kSysTickLoad:
      return systick_load_;
    case kSysTickVal: {
      if ((systick_ctrl_ & 1) == 0 || systick_load_ == 0) return 0;
      if (m_.now() < systick_origin_) return systick_load_;  // a phase shifted later than a period holds it
      const Nanos clocks = (m_.now() - systick_origin_) / (1'000'000'000ull / kCoreClockHz);
      return systick_load_ - static_cast<std::uint32_t>(clocks % (Nanos{systick_load_} + 1));
    }
    case kSysTickCalib:
      return 0;
    case kIcsr: {
      std::uint32_t v = 0;
      if (m_.is_pending(kExceptionPendSV)) v |= kIcsrPendSvSet;
      if (m_.is_pending(kExceptionSysTick)) v |= kIcsrPendStSet;
      v |= static_cast<std::uint32_t>(m_.active_exception());
      return v;
    }
    case kVtor:
      return vtor_;
    case kShpr2:
      return std::uint32_t{m_.priority(kExceptionSVCall)} << 24;
    case kShpr3:
      return (std::uint32_t{m_.priority(kExceptionPendSV)} << 16) | (std::uint32_t{m_.priority(kExceptionSysTick)} << 24);
    default:
      break;
  }
  if (offset >= kIserBase && offset < kIserBase + 8) {
    std::uint32_t v = 0;
    const int first = static_cast<int>(offset - kIserBase) * 8;
    for (int i = 0; i < 32 && first + i < kIrqCount; ++i)
      if (m_.irq_enabled(first + i)) v |= 1u << i;
    return v;
  }
  m_.unmodelled("SCS", "read of an unmodelled register", offset);
}

void SystemControlSpace::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  if (offset >= kIprBase && offset < kIprEnd) {
    for (unsigned i = 0; i < width && offset + i < kIprEnd; ++i)
      m_.set_priority(kFirstIrqException + static_cast<int>(offset - kIprBase + i),
                      static_cast<std::uint8_t>(value >> (8 * i)));
    return;
  }
  if (width != 4) m_.unmodelled("SCS", "write narrower than a word", offset);
  auto each_irq = [&](std::uint32_t base, auto&& action) {
    const int first = static_cast<int>(offset - base) * 8;
    for (int i = 0; i < 32; ++i) {
      if ((value >> i) & 1) {
        if (first + i >= kIrqCount) m_.unmodelled("NVIC", "interrupt number beyond 34", static_cast<std::uint32_t>(first + i));
        action(first + i);
      }
    }
  };
  switch (offset) {
    case kSysTickCtrl:
      // COUNTFLAG (bit 16) is read-only, so a read-modify-write that carries it back is fine.
      if ((value & ~(7u | kSysTickCountFlag)) != 0) m_.unmodelled("SysTick", "CTRL bits", value);
      if ((value & 1) != 0 && (value & 4) == 0) m_.unmodelled("SysTick", "external reference clock", value);
      systick_ctrl_ = value & 7;
      restart_systick();
      return;
    case kSysTickLoad:
      systick_load_ = value & 0x00FFFFFF;
      return;
    case kSysTickVal:
      countflag_ = false;
      restart_systick();
      return;
    case kIcsr:
      if ((value & ~(kIcsrPendSvSet | kIcsrPendSvClr | kIcsrPendStSet | kIcsrPendStClr)) != 0)
        m_.unmodelled("SCB", "ICSR bits", value);
      if ((value & kIcsrPendSvClr) != 0) m_.clear_pending(kExceptionPendSV);
      if ((value & kIcsrPendStClr) != 0) m_.clear_pending(kExceptionSysTick);
      if ((value & kIcsrPendStSet) != 0) m_.set_pending(kExceptionSysTick);
      if ((value & kIcsrPendSvSet) != 0) m_.set_pending(kExceptionPendSV);
      return;
    case kVtor:
      // The table stays in flash at 0 on this board; a move would need the core to follow it.
      if (value != 0) m_.unmodelled("SCB", "VTOR other than 0", value);
      vtor_ = value;
      return;
    case kAircr:
      // Only a system reset request with its key; priority grouping stays at its reset value.
      if ((value >> 16) != 0x05FA || (value & 0xFFFF) != 4) m_.unmodelled("SCB", "AIRCR other than a system reset request", value);
      m_.request_system_reset();
      return;
    case kShpr2:
      m_.set_priority(kExceptionSVCall, static_cast<std::uint8_t>(value >> 24));
      return;
    case kShpr3:
      m_.set_priority(kExceptionPendSV, static_cast<std::uint8_t>(value >> 16));
      m_.set_priority(kExceptionSysTick, static_cast<std::uint8_t>(value >> 24));
      return;
    default:
      break;
  }
  if (offset >= kIserBase && offset < kIserBase + 8) return each_irq(kIserBase, [&](int n) { m_.set_irq_enabled(n, true); });
  if (offset >= kIcerBase && offset < kIcerBase + 8) return each_irq(kIcerBase, [&](int n) { m_.set_irq_enabled(n, false); });
  if (offset >= kIsprBase && offset < kIsprBase + 8)
    return each_irq(kIsprBase, [&](int n) { m_.set_pending(kFirstIrqException + n); });
  if (offset >= kIcprBase && offset < kIcprBase + 8)
    return each_irq(kIcprBase, [&](int n) { m_.clear_pending(kFirstIrqException + n); });
  m_.unmodelled("SCS", "write to an unmodelled register", offset);
}

}  // namespace sim

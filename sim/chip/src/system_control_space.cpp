// SysTick counts core clocks (CLKSOURCE = 1) down to 0 and pends its exception as it reaches
// 0; the clock after, it reloads from LOAD (ARMv7-M B3.3). Rather than counting, the model
// keeps where the count stood at a moment and schedules one event per wrap; it re-phases
// when the core clock changes.
#include "sim/chip/system_control_space.h"

#include <algorithm>
#include <string>

namespace sim {
namespace {
constexpr std::uint32_t kSysTickCtrl = 0x010, kSysTickLoad = 0x014, kSysTickVal = 0x018, kSysTickCalib = 0x01C;
constexpr std::uint32_t kSysTickCountFlag = 1u << 16;
constexpr std::uint32_t kIserBase = 0x100, kIcerBase = 0x180, kIsprBase = 0x200, kIcprBase = 0x280;
constexpr std::uint32_t kIprBase = 0x400, kIprEnd = 0x400 + kIrqCount;
constexpr std::uint32_t kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C, kScr = 0xD10, kCcr = 0xD14,
                        kShpr1 = 0xD18, kShpr2 = 0xD1C, kShpr3 = 0xD20, kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C,
                        kMmfar = 0xD34, kBfar = 0xD38, kDemcr = 0xDFC, kStir = 0xF00;
// Cortex-M3 r2p1 (TRM 4.3.1).
constexpr std::uint32_t kCpuidR2p1 = 0x412FC231;
// UM10360 (SysTick, STCALIB): the reload for 10 ms at a 100 MHz core clock, 999,999.
constexpr std::uint32_t kSysTickCalibValue = 0x000F423F;
constexpr std::uint32_t kShcsrEnables = 7u << 16;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
constexpr std::uint32_t kVtorMask = 0x3FFFFF80;    // TBLOFF with TBLBASE (bit 29), 128-byte aligned
constexpr std::uint32_t kCcrWritable = 0x31B;      // NONBASETHRDENA, USERSETMPEND, UNALIGN_TRP, DIV_0_TRP, BFHFNMIGN, STKALIGN

// The names of the System Control Space's registers the model does not have, for the report.
const char* register_name(std::uint32_t offset) {
  switch (offset) {
    case 0x004: return "ICTR";
    case 0x008: return "ACTLR";
    case 0xD30: return "DFSR";
    case 0xD3C: return "AFSR";
    case 0xD88: return "CPACR";
    case 0xDF0: return "DHCSR";
    case 0xDF4: return "DCRSR";
    case 0xDF8: return "DCRDR";
    default: break;
  }
  if (offset >= 0x300 && offset < 0x320) return "NVIC IABR (active bits)";
  if (offset >= 0xD40 && offset < 0xD80) return "CPUID feature registers (ID_PFR0..ID_ISAR4)";
  if (offset >= 0xD90 && offset < 0xDC0) return "MPU";
  if (offset >= 0xFD0) return "peripheral and component ID registers";
  return "an unmodelled register";
}
constexpr std::uint32_t kIcsrPendSvSet = 1u << 28, kIcsrPendSvClr = 1u << 27;
constexpr std::uint32_t kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25;
}  // namespace

SystemControlSpace::SystemControlSpace(Machine& m) : m_(m) {}

void SystemControlSpace::reset() {
  systick_ctrl_ = 0;
  systick_load_ = 0;
  countflag_ = false;
  counting_ = false;
  held_val_ = 0;
  vtor_ = 0;
  prigroup_ = 0;
  m_.set_priority_grouping(0);
  scr_ = 0;
  ccr_ = kCcrReset;
  shcsr_enables_ = 0;
  cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
  demcr_ = 0;
  count_from(0);  // stales any tick already queued
}

void SystemControlSpace::record_fault(std::uint32_t cfsr_bits, std::uint32_t fault_address) {
  cfsr_ |= cfsr_bits;
  if ((cfsr_bits & kCfsrMmarvalid) != 0) mmfar_ = fault_address;
  if ((cfsr_bits & kCfsrBfarvalid) != 0) bfar_ = fault_address;
}

bool SystemControlSpace::fault_enabled(int exception) const {
  if (exception < 4 || exception > 6) return false;
  return (shcsr_enables_ & (1u << (16 + (exception - 4)))) != 0;
}

Nanos SystemControlSpace::ns_of_clocks(std::uint64_t clocks) const {
  return static_cast<Nanos>((static_cast<unsigned __int128>(clocks) * 1'000'000'000u) / core_hz_);
}

// From the moment VAL stood at origin_val_: down to 0, then LOAD (as it was at the reload)
// down to 0 again. Counting from 0, the first clock is the reload.
std::uint32_t SystemControlSpace::systick_value() const {
  if (!counting_) return held_val_;
  if (m_.now() < systick_origin_) return segment_load_;  // a phase shifted later than a period holds it
  const auto clocks = static_cast<std::uint64_t>(static_cast<unsigned __int128>(m_.now() - systick_origin_) * core_hz_ /
                                                 1'000'000'000u);
  if (clocks <= origin_val_) return origin_val_ - static_cast<std::uint32_t>(clocks);
  const std::uint64_t period = std::uint64_t{segment_load_} + 1;
  const std::uint64_t since_zero = clocks - origin_val_;
  return static_cast<std::uint32_t>((period - since_zero % period) % period);
}

// Counts on from `value` now: the next wrap after `value` clocks, or after a reload and
// LOAD more when it stands at 0 (none while LOAD is 0).
void SystemControlSpace::count_from(std::uint32_t value) {
  systick_origin_ = m_.now();
  origin_val_ = value;
  schedule_wrap();
}

// The next wrap of the count that stood at origin_val_ at systick_origin_, reloading LOAD
// as it is now.
void SystemControlSpace::schedule_wrap() {
  ++systick_generation_;  // any wrap already queued is stale
  segment_load_ = systick_load_;
  next_wrap_ = ~Nanos{0};
  if (!counting_) return;
  const std::uint64_t clocks =
      origin_val_ != 0 ? origin_val_ : systick_load_ != 0 ? std::uint64_t{systick_load_} + 1 : 0;
  if (clocks == 0) return;
  next_wrap_ = systick_origin_ + ns_of_clocks(clocks);
  m_.schedule_periodic_at(next_wrap_, &SystemControlSpace::on_systick, this, systick_generation_);
}

// Whether VAL stands at 0 with the reload still to come: the clock after it reaches 0.
bool SystemControlSpace::reload_to_come() const {
  if (!counting_ || origin_val_ != 0 || m_.now() < systick_origin_) return false;
  return static_cast<unsigned __int128>(m_.now() - systick_origin_) * core_hz_ < 1'000'000'000u;
}

// The count goes on from where it is, at the new rate.
void SystemControlSpace::set_core_clock(std::uint32_t hz) {
  if (hz == core_hz_ || hz == 0) return;
  if (!counting_ || m_.now() < systick_origin_) {
    core_hz_ = hz;  // a wrap shifted later than a period keeps its time
    return;
  }
  const std::uint32_t value = systick_value();
  core_hz_ = hz;
  count_from(value);
}

Nanos SystemControlSpace::systick_next_wrap() const { return counting_ ? next_wrap_ : ~Nanos{0}; }

void SystemControlSpace::shift_systick_phase(std::int64_t delta) {
  if (!counting_ || next_wrap_ == ~Nanos{0}) return;
  const std::int64_t moved = static_cast<std::int64_t>(next_wrap_) + delta;
  const Nanos wrap = moved < static_cast<std::int64_t>(m_.now()) ? m_.now() : static_cast<Nanos>(moved);
  ++systick_generation_;  // the wrap already queued is stale
  // The count as if it had reloaded a period before the wrap.
  const Nanos period = ns_of_clocks(std::uint64_t{systick_load_} + 1);
  systick_origin_ = wrap > period ? wrap - period : 0;
  origin_val_ = 0;
  segment_load_ = systick_load_;
  next_wrap_ = wrap;
  m_.schedule_periodic_at(wrap, &SystemControlSpace::on_systick, this, systick_generation_);
}

void SystemControlSpace::on_systick(void* self, std::uint64_t generation) {
  auto& s = *static_cast<SystemControlSpace*>(self);
  if (generation != s.systick_generation_) return;
  s.countflag_ = true;
  // At 0 now: the next clock reloads LOAD as it is then (a LOAD write before it reschedules).
  s.count_from(0);
  if ((s.systick_ctrl_ & 2) != 0) s.m_.set_pending(kExceptionSysTick);
}

std::uint32_t SystemControlSpace::read(std::uint32_t offset, unsigned width) {
  if (offset >= kIprBase && offset < kIprEnd) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width && offset + i < kIprEnd; ++i)
      v |= std::uint32_t{m_.priority(kFirstIrqException + static_cast<int>(offset - kIprBase + i))} << (8 * i);
    return v;
  }
  if (width != 4) m_.unmodelled_register("SCS", "read narrower than a word", kBase + offset);
  switch (offset) {
    case kSysTickCtrl: {
      std::uint32_t v = systick_ctrl_ | (countflag_ ? kSysTickCountFlag : 0);
      countflag_ = false;
      return v;
    }
    case kSysTickLoad:
      return systick_load_;
    case kSysTickVal: return systick_value();
    case kSysTickCalib:
      return kSysTickCalibValue;
    case kCpuid:
      return kCpuidR2p1;
    case kIcsr: {
      std::uint32_t v = 0;
      if (m_.is_pending(kExceptionPendSV)) v |= kIcsrPendSvSet;
      if (m_.is_pending(kExceptionSysTick)) v |= kIcsrPendStSet;
      v |= static_cast<std::uint32_t>(m_.active_exception());
      return v;
    }
    case kVtor:
      return vtor_;
    case kAircr:
      return 0xFA050000u | (prigroup_ << 8);
    case kScr:
      return scr_;
    case kCcr:
      return ccr_;
    case kShpr1:
      return std::uint32_t{m_.priority(4)} | (std::uint32_t{m_.priority(5)} << 8) | (std::uint32_t{m_.priority(6)} << 16);
    case kShcsr: {
      // The enables, and the active and pending bits of the faults and SVCall the model knows.
      std::uint32_t v = shcsr_enables_;
      const int active = m_.active_exception();
      if (active == 4) v |= 1u << 0;
      if (active == 5) v |= 1u << 1;
      if (active == 6) v |= 1u << 3;
      if (active == kExceptionSVCall) v |= 1u << 7;
      if (active == kExceptionPendSV) v |= 1u << 10;
      if (active == kExceptionSysTick) v |= 1u << 11;
      if (m_.is_pending(6)) v |= 1u << 12;
      if (m_.is_pending(4)) v |= 1u << 13;
      if (m_.is_pending(5)) v |= 1u << 14;
      if (m_.is_pending(kExceptionSVCall)) v |= 1u << 15;
      return v;
    }
    case kCfsr:
      return cfsr_;
    case kHfsr:
      return hfsr_;
    case kMmfar:
      return mmfar_;
    case kBfar:
      return bfar_;
    case kDemcr:
      return demcr_;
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
  m_.unmodelled_register("SCS", std::string("read of ") + register_name(offset), kBase + offset);
}

void SystemControlSpace::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  if (offset >= kIprBase && offset < kIprEnd) {
    for (unsigned i = 0; i < width && offset + i < kIprEnd; ++i)
      m_.set_priority(kFirstIrqException + static_cast<int>(offset - kIprBase + i),
                      static_cast<std::uint8_t>(value >> (8 * i)));
    return;
  }
  if (width != 4) m_.unmodelled_register("SCS", "write narrower than a word", kBase + offset);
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
      {
        // Enabling counts on from VAL as it stands, disabling holds it there; a write that
        // leaves ENABLE as it is changes nothing of the count.
        const bool enable = (value & 1) != 0;
        if (counting_ && !enable) {
          held_val_ = systick_value();
          counting_ = false;
          count_from(held_val_);
        } else if (!counting_ && enable) {
          counting_ = true;
          count_from(held_val_);
        }
        systick_ctrl_ = value & 7;
      }
      return;
    case kSysTickLoad:
      systick_load_ = value & 0x00FFFFFF;  // used from the next reload on
      if (reload_to_come()) schedule_wrap();  // that reload is the next clock's: it takes this value
      return;
    case kSysTickVal:
      // Any write clears the count and COUNTFLAG; counting, the next clock reloads.
      countflag_ = false;
      held_val_ = 0;
      count_from(0);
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
      // The core takes its vectors from here (flash, or SRAM with TBLBASE).
      vtor_ = value & kVtorMask;
      return;
    case kAircr:
      // Without the key the write is ignored (ARMv7-M B3.2.6). VECTRESET and VECTCLRACTIVE
      // are for a debugger only.
      if ((value >> 16) != 0x05FA) return;
      if ((value & 3u) != 0) m_.unmodelled("SCB AIRCR", "VECTRESET or VECTCLRACTIVE (debug only)", value);
      prigroup_ = (value >> 8) & 7u;
      m_.set_priority_grouping(prigroup_);
      if ((value & 4u) != 0) m_.request_system_reset();
      return;
    case kScr:
      // SLEEPONEXIT would leave a handler into sleep: the core does not model it.
      if ((value & 2u) != 0) m_.unmodelled("SCB SCR", "SLEEPONEXIT", value);
      scr_ = value & 0x16u;
      return;
    case kCcr:
      ccr_ = value & kCcrWritable;
      return;
    case kShpr1:
      m_.set_priority(4, static_cast<std::uint8_t>(value));
      m_.set_priority(5, static_cast<std::uint8_t>(value >> 8));
      m_.set_priority(6, static_cast<std::uint8_t>(value >> 16));
      return;
    case kShcsr:
      // Only the enables: the active and pending bits are the exception model's.
      if ((value & ~kShcsrEnables) != 0) m_.unmodelled("SCB SHCSR", "a write of the active or pending bits", value);
      shcsr_enables_ = value & kShcsrEnables;
      return;
    case kCfsr:
      cfsr_ &= ~value;  // write one to clear
      return;
    case kHfsr:
      hfsr_ &= ~value;
      return;
    case kMmfar:
      mmfar_ = value;
      return;
    case kBfar:
      bfar_ = value;
      return;
    case kDemcr:
      if ((value & ~(1u << 24)) != 0) m_.unmodelled("SCB DEMCR", "vector catch or debug monitor bits", value);
      demcr_ = value;
      return;
    case kStir:
      if ((value & 0x1FFu) >= static_cast<std::uint32_t>(kIrqCount))
        m_.unmodelled("NVIC STIR", "interrupt number beyond 34", value);
      m_.set_pending(kFirstIrqException + static_cast<int>(value & 0x1FFu));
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
  m_.unmodelled_register("SCS", std::string("write to ") + register_name(offset), kBase + offset);
}

}  // namespace sim

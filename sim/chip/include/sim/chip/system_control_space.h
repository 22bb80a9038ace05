// The Cortex-M3 System Control Space at 0xE000E000: SysTick, the NVIC registers (with
// STIR), the SCB (CPUID, ICSR, VTOR, AIRCR, SCR, CCR, SHPR1-3, SHCSR, CFSR, HFSR, MMFAR,
// BFAR) and DEMCR. The fault status registers are the core's to set as it raises a fault;
// a register the model does not have stops the run, named.
#pragma once

#include "sim/core/machine.h"

namespace sim {

class SystemControlSpace final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0xE000E000;
  static constexpr std::uint32_t kSize = 0x1000;

  explicit SystemControlSpace(Machine& m);
  std::string_view name() const override { return "SCS"; }
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

  // SysTick and the SCB as after a system reset.
  void reset();
  // SysTick counts the core clock (CLKSOURCE 1): an instruction-level core gives it CCLK
  // and tells of each change; without one it is the host build's fixed kCoreClockHz.
  void set_core_clock(std::uint32_t hz);

  // The fault status as the core records it when it raises a fault (ARMv7-M B3.2.15-18).
  static constexpr std::uint32_t kCfsrIaccviol = 1u << 0, kCfsrDaccviol = 1u << 1, kCfsrMmarvalid = 1u << 7;
  static constexpr std::uint32_t kCfsrIbuserr = 1u << 8, kCfsrPreciserr = 1u << 9, kCfsrStkerr = 1u << 12,
                                 kCfsrUnstkerr = 1u << 11, kCfsrBfarvalid = 1u << 15;
  static constexpr std::uint32_t kCfsrUndefinstr = 1u << 16, kCfsrInvstate = 1u << 17, kCfsrInvpc = 1u << 18,
                                 kCfsrNocp = 1u << 19, kCfsrUnaligned = 1u << 24, kCfsrDivbyzero = 1u << 25;
  static constexpr std::uint32_t kHfsrVecttbl = 1u << 1, kHfsrForced = 1u << 30;
  void record_fault(std::uint32_t cfsr_bits, std::uint32_t fault_address);
  void record_hard_fault(std::uint32_t hfsr_bits) { hfsr_ |= hfsr_bits; }
  // SHCSR's enable of MemManage (4), BusFault (5) or UsageFault (6); without it the fault
  // escalates to HardFault.
  bool fault_enabled(int exception) const;
  std::uint32_t vtor() const { return vtor_; }
  std::uint32_t ccr() const { return ccr_; }
  static constexpr std::uint32_t kCcrUnalignTrp = 1u << 3, kCcrDiv0Trp = 1u << 4;
  // DEMCR.TRCENA: the DWT (the core's) counts only while it is set.
  bool trace_enabled() const { return (demcr_ & (1u << 24)) != 0; }
  std::uint32_t systick_reload() const { return systick_load_; }
  bool systick_running() const { return counting_; }
  // When the counter next wraps (pends the tick), ~0 while it does not count.
  Nanos systick_next_wrap() const;
  // Moves the counter's phase by `delta` nanoseconds from now on: the next wrap and every
  // one after it come that much later (earlier for a negative delta, but not before now).
  // For the interrupt-point exploration, which lands a tick on a chosen instruction.
  void shift_systick_phase(std::int64_t delta);

 private:
  static void on_systick(void* self, std::uint64_t generation);
  void count_from(std::uint32_t value);
  void schedule_wrap();
  bool reload_to_come() const;
  std::uint32_t systick_value() const;
  Nanos ns_of_clocks(std::uint64_t clocks) const;

  Machine& m_;
  std::uint32_t core_hz_ = kCoreClockHz;
  std::uint32_t systick_ctrl_ = 0;
  std::uint32_t systick_load_ = 0;
  bool counting_ = false;       // ENABLE
  std::uint32_t held_val_ = 0;  // VAL while stopped
  Nanos systick_origin_ = 0;    // when VAL stood at origin_val_
  std::uint32_t origin_val_ = 0;
  std::uint32_t segment_load_ = 0;  // LOAD as the count in progress took it
  Nanos next_wrap_ = ~Nanos{0};
  std::uint64_t systick_generation_ = 0;
  bool countflag_ = false;
  std::uint32_t vtor_ = 0;  // the vector table's offset (VTOR)
  std::uint32_t prigroup_ = 0;
  std::uint32_t scr_ = 0;
  std::uint32_t ccr_ = kCcrReset;
  std::uint32_t shcsr_enables_ = 0;
  std::uint32_t cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0;
  std::uint32_t demcr_ = 0;
  static constexpr std::uint32_t kCcrReset = 0x200;  // STKALIGN: r2p1 aligns the frame to 8 bytes
};

}  // namespace sim

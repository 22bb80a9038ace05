// The Cortex-M3 System Control Space at 0xE000E000: SysTick, the NVIC registers and the
// parts of the SCB the firmware and kernel ports use (ICSR, VTOR, AIRCR, SHPR2, SHPR3).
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

  // SysTick and VTOR as after a system reset.
  void reset();
  std::uint32_t systick_reload() const { return systick_load_; }
  bool systick_running() const { return (systick_ctrl_ & 1) != 0; }
  // When the counter next wraps (pends the tick), ~0 while it does not count.
  Nanos systick_next_wrap() const;
  // Moves the counter's phase by `delta` nanoseconds from now on: the next wrap and every
  // one after it come that much later (earlier for a negative delta, but not before now).
  // For the interrupt-point exploration, which lands a tick on a chosen instruction.
  void shift_systick_phase(std::int64_t delta);

 private:
  static void on_systick(void* self, std::uint64_t generation);
  void restart_systick();
  Nanos systick_period() const;

  Machine& m_;
  std::uint32_t systick_ctrl_ = 0;
  std::uint32_t systick_load_ = 0;
  Nanos systick_origin_ = 0;  // time the current countdown started from LOAD
  std::uint64_t systick_generation_ = 0;
  bool countflag_ = false;
  std::uint32_t vtor_ = 0;  // the vector table's offset (VTOR)
};

}  // namespace sim

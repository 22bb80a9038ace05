// The pin connect block at 0x4002C000 (LPC_PINCON): pin function selection and pin modes,
// kept as the firmware writes them so that other models and tests can ask a pin's function.
#pragma once

#include <array>
#include <cstdint>

#include "sim/core/machine.h"

namespace sim {

class PinConnect final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x4002C000;
  static constexpr std::uint32_t kSize = 0x4000;

  explicit PinConnect(Machine& m) : m_(m) {}
  std::string_view name() const override { return "PINCON"; }
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

  // The two-bit function of pin `port`.`pin` (0 is GPIO).
  unsigned function(int port, int pin) const;
  std::uint32_t pinsel(int n) const { return pinsel_.at(static_cast<std::size_t>(n)); }
  // Called after every PINSEL write (the GPIO model re-evaluates which pins it drives).
  void set_observer(void (*on_pinsel)(void*), void* context) {
    on_pinsel_ = on_pinsel;
    observer_ = context;
  }

 private:
  Machine& m_;
  std::array<std::uint32_t, 11> pinsel_{};   // PINSEL0..PINSEL10
  std::array<std::uint32_t, 10> pinmode_{};  // PINMODE0..PINMODE9
  std::array<std::uint32_t, 5> open_drain_{};
  void (*on_pinsel_)(void*) = nullptr;
  void* observer_ = nullptr;
};

}  // namespace sim

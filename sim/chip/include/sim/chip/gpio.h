// The fast GPIO ports at 0x2009C000 (LPC_GPIO0..4): direction, mask, pin value, set and
// clear. A pin driven as an output reports each level change to its listeners and to the
// trace; an input reads the level the outside world puts on it (high when nothing does).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/core/machine.h"
#include "sim/chip/pin_connect.h"
#include "sim/chip/serial_device.h"

namespace sim {

class Gpio final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x2009C000;
  static constexpr std::uint32_t kSize = 0xA0;
  static constexpr int kPorts = 5;

  explicit Gpio(Machine& m);
  std::string_view name() const override { return "GPIO"; }
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

  void add_listener(int port, int pin, PinListener& listener);
  // The level an outside device drives on an input pin.
  void set_input(int port, int pin, bool high);
  // The pin's level as the outside world sees it.
  bool level(int port, int pin) const;
  std::uint32_t direction(int port) const { return dir_.at(static_cast<std::size_t>(port)); }
  // The pin connect block: a pin given another function in PINSEL is not driven by GPIO
  // (its level is what the outside drives). Without one every pin is GPIO.
  void set_pins(PinConnect& pins);

 private:
  struct Listener {
    int port;
    int pin;
    PinListener* listener;
  };
  std::uint32_t pins(int port) const;
  std::uint32_t gpio_pins(int port) const;
  void drive(int port, std::uint32_t new_latch, std::uint32_t new_dir);
  void report_changes(int port);
  static void on_pinsel(void* self);
  const PinConnect* pinsel_ = nullptr;
  std::array<std::uint32_t, kPorts> reported_{};

  Machine& m_;
  std::array<std::uint32_t, kPorts> dir_{}, mask_{}, latch_{}, input_{};
  std::vector<Listener> listeners_;
};

}  // namespace sim

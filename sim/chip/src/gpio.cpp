/*
 * Models GPIO ports on per-port latch, direction, mask and outside-input words. A pin's level is
 * worked out on demand by pins(), while reported_ keeps the levels last accounted for, so that
 * report_changes() finds edges by comparing the two. Register writes that can move a pin go
 * through drive(), and a pin-select change arrives through on_pinsel(); both end in
 * report_changes(), which traces each edge and calls the matching listeners.
 */
#include "sim/chip/gpio.h"

#include <cstdio>

namespace sim {
namespace {
constexpr std::uint32_t kDir = 0x00, kMask = 0x10, kPin = 0x14, kSet = 0x18, kClr = 0x1C;
}

Gpio::Gpio(Machine& m) : m_(m) {
  // Undriven pins start high, and reported_ starts equal to them, so the first comparison shows no
  // edges.
  input_.fill(0xFFFFFFFF);
  reported_.fill(0xFFFFFFFF);
}

void Gpio::set_pins(PinConnect& pins) {
  pinsel_ = &pins;
  // The observer keeps a raw pointer to this object, which must stay at its address while
  // pin-select writes can happen.
  pins.set_observer(&Gpio::on_pinsel, this);
}

void Gpio::on_pinsel(void* self) {
  auto& g = *static_cast<Gpio*>(self);
  // The callback does not say which port changed, so each one is compared.
  for (int port = 0; port < kPorts; ++port) g.report_changes(port);
}

std::uint32_t Gpio::gpio_pins(int port) const {
  // With no pin-select block attached, every pin counts as GPIO.
  if (pinsel_ == nullptr) return 0xFFFFFFFF;
  std::uint32_t mask = 0;
  for (int pin = 0; pin < 32; ++pin)
    if (pinsel_->function(port, pin) == 0) mask |= 1u << pin;
  return mask;
}

void Gpio::add_listener(int port, int pin, PinListener& listener) { listeners_.push_back({port, pin, &listener}); }

std::uint32_t Gpio::pins(int port) const {
  const auto p = static_cast<std::size_t>(port);
  // An output bit takes effect only while the pin is switched to GPIO; otherwise the outside input
  // shows through.
  const std::uint32_t driven = dir_[p] & gpio_pins(port);
  return (latch_[p] & driven) | (input_[p] & ~driven);
}

bool Gpio::level(int port, int pin) const { return ((pins(port) >> pin) & 1) != 0; }

void Gpio::set_input(int port, int pin, bool high) {
  const auto p = static_cast<std::size_t>(port);
  const std::uint32_t bit = 1u << pin;
  input_[p] = high ? (input_[p] | bit) : (input_[p] & ~bit);
  reported_[p] = pins(port);  // an outside level is not an edge the chip drives
}

void Gpio::drive(int port, std::uint32_t new_latch, std::uint32_t new_dir) {
  const auto p = static_cast<std::size_t>(port);
  latch_[p] = new_latch;
  dir_[p] = new_dir;
  report_changes(port);
}

void Gpio::report_changes(int port) {
  const auto p = static_cast<std::size_t>(port);
  const std::uint32_t now = pins(port);
  const std::uint32_t changed = reported_[p] ^ now;
  // Updated before the listeners run, so one that drives a pin and re-enters here compares against
  // these levels, not the old ones.
  reported_[p] = now;
  for (int pin = 0; pin < 32; ++pin) {
    if (((changed >> pin) & 1) == 0) continue;
    const bool high = level(port, pin);
    if (m_.tracing()) {
      char fields[64];
      std::snprintf(fields, sizeof fields, "\"port\":%d,\"pin\":%d,\"level\":%d", port, pin, high ? 1 : 0);
      m_.trace("gpio", fields);
    }
    for (const Listener& l : listeners_)
      if (l.port == port && l.pin == pin) l.listener->on_pin_level(port, pin, high);
  }
}

std::uint32_t Gpio::read(std::uint32_t offset, unsigned width) {
  if (width != 4) m_.unmodelled_register("GPIO", "access narrower than a word", kBase + offset);
  // Each port takes 0x20 bytes: offset 0x34 is port 1, register 0x14 (kPin).
  const int port = static_cast<int>(offset / 0x20);
  const auto p = static_cast<std::size_t>(port);
  switch (offset % 0x20) {
    case kDir: return dir_[p];
    case kMask: return mask_[p];
    case kPin: return pins(port) & ~mask_[p];
    case kSet: return latch_[p] & ~mask_[p];
    default: m_.unmodelled_register("GPIO", "read of an unmodelled register", kBase + offset);
  }
}

void Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  if (width != 4) m_.unmodelled_register("GPIO", "access narrower than a word", kBase + offset);
  const int port = static_cast<int>(offset / 0x20);
  const auto p = static_cast<std::size_t>(port);
  // A set mask bit shields its pin from kPin, kSet and kClr, but not from kDir. With mask 0xFF and
  // latch 0x12, writing 0x3456 to kPin leaves 0x3412.
  const std::uint32_t writable = ~mask_[p];
  switch (offset % 0x20) {
    case kDir: return drive(port, latch_[p], value);
    case kMask: mask_[p] = value; return;
    case kPin: return drive(port, (latch_[p] & ~writable) | (value & writable), dir_[p]);
    case kSet: return drive(port, latch_[p] | (value & writable), dir_[p]);
    case kClr: return drive(port, latch_[p] & ~(value & writable), dir_[p]);
    default: m_.unmodelled_register("GPIO", "write to an unmodelled register", kBase + offset);
  }
}

}  // namespace sim

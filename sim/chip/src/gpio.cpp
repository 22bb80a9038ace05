#include "sim/chip/gpio.h"

#include <cstdio>

namespace sim {
namespace {
constexpr std::uint32_t kDir = 0x00, kMask = 0x10, kPin = 0x14, kSet = 0x18, kClr = 0x1C;
}

Gpio::Gpio(Machine& m) : m_(m) { input_.fill(0xFFFFFFFF); }

void Gpio::add_listener(int port, int pin, PinListener& listener) { listeners_.push_back({port, pin, &listener}); }

std::uint32_t Gpio::pins(int port) const {
  const auto p = static_cast<std::size_t>(port);
  return (latch_[p] & dir_[p]) | (input_[p] & ~dir_[p]);
}

bool Gpio::level(int port, int pin) const { return ((pins(port) >> pin) & 1) != 0; }

void Gpio::set_input(int port, int pin, bool high) {
  const auto p = static_cast<std::size_t>(port);
  const std::uint32_t bit = 1u << pin;
  input_[p] = high ? (input_[p] | bit) : (input_[p] & ~bit);
}

void Gpio::drive(int port, std::uint32_t new_latch, std::uint32_t new_dir) {
  const auto p = static_cast<std::size_t>(port);
  const std::uint32_t before = pins(port);
  latch_[p] = new_latch;
  dir_[p] = new_dir;
  const std::uint32_t changed = before ^ pins(port);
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

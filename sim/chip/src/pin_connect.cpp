/*
 * Keeps the pin-select, pin-mode and open-drain registers as word arrays and tells which function
 * a pin is switched to. Only a pin-select write has an effect beyond storage: it notifies the
 * observer.
 */
#include "sim/chip/pin_connect.h"

namespace sim {
namespace {
// The ends are exclusive, giving 11 select, 10 mode and 5 open-drain words.
constexpr std::uint32_t kPinselEnd = 0x2C, kPinmode = 0x40, kPinmodeEnd = 0x68, kOdEnd = 0x7C;
}

std::uint32_t PinConnect::read(std::uint32_t offset, unsigned width) {
  if (width != 4 || (offset & 3) != 0) m_.unmodelled_register("PINCON", "access narrower than a word", kBase + offset);
  if (offset < kPinselEnd) return pinsel_[offset / 4];
  if (offset >= kPinmode && offset < kPinmodeEnd) return pinmode_[(offset - kPinmode) / 4];
  if (offset >= kPinmodeEnd && offset < kOdEnd) return open_drain_[(offset - kPinmodeEnd) / 4];
  m_.unmodelled_register("PINCON", "read of an unmodelled register", kBase + offset);
}

void PinConnect::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  if (width != 4 || (offset & 3) != 0) m_.unmodelled_register("PINCON", "access narrower than a word", kBase + offset);
  if (offset < kPinselEnd) {
    pinsel_[offset / 4] = value;
    // Called after the store, since the observer may read the new selection back through
    // function().
    if (on_pinsel_ != nullptr) on_pinsel_(observer_);
  } else if (offset >= kPinmode && offset < kPinmodeEnd) {
    pinmode_[(offset - kPinmode) / 4] = value;
  } else if (offset >= kPinmodeEnd && offset < kOdEnd) {
    open_drain_[(offset - kPinmodeEnd) / 4] = value;
  } else {
    m_.unmodelled_register("PINCON", "write to an unmodelled register", kBase + offset);
  }
}

unsigned PinConnect::function(int port, int pin) const {
  // Two registers per port, two bits per pin: port 0, pin 18 is register 1, bits 4 and 5.
  const auto reg = static_cast<std::size_t>(port * 2 + pin / 16);
  if (reg >= pinsel_.size()) return 0;
  return (pinsel_[reg] >> (2 * (pin % 16))) & 3;
}

}  // namespace sim

// Guard-time detection of "$$$".
#include "sim/wifly/dollar_guard.h"

namespace sim::wifly {

std::optional<Nanos> DollarGuard::on_byte(Nanos t, std::uint8_t byte) {
  const bool silent = !last_byte_ || t - *last_byte_ >= kGuardTime;
  last_byte_ = t;
  if (byte != '$') {
    dollars_ = 0;
    return std::nullopt;
  }
  if (dollars_ == 0) silent_before_ = silent;
  ++dollars_;
  if (dollars_ == 3 && silent_before_) return t + kGuardTime;
  return std::nullopt;
}

}  // namespace sim::wifly

// Guard-time detection of "$$$".
#include "sim/wifly/dollar_guard.h"

namespace sim::wifly {

// The count starts afresh at a '$' after the guard time of silence, and after any other
// byte or an attempt that failed (a fourth '$'); the three must follow each other within
// the guard time, or the later ones start a count of their own.
std::optional<Nanos> DollarGuard::on_byte(Nanos t, std::uint8_t byte) {
  const bool silent = !last_byte_ || t - *last_byte_ >= kGuardTime;
  last_byte_ = t;
  if (byte != '$') {
    dollars_ = 0;
    silent_before_ = false;
    return std::nullopt;
  }
  if (silent) {
    dollars_ = 0;
    silent_before_ = true;
  } else if (dollars_ == 0 || dollars_ >= 3) {
    dollars_ = 0;  // straight after another byte, or a fourth '$': this count cannot succeed
    silent_before_ = false;
  }
  ++dollars_;
  if (dollars_ == 3 && silent_before_) return t + kGuardTime;
  return std::nullopt;
}

}  // namespace sim::wifly

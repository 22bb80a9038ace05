// Recognises the module's command-mode sequence on its receive line: "$$$" sent alone,
// the three together (each within the guard time of the one before), with the guard time
// of silence before it. The silence after it is checked by the owner at the deadline this
// detector names.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/core/machine.h"

namespace sim::wifly {

class DollarGuard {
 public:
  static constexpr Nanos kGuardTime = 250'000'000;  // 250 ms

  // Feeds one received byte at time t. Returns the time at which the sequence counts,
  // when this byte is the third '$' of a "$$$" that had the guard time of silence before
  // it; the owner then calls completed() at that time.
  std::optional<Nanos> on_byte(Nanos t, std::uint8_t byte);
  // True when the "$$$" whose deadline this is has seen no byte after it.
  bool completed(Nanos deadline) const { return last_byte_ && *last_byte_ + kGuardTime == deadline && dollars_ == 3; }
  void reset() { *this = DollarGuard{}; }

 private:
  std::optional<Nanos> last_byte_;
  int dollars_ = 0;
  bool silent_before_ = false;
};

}  // namespace sim::wifly

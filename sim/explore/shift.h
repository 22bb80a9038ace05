// One run's shift, as the interrupt-point exploration applies it and prints it for a replay:
// at a virtual time of the scenario's run (the fork point), either the SysTick's phase moves
// by `delta` nanoseconds (its next wrap, and every one after, comes that much later or
// earlier), or the devices' bytes that reach an idle line start `delta` nanoseconds later.
// Written "tick@<fork ns>:<delta ns>" or "device@<fork ns>:<delta ns>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/core/machine.h"

namespace sim::explore {

enum class ShiftKind { Tick, Device };

struct Shift {
  ShiftKind kind = ShiftKind::Tick;
  Nanos fork = 0;          // when it is applied
  std::int64_t delta = 0;  // nanoseconds

  std::string text() const;
  // "tick@…" with the delta also in core cycles at 100 MHz, for a reader of the report.
  std::string description() const;
  bool operator==(const Shift&) const = default;
};

// Parses what text() writes; nullopt for anything else.
std::optional<Shift> parse_shift(std::string_view text);

}  // namespace sim::explore

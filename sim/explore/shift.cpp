/*
 * Turns a shift into the text used for a replay and back. parse_shift reads exactly the form
 * text() writes, so the two must change together; description() ends with that same text.
 */
#include "shift.h"

#include <charconv>
#include <cstdio>

namespace sim::explore {

std::string Shift::text() const {
  // The longest text is 48 characters: "device@", two numbers of up to 20 characters each and the
  // colon.
  char out[80];
  std::snprintf(out, sizeof out, "%s@%llu:%lld", kind == ShiftKind::Tick ? "tick" : "device",
                static_cast<unsigned long long>(fork), static_cast<long long>(delta));
  return out;
}

std::string Shift::description() const {
  char out[160];
  // One cycle at 100 MHz lasts 10 ns, and the division drops the remainder: 25 ns shows as +2
  // cycles, -25 ns as -2.
  std::snprintf(out, sizeof out, "%s %+lld ns (%+lld cycles at 100 MHz) from %.9f s [%s]",
                kind == ShiftKind::Tick ? "SysTick phase" : "device bytes", static_cast<long long>(delta),
                static_cast<long long>(delta / 10), static_cast<double>(fork) / 1e9, text().c_str());
  return out;
}

std::optional<Shift> parse_shift(std::string_view text) {
  Shift s;
  if (text.starts_with("tick@")) {
    s.kind = ShiftKind::Tick;
    text.remove_prefix(5);
  } else if (text.starts_with("device@")) {
    s.kind = ShiftKind::Device;
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view fork = text.substr(0, colon), delta = text.substr(colon + 1);
  auto [p1, e1] = std::from_chars(fork.data(), fork.data() + fork.size(), s.fork);
  auto [p2, e2] = std::from_chars(delta.data(), delta.data() + delta.size(), s.delta);
  // Both numbers must use up their whole text: "tick@1000:-250" passes, "tick@1000:-250x" does
  // not.
  if (e1 != std::errc{} || p1 != fork.data() + fork.size() || e2 != std::errc{} || p2 != delta.data() + delta.size() ||
      fork.empty() || delta.empty())
    return std::nullopt;
  if (s.kind == ShiftKind::Device && s.delta < 0) return std::nullopt;  // a device cannot answer before it is asked
  return s;
}

}  // namespace sim::explore

// The robot's cadence: medians of its last few cycles of each kind.
#include "robot_cadence.h"

#include <algorithm>

namespace rover::web {

// Learns how long a robot's cycles last and forecasts its next fetch from them. The requests feed
// it in arrival order: `fetched` closes one cycle and opens the next, `reported_rssi` notes the
// reading and whether a search begins, and `reported_status` ends a search. `forecast` turns the
// medians into times through `cycle_ms`, and `expected_fetches` and `overdue_margin_ms` build on
// it. The class takes no lock, so calls on one object must not overlap.
const char* to_string(RobotActivity activity) {
  switch (activity) {
    case RobotActivity::unknown: return "unknown";
    case RobotActivity::idle: return "idle";
    case RobotActivity::moving: return "moving";
    case RobotActivity::searching: return "searching";
  }
  return "unknown";
}

void RobotCadence::Samples::add(std::int64_t v) {
  // A ring: once full, the oldest sample is overwritten. Until then `next` equals `count`, so the
  // filled slots are the first `count`.
  values[next] = v;
  next = (next + 1) % values.size();
  count = std::min(count + 1, values.size());
}

std::optional<std::int64_t> RobotCadence::Samples::median() const {
  if (count == 0) return std::nullopt;
  // Sorts a copy, since sorting the ring itself would lose which sample is oldest.
  std::array<std::int64_t, samples_kept> sorted = values;
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count));
  // An even count takes the upper middle: 10, 20, 30, 40 gives index 2, so 30.
  return sorted[count / 2];
}

namespace {
bool valid_code(std::optional<int> code) { return code && *code >= 0 && *code <= 4; }
}  // namespace

void RobotCadence::fetched(std::int64_t at, std::optional<int> delivered) {
  // A code outside 0 to 4 counts as no command, because it would index past the five command
  // slots.
  if (!valid_code(delivered)) delivered.reset();
  if (last_fetch_at_ != 0 && !searching_ && !searched_this_cycle_ && at > last_fetch_at_) {
    // The cycle is filed under the code the previous fetch handed out, since that command's motion
    // filled it.
    Samples& cycles = last_fetch_code_ ? command_cycles_[static_cast<std::size_t>(*last_fetch_code_)] : idle_cycles_;
    cycles.add(at - last_fetch_at_);
    if (last_rssi_at_ != 0 && at >= last_rssi_at_) rssi_to_fetch_.add(at - last_rssi_at_);
  }
  last_fetch_at_ = at;
  last_fetch_code_ = delivered;
  last_rssi_at_ = 0;
  searching_ = false;
  searched_this_cycle_ = false;
}

void RobotCadence::reported_status(std::int64_t) {
  // A status report ends a search the firmware abandoned (it started over).
  searching_ = false;
}

void RobotCadence::reported_rssi(std::int64_t at, bool starts_search) {
  // Looks at the old `searching_` before it is overwritten: the reading that ends a search still
  // spoils this cycle's length.
  if (searching_) searched_this_cycle_ = true;
  searching_ = starts_search;
  if (starts_search) searched_this_cycle_ = true;
  last_rssi_at_ = at;
}

// `code` must be empty or 0 to 4. `*measured` is only ever set to true, so the caller starts it at
// false.
std::int64_t RobotCadence::cycle_ms(std::optional<int> code, bool* measured) const {
  const Samples& cycles = code ? command_cycles_[static_cast<std::size_t>(*code)] : idle_cycles_;
  if (auto m = cycles.median()) {
    *measured = true;
    return *m;
  }
  // A command's cycle not yet seen: the idle cycle as measured, lengthened as the firmware's
  // timing lengthens it.
  if (code) {
    if (auto idle = idle_cycles_.median()) {
      *measured = true;
      // Multiplies first to keep precision: an idle median of 20000 and code 1 give 20000 * 40200
      // / 25200 = 31904.
      return *idle * timing_.command_cycle_ms[static_cast<std::size_t>(*code)] / timing_.idle_cycle_ms;
    }
    return timing_.command_cycle_ms[static_cast<std::size_t>(*code)];
  }
  return timing_.idle_cycle_ms;
}

CadenceForecast RobotCadence::forecast() const {
  CadenceForecast f;
  if (searching_) {
    f.activity = RobotActivity::searching;
    return f;
  }
  if (last_fetch_at_ == 0 && last_rssi_at_ == 0) return f;
  f.activity = last_fetch_code_ ? RobotActivity::moving : RobotActivity::idle;
  bool measured = false;
  f.interval_ms = cycle_ms(last_fetch_code_, &measured);
  if (last_rssi_at_ != 0) {
    // The cycle's last report is in: the fetch follows it by the usual gap.
    std::int64_t gap = timing_.rssi_report_to_fetch_ms;
    if (auto m = rssi_to_fetch_.median()) {
      gap = *m;
      measured = true;
    } else if (auto idle = idle_cycles_.median()) {
      gap = timing_.rssi_report_to_fetch_ms * *idle / timing_.idle_cycle_ms;  // as fast as its cycles
    }
    f.next_fetch_at = last_rssi_at_ + gap;
    // A gap shorter than usual must not place the forecast before a fetch already seen.
    if (last_fetch_at_ != 0) f.next_fetch_at = std::max(f.next_fetch_at, last_fetch_at_);
  } else {
    f.next_fetch_at = last_fetch_at_ + f.interval_ms;
  }
  f.measured = measured;
  // With a next fetch at 100000 and an interval of 25200, late is 112600 and offline 150400.
  f.late_at = f.next_fetch_at + static_cast<std::int64_t>(static_cast<double>(f.interval_ms) * late_after_cycles);
  f.offline_at = f.next_fetch_at + static_cast<std::int64_t>(static_cast<double>(f.interval_ms) * offline_after_cycles);
  return f;
}

std::vector<std::int64_t> RobotCadence::expected_fetches(const std::vector<int>& queued_codes) const {
  std::vector<std::int64_t> at(queued_codes.size(), 0);
  const CadenceForecast f = forecast();
  if (f.next_fetch_at == 0) return at;
  std::int64_t t = f.next_fetch_at;
  for (std::size_t i = 0; i < queued_codes.size(); ++i) {
    // Each command waits for the cycles of those before it: with a next fetch at 100000 and
    // unmeasured codes 0 and 1, the times are 100000 and 138200.
    at[i] = t;
    bool measured = false;
    std::optional<int> code = queued_codes[i];
    if (!valid_code(code)) code.reset();
    t += cycle_ms(code, &measured);
  }
  return at;
}

std::int64_t RobotCadence::overdue_margin_ms() const {
  const CadenceForecast f = forecast();
  // During a search the forecast has no interval, so the idle cycle stands in: 25200 gives a
  // margin of 6300.
  const std::int64_t interval = f.interval_ms != 0 ? f.interval_ms : timing_.idle_cycle_ms;
  return std::max<std::int64_t>(1'000, interval / 4);
}

}  // namespace rover::web

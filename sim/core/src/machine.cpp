// The machine's core loop. spin() is the hot path: it must cost little more than a heap
// peek when no event falls due.
#include "sim/core/machine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "sim/core/exit_status.h"
#include "sim/core/stop_request.h"

namespace sim {
namespace {

// The "irq" record's fields of each exception, made once: interrupts are most of a trace.
std::string_view irq_fields(int exception) {
  // Built on the first call and kept for the life of the process, so the returned views stay
  // valid. Twelve bytes hold the four characters before the number, up to seven digits and the
  // closing null.
  static const auto table = [] {
    std::array<std::array<char, 12>, kExceptionCount> t{};
    for (int e = 0; e < kExceptionCount; ++e) {
      auto& text = t[static_cast<std::size_t>(e)];
      std::snprintf(text.data(), text.size(), "\"n\":%d", e);
    }
    return t;
  }();
  return table[static_cast<std::size_t>(exception)].data();
}

std::int64_t wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Machine::Machine() {
  events_.reserve(256);
  // System exceptions are always enabled; IRQs start disabled, all priorities 0.
  for (int e = 1; e < kFirstIrqException; ++e) enabled_ |= std::uint64_t{1} << e;
}

Machine::~Machine() = default;

// A time already past is moved up to now: at now_ = 500, a request for 300 is queued for 500. The
// sequence number records the order of scheduling.
void Machine::schedule_at(Nanos t, EventFn fn, void* context, std::uint64_t arg) {
  if (t < now_) t = now_;
  push_event(Event{t, next_seq_++, fn, context, arg});
  if (t < horizon_) horizon_ = t;
}

void Machine::push_event(const Event& e) {
  events_.push_back(e);
  // std::push_heap puts the greatest element first, so comparing with later() keeps the earliest
  // event at the front. pop_due must use the same comparison or the heap breaks.
  std::push_heap(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return later(a, b); });
}

// Takes the earlier of the heap's front and the periodic event, which is held outside the heap. An
// event due exactly at t counts; on false, nothing is removed and out is untouched. A periodic
// event is disarmed as it is taken, so it must be armed again to recur.
bool Machine::pop_due(Nanos t, Event& out) {
  if (periodic_armed_ && (events_.empty() || later(events_.front(), periodic_))) {
    if (periodic_.t > t) return false;
    out = periodic_;
    periodic_armed_ = false;
  } else {
    if (events_.empty() || events_.front().t > t) return false;
    std::pop_heap(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return later(a, b); });
    out = events_.back();
    events_.pop_back();
  }
  ++events_run_;
  update_horizon();
  return true;
}

// Spends a duration, not a wait until a fixed time: time used by events and handlers comes on top.
// From 1000 with 500 to go, an event at 1200 leaves 300; if its handler uses 100, the spin ends at
// 1600, not 1500.
void Machine::spin_nanos(Nanos remaining) {
  take_pending();
  for (;;) {
    const Nanos target = now_ + remaining;
    Event e;
    if (!pop_due(target, e)) {
      advance_to(target);
      return;
    }
    remaining = target - e.t;
    advance_to(e.t);
    e.fn(e.context, e.arg);
    // A switch away may happen here; the loop then resumes with the passes it had left.
    take_pending();
  }
}

void Machine::poll() {
  // An interrupt that is already allowed comes first: it may be what the loop waits for.
  if (pending_ != 0 && dispatch_pending()) return;
  const Event* first = first_event();
  const Nanos next = first != nullptr ? first->t : now_ + 1'000'000;
  // A spin of zero still runs an event that is due now, because pop_due includes the target time.
  // With no event queued, the poll moves time on by 1 ms.
  spin_nanos(next > now_ ? next - now_ : 0);
}

// Here t is absolute, so time spent in callbacks counts towards it, and events they add up to t
// run too. If they carry the clock past t, the last advance leaves it there.
void Machine::run_until(Nanos t) {
  for (Event e; pop_due(t, e);) {
    advance_to(e.t);
    e.fn(e.context, e.arg);
    take_pending();
  }
  advance_to(t);
}

// The clock never goes back. Callers advance before they run an event's function, so an event that
// reaches the end of the run never executes: end_run() does not return.
void Machine::advance_to(Nanos t) {
  if (t >= end_at_) {
    now_ = std::max(now_, end_time_);
    end_run();
  }
  if (t > now_) {
    // The sleep comes before the clock moves, so virtual time does not show t until the wall clock
    // has caught up.
    if (speed_ > 0) pace(t);
    now_ = t;
  }
}

// Both origins restart here so that a new factor applies only to time from now on; otherwise the
// time already run would be rescaled as well. A factor of zero or less turns pacing off.
void Machine::set_speed(double factor) {
  speed_ = factor;
  pace_wall_origin_ns_ = wall_now_ns();
  pace_virtual_origin_ = now_;
  horizon_limit_ = speed_ > 0 ? 0 : end_at_;
  update_horizon();
}

void Machine::pace(Nanos t) {
  // Once a stop is asked for, the run goes on unpaced to the check that ends it.
  if (stop_requested()) return;
  // In doubles: a slow pacing puts the wall time due far beyond what the virtual time
  // covers, and the sleep is cut to fit.
  const double due = static_cast<double>(pace_wall_origin_ns_) +
                     static_cast<double>(t - pace_virtual_origin_) / speed_;
  // At speed 0.5, a point 10 ms of virtual time after the origin is due 20 ms of wall time after
  // it.
  const double ahead = due - static_cast<double>(wall_now_ns());
  // Sleep only when far enough ahead that the sleep is worth its cost.
  constexpr double kLongestSleepNs = 24 * 3600e9;
  // A lead under 2 ms is not lost: it is measured from the fixed origin, so it grows over later
  // calls until one sleeps it off. The cap also keeps the double within the range of the integer
  // cast.
  if (ahead > 2e6) sleep_unless_stopped(std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ahead, kLongestSleepNs))));
}

void Machine::end_run() {
  // The callback runs before the flush so that what it prints through stdio still gets out; _Exit
  // does not promise to flush.
  if (on_end_) on_end_();
  std::fflush(nullptr);
  // Power off: no destructors or exit handlers, which would run on whichever task stack the
  // end fell on, and a leak check would only see objects held by stacks it cannot scan.
  std::_Exit(0);
}

void Machine::map(std::uint32_t base, std::uint32_t size, Peripheral& peripheral) {
  regions_.push_back(Region{base, size, &peripheral});
  // Adding a region may move the others in memory, so the cached pointer must not outlive it. The
  // peripheral is held by pointer and has to stay alive while mapped.
  last_region_ = nullptr;
}

// One unsigned comparison checks both bounds. With base 0x40000000, address 0x3FFFFFFC gives the
// offset 0xFFFFFFFC, which is beyond any size a region there would have.
Machine::Region* Machine::find_region(std::uint32_t address) {
  if (last_region_ != nullptr && address - last_region_->base < last_region_->size) return last_region_;
  for (auto& r : regions_) {
    if (address - r.base < r.size) {
      last_region_ = &r;
      return &r;
    }
  }
  return nullptr;
}

std::uint32_t Machine::bus_read(std::uint32_t address, unsigned width) {
  Region* r = find_region(address);
  if (r == nullptr) unmodelled("bus", "read of an unmapped address", address);
  ++bus_accesses_;
  const std::uint32_t value = r->peripheral->read(address - r->base, width);
  // The access may have raised an interrupt. Its handler can run here, but the value was fetched
  // before it and is returned unchanged.
  take_pending();
  return value;
}

void Machine::bus_write(std::uint32_t address, std::uint32_t value, unsigned width) {
  Region* r = find_region(address);
  if (r == nullptr) unmodelled("bus", "write to an unmapped address", address);
  ++bus_accesses_;
  r->peripheral->write(address - r->base, value, width);
  take_pending();
}

void Machine::set_handler(int exception, ExceptionHandler handler) { handlers_.at(static_cast<std::size_t>(exception)) = handler; }

// Disabling leaves a pending bit in place, so an interrupt that arrived meanwhile can be taken as
// soon as it is enabled again.
void Machine::set_irq_enabled(int irq, bool enabled) {
  const auto bit = std::uint64_t{1} << (kFirstIrqException + irq);
  enabled_ = enabled ? (enabled_ | bit) : (enabled_ & ~bit);
  if (enabled) take_pending();
}

bool Machine::irq_enabled(int irq) const { return (enabled_ >> (kFirstIrqException + irq)) & 1; }

// A line that is still asserted makes the exception pending again at once. While its handler is
// active, that waits for sample_line_on_return().
void Machine::clear_pending(int exception) {
  const auto bit = std::uint64_t{1} << exception;
  pending_ &= ~bit;
  if ((lines_ & bit) != 0 && (active_mask_ & bit) == 0) pending_ |= bit;
}

// Only a rising line sets the pending bit, and dropping the line does not withdraw it. A rise
// during the handler is just recorded in lines_, and the sample on return picks it up if the line
// is still high.
void Machine::set_irq_line(int irq, bool asserted) {
  const auto bit = std::uint64_t{1} << (kFirstIrqException + irq);
  if (!asserted) {
    lines_ &= ~bit;
    return;
  }
  const bool rose = (lines_ & bit) == 0;
  lines_ |= bit;
  if (rose && (active_mask_ & bit) == 0 && (pending_ & bit) == 0) {
    pending_ |= bit;
    take_pending();  // may run the handler now
  }
}

void Machine::sample_line_on_return(int exception) {
  const auto bit = std::uint64_t{1} << exception;
  active_mask_ &= ~bit;
  if ((lines_ & bit) != 0) pending_ |= bit;
}

// Counts entries made with the line asserted while virtual time stands still. A different such
// exception or a moved clock restarts the count; reaching kStormEntries ends the process with
// status 4.
void Machine::count_entry(int exception) {
  if ((lines_ >> exception & 1) == 0) return;
  if (exception != storm_exception_ || now_ != storm_at_) {
    storm_exception_ = exception;
    storm_at_ = now_;
    storm_entries_ = 0;
  }
  if (++storm_entries_ < kStormEntries) return;
  std::fprintf(stderr,
               "rover-sim: hang: interrupt %d entered %u times at t=%llu ns: its handler returns with the "
               "line still asserted (an interrupt storm; on the chip every task starves)\n",
               exception - kFirstIrqException, storm_entries_, static_cast<unsigned long long>(now_));
  std::fflush(nullptr);
  std::_Exit(4);
}

bool Machine::is_pending(int exception) const { return (pending_ >> exception) & 1; }

void Machine::set_priority(int exception, std::uint8_t priority) {
  // Only the upper five bits are kept: 0x2F is stored as 0x28.
  priority_.at(static_cast<std::size_t>(exception)) = priority & 0xF8;
}

std::uint8_t Machine::priority(int exception) const { return priority_.at(static_cast<std::size_t>(exception)); }

// Lower numbers are more urgent. With a handler at 0x40 active, a BASEPRI of 0x20 gives 0x20,
// PRIMASK lowers that to 0 and FAULTMASK to -1. A BASEPRI of 0 masks nothing.
int Machine::execution_priority() const {
  int p = active_.empty() ? kThreadPriority : active_.back().priority;
  if (basepri_ != 0) p = std::min<int>(p, basepri_);
  if (primask_) p = std::min(p, 0);
  if (faultmask_) p = std::min(p, -1);
  return p;
}

int Machine::best_pending() const {
  int best = -1;
  int best_priority = kThreadPriority;
  // Each step clears the lowest set bit, so exceptions are visited in ascending number.
  for (std::uint64_t m = pending_ & enabled_; m != 0; m &= m - 1) {
    const int e = __builtin_ctzll(m);
    const int p = effective_priority(e);
    if (p < best_priority) {  // ties go to the lower exception number, found first
      best = e;
      best_priority = p;
    }
  }
  return best;
}

// Handlers can get back in here through spins and bus accesses, which is how nesting works.
// Pending bits and masks are read afresh on each pass because a handler may change them.
bool Machine::dispatch_pending() {
  ++dispatch_depth_;
  bool took = false;
  for (;;) {
    // PRIMASK masks every configurable-priority exception.
    const std::uint64_t ready = pending_ & enabled_;
    if (ready == 0 || primask_) break;
    // Mostly one is pending (the tick): no search for the best.
    const int e = (ready & (ready - 1)) == 0 ? __builtin_ctzll(ready) : best_pending();
    const int p = effective_priority(e);
    // Equal priority does not preempt: the exception stays pending until the active handler
    // returns and the outer loop looks again.
    if (p >= execution_priority()) break;
    // Cleared before the handler runs; clearing it afterwards would also wipe a request made
    // meanwhile.
    pending_ &= ~(std::uint64_t{1} << e);
    active_mask_ |= std::uint64_t{1} << e;
    push_active(Active{e, p});
    const ExceptionHandler handler = handlers_[static_cast<std::size_t>(e)];
    if (handler == nullptr) unmodelled("nvic", "exception without a handler", static_cast<std::uint32_t>(e));
    if (trace_ != nullptr) trace_->record(now_, "irq", irq_fields(e));
    count_entry(e);
    handler();
    active_.pop_back();
    sample_line_on_return(e);
    took = true;
  }
  --dispatch_depth_;
  // Back in thread mode from the outermost dispatch: the chip's exception return.
  if (took && dispatch_depth_ == 0 && active_.empty() && thread_return_hook_ != nullptr) thread_return_hook_();
  return took;
}

int Machine::exception_to_take() const {
  const int e = best_pending();
  if (e < 0 || primask_) return -1;
  return effective_priority(e) < execution_priority() ? e : -1;
}

// Does the bookkeeping of an entry without calling the handler. Each activation needs a matching
// deactivate_exception(), innermost first, or the run stops there.
void Machine::activate_exception(int exception) {
  pending_ &= ~(std::uint64_t{1} << exception);
  active_mask_ |= std::uint64_t{1} << exception;
  const int p = exception == kExceptionNmi         ? kNmiPriority
                : exception == kExceptionHardFault ? kHardFaultPriority
                                                   : effective_priority(exception);
  push_active(Active{exception, p});
  if (trace_ != nullptr) trace_->record(now_, "irq", irq_fields(exception));
}

void Machine::deactivate_exception(int exception) {
  if (active_.empty() || active_.back().exception != exception)
    unmodelled("nvic", "return from an exception that is not the innermost active one",
               static_cast<std::uint32_t>(exception));
  active_.pop_back();
  sample_line_on_return(exception);
}

// Handlers and line levels are left as they are.
void Machine::reset_exceptions() {
  pending_ = 0;
  active_mask_ = 0;
  enabled_ = 0;
  for (int e = 1; e < kFirstIrqException; ++e) enabled_ |= std::uint64_t{1} << e;
  priority_.fill(0);
  active_.clear();
  basepri_ = 0;
  primask_ = false;
  faultmask_ = false;
  group_mask_ = 0xF8;
}

// With nothing scheduled and no end time, the result is the largest Nanos value. An end time of 0
// means none is set.
Nanos Machine::next_due() const {
  const Event* first = first_event();
  Nanos h = first == nullptr ? ~Nanos{0} : first->t;
  if (end_time_ != 0 && end_time_ < h) h = end_time_;
  return h;
}

void Machine::unmodelled(std::string_view peripheral, std::string_view what, std::uint32_t value) {
  stop_unmodelled(peripheral, what, "value", value);
}

void Machine::unmodelled_register(std::string_view peripheral, std::string_view what, std::uint32_t address) {
  stop_unmodelled(peripheral, what, "address", address);
}

// Does not return, so callers may go on as if their check had passed. The precision arguments are
// needed because a string_view need not end in a null.
void Machine::stop_unmodelled(std::string_view peripheral, std::string_view what, const char* label,
                              std::uint32_t number) {
  const std::string place = unmodelled_place_ ? ", at " + unmodelled_place_() + "," : "";
  std::fprintf(stderr, "rover-sim: unmodelled behaviour: %.*s: %.*s (%s 0x%08X)%s at t=%llu ns\n",
               static_cast<int>(peripheral.size()), peripheral.data(), static_cast<int>(what.size()), what.data(),
               label, number, place.c_str(), static_cast<unsigned long long>(now_));
  std::fflush(nullptr);
  std::_Exit(kExitUnmodelled);
}

Machine* detail::current_machine = nullptr;

Machine& detail::process_machine() {
  static Machine process_machine;
  current_machine = &process_machine;
  return process_machine;
}

// Scopes may nest but must end in reverse order, since each one restores the machine it replaced.
MachineScope::MachineScope() : machine_(std::make_unique<Machine>()), previous_(detail::current_machine) {
  detail::current_machine = machine_.get();
}

MachineScope::~MachineScope() { detail::current_machine = previous_; }

}  // namespace sim

// The host machine: virtual time, the event queue, the bus that reaches the peripheral
// models, and the Cortex-M3 exception model (NVIC, BASEPRI, PRIMASK, SysTick, PendSV).
// All CPU time passes through spin(); every other piece of code takes no virtual time.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Nanos = std::uint64_t;

inline constexpr std::uint32_t kCoreClockHz = 100'000'000;
// The firmware's delay loops count this many passes for one millisecond of the 100 MHz core.
inline constexpr std::uint64_t kSpinPassesPerMs = 7140;

// Exception numbers as on the Cortex-M3: 1..15 system exceptions, 16 + n for IRQ n.
inline constexpr int kExceptionSVCall = 11;
inline constexpr int kExceptionPendSV = 14;
inline constexpr int kExceptionSysTick = 15;
inline constexpr int kFirstIrqException = 16;
inline constexpr int kIrqCount = 35;  // LPC17xx interrupts 0..34
inline constexpr int kExceptionCount = kFirstIrqException + kIrqCount;
inline constexpr int kThreadPriority = 256;  // execution priority of thread mode, below every exception

using ExceptionHandler = void (*)();

// An instruction-level CPU that takes exceptions itself (stacking, EXC_RETURN): while one
// is attached, the machine does not call host handlers but tells the core that an
// exception is pending, and the core enters it at its next instruction boundary.
class InstructionCore {
 public:
  virtual ~InstructionCore() = default;
  virtual void exceptions_pending() = 0;
};

// Fixed priorities of NMI and HardFault, above every configurable one.
inline constexpr int kExceptionNmi = 2;
inline constexpr int kExceptionHardFault = 3;
inline constexpr int kNmiPriority = -2;
inline constexpr int kHardFaultPriority = -1;

// A register block at a fixed base address. Width is 1, 2 or 4 bytes.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual std::string_view name() const = 0;
  virtual std::uint32_t read(std::uint32_t offset, unsigned width) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned width) = 0;
};

// Receives every trace record: t in virtual nanoseconds, ev the event's kind, fields a
// JSON object body without braces (for example "\"port\":0,\"dir\":\"tx\",\"byte\":65").
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void record(Nanos t, std::string_view ev, std::string_view fields) = 0;
};

// Hears every register access the host device header makes (the host build's firmware).
class HostBusObserver {
 public:
  virtual ~HostBusObserver() = default;
  virtual void host_access(bool write, std::uint32_t address, unsigned width, std::uint32_t value) = 0;
};

// Event callbacks carry no allocation: a plain function with a context and one argument.
using EventFn = void (*)(void* context, std::uint64_t arg);

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // --- time and events -------------------------------------------------------------
  Nanos now() const { return now_; }
  // Events at the same time run in the order they were scheduled.
  void schedule_at(Nanos t, EventFn fn, void* context, std::uint64_t arg = 0);
  void schedule_in(Nanos delay, EventFn fn, void* context, std::uint64_t arg = 0) {
    schedule_at(now_ + delay, fn, context, arg);
  }
  // As schedule_at, for an event that re-arms itself each period (the SysTick): the latest
  // one waits in a slot beside the queue, so the tick costs no heap operation. The order of
  // events is the same as with schedule_at.
  void schedule_periodic_at(Nanos t, EventFn fn, void* context, std::uint64_t arg = 0) {
    if (t < now_) t = now_;
    // A second one while the slot is taken: the one already there waits in the queue.
    if (periodic_armed_) push_event(periodic_);
    periodic_ = Event{t, next_seq_++, fn, context, arg};
    periodic_armed_ = true;
    if (t < horizon_) horizon_ = t;
  }
  // Spends CPU time: advances the clock by `passes` delay-loop passes, delivering every
  // event that falls due and taking every interrupt that becomes allowed on the way. A
  // task preempted inside a spin resumes it with the passes it had left.
  void spin(std::uint64_t passes) {
    // Passes to nanoseconds exactly, carrying the remainder so that long runs do not drift.
    const std::uint64_t scaled = passes * 1'000'000 + spin_remainder_;
    const Nanos remaining = scaled / kSpinPassesPerMs;
    spin_remainder_ = scaled % kSpinPassesPerMs;
    // Short spins are common (the clock set-up's polls spin one pass at a time): when
    // nothing is pending and no event, end or pacing falls due, the clock just moves.
    if (pending_ == 0 && now_ + remaining < horizon_) {
      now_ += remaining;
      return;
    }
    spin_nanos(remaining);
  }
  // One pass of a loop that polls a flag set by an interrupt. Only an event can change
  // what the loop reads, so the clock goes straight to the first event that falls due
  // (or to the end) and runs it, taking what it makes pending; with no event at all, one
  // millisecond passes, so that a hang still reaches the end of the run.
  void poll();
  // Runs events up to `t` without a CPU (for tests that drive devices directly).
  void run_until(Nanos t);
  // How many events have run since power-on (for the simulator's own benchmark).
  std::uint64_t events_run() const { return events_run_; }

  // The run ends when virtual time reaches the end time: on_end is called (it should not
  // return; the default flushes the trace and exits the process with status 0).
  void set_end_time(Nanos t) {
    end_time_ = t;
    end_at_ = t != 0 ? t : ~Nanos{0};
    horizon_limit_ = speed_ > 0 ? 0 : end_at_;
    update_horizon();
  }
  Nanos end_time() const { return end_time_; }
  void set_on_end(std::function<void()> on_end) { on_end_ = std::move(on_end); }
  const std::function<void()>& on_end() const { return on_end_; }

  // Pacing: 0 runs as fast as possible; a factor F keeps virtual time at most F times
  // ahead of the wall clock. Only pacing differs between the two; the trace does not.
  void set_speed(double factor);
  double speed() const { return speed_; }

  // --- bus -------------------------------------------------------------------------
  void map(std::uint32_t base, std::uint32_t size, Peripheral& peripheral);
  std::uint32_t bus_read(std::uint32_t address, unsigned width);
  void bus_write(std::uint32_t address, std::uint32_t value, unsigned width);
  // Peripheral accesses since power-on, counted as each begins (the PLL feed must be two
  // consecutive ones).
  std::uint64_t bus_accesses() const { return bus_accesses_; }
  // The host device header's accesses go to this observer too (none: nullptr).
  void set_host_bus_observer(HostBusObserver* observer) { host_bus_observer_ = observer; }
  HostBusObserver* host_bus_observer() const { return host_bus_observer_; }
  // The name of the host kernel's task on the CPU, as its port switches them (nullptr
  // before the scheduler runs).
  void set_host_task(const char* name) { host_task_ = name; }
  const char* host_task() const { return host_task_; }

  // --- exception model -------------------------------------------------------------
  void set_handler(int exception, ExceptionHandler handler);
  void set_irq_enabled(int irq, bool enabled);
  bool irq_enabled(int irq) const;
  void set_pending(int exception) {
    pending_ |= std::uint64_t{1} << exception;
    take_pending();
  }
  // ICPR: a line still asserted, of an interrupt not active, pends again at once.
  void clear_pending(int exception);
  bool is_pending(int exception) const;
  // A peripheral's interrupt line as a level (NVIC, level-sensitive): while it is high and
  // the interrupt not active, the interrupt is pending; on return from its handler the
  // line is sampled again and pends it once more if still high. A line that falls leaves
  // a pending interrupt pending (its handler then finds no cause).
  void set_irq_line(int irq, bool asserted);
  bool irq_line(int irq) const { return (lines_ >> (kFirstIrqException + irq)) & 1; }
  // Host handlers take no virtual time, so a handler that leaves its line asserted would
  // be entered again for ever with the clock standing still (on the chip: every task
  // starves). After this many entries of one line at one instant the run stops, naming it.
  static constexpr std::uint32_t kStormEntries = 100'000;
  // Raw 8-bit priority register value; only the top 5 bits are implemented.
  void set_priority(int exception, std::uint8_t priority);
  std::uint8_t priority(int exception) const;
  // Inline, as the kernel's critical sections set it twice a tick.
  void set_basepri(std::uint8_t value) {
    basepri_ = value & 0xF8;
    take_pending();
  }
  std::uint8_t basepri() const { return basepri_; }
  void set_primask(bool masked) {
    primask_ = masked;
    take_pending();
  }
  bool primask() const { return primask_; }
  bool in_handler() const { return !active_.empty(); }
  int active_exception() const { return active_.empty() ? 0 : active_.back().exception; }
  int execution_priority() const;
  // Called each time exception handling returns to thread mode (the host kernel port
  // switches task contexts here, as the chip does on exception return).
  void set_thread_return_hook(void (*hook)()) { thread_return_hook_ = hook; }
  // Takes every pending exception that the current execution priority allows.
  void take_pending() {
    if (pending_ != 0) {
      if (core_ != nullptr)
        core_->exceptions_pending();
      else
        dispatch_pending();
    }
  }

  // --- for an instruction-level core -------------------------------------------------
  void set_core(InstructionCore* core) { core_ = core; }
  // Whether an enabled exception is pending (cheap: checked by the core at every block).
  bool enabled_pending() const { return (pending_ & enabled_) != 0; }
  // The exception the current execution priority lets in now, or -1.
  int exception_to_take() const;
  // The core's exception entry and return: marks `exception` active (no longer pending),
  // and inactive again. `exception` must be the innermost active one on return.
  void activate_exception(int exception);
  void deactivate_exception(int exception);
  // BASEPRI, PRIMASK and FAULTMASK as the core's registers hold them, without taking anything.
  void sync_masks(std::uint8_t basepri, bool primask, bool faultmask = false) {
    basepri_ = basepri & 0xF8;
    primask_ = primask;
    faultmask_ = faultmask;
  }
  bool faultmask() const { return faultmask_; }
  // AIRCR.PRIGROUP: bits [PRIGROUP:0] of a priority are its subpriority.
  void set_priority_grouping(unsigned prigroup) {
    group_mask_ = static_cast<std::uint8_t>(0xF8u & (0xFFu << (prigroup + 1)));
  }
  // A system reset asked for through AIRCR: the core that can reset says how; without one
  // it stops the run as unmodelled.
  void set_system_reset_hook(std::function<void()> hook) { system_reset_ = std::move(hook); }
  void request_system_reset() {
    if (!system_reset_) unmodelled("SCB", "system reset request without a core that resets", 0);
    system_reset_();
  }
  // The exception state after a reset: nothing pending, active or enabled, priorities 0,
  // BASEPRI and PRIMASK clear.
  void reset_exceptions();
  // The next time at which something is due: the first event or the end, ~0 if neither.
  Nanos next_due() const;

  // --- services --------------------------------------------------------------------
  std::mt19937_64& rng() { return rng_; }
  void seed(std::uint64_t seed) { rng_.seed(seed); }
  void set_trace(TraceSink* sink) { trace_ = sink; }
  bool tracing() const { return trace_ != nullptr; }
  void trace(std::string_view ev, std::string_view fields) {
    if (trace_ != nullptr) trace_->record(now_, ev, fields);
  }

  // Stops the run on behaviour the models do not implement: names what, where and when.
  [[noreturn]] void unmodelled(std::string_view peripheral, std::string_view what, std::uint32_t value);
  // The same for an access to a register the model does not have (or not that way): `what`
  // names the access and the register where the model knows its name, `address` is absolute.
  [[noreturn]] void unmodelled_register(std::string_view peripheral, std::string_view what, std::uint32_t address);
  // Where the run is when something unmodelled stops it (an instruction-level core: the PC
  // of the instruction that made the access), added to the report.
  void set_unmodelled_place(std::function<std::string()> place) { unmodelled_place_ = std::move(place); }

 private:
  struct Event {
    Nanos t;
    std::uint64_t seq;
    EventFn fn;
    void* context;
    std::uint64_t arg;
  };
  struct Region {
    std::uint32_t base;
    std::uint32_t size;
    Peripheral* peripheral;
  };
  struct Active {
    int exception;
    int priority;
  };

  Region* find_region(std::uint32_t address);
  void spin_nanos(Nanos remaining);
  void update_horizon() {
    const Event* first = first_event();
    horizon_ = std::min(first == nullptr ? ~Nanos{0} : first->t, horizon_limit_);
  }
  void advance_to(Nanos t);
  void pace(Nanos t);
  void push_event(const Event& e);
  const Event* first_event() const {
    const Event* queued = events_.empty() ? nullptr : &events_.front();
    if (!periodic_armed_) return queued;
    return queued == nullptr || later(*queued, periodic_) ? &periodic_ : queued;
  }
  static bool later(const Event& a, const Event& b) { return a.t != b.t ? a.t > b.t : a.seq > b.seq; }
  // Takes the first event if it falls due by `t`.
  bool pop_due(Nanos t, Event& out);
  bool dispatch_pending();  // true when it took an exception
  int best_pending() const;
  // The group priority, which decides preemption (AIRCR.PRIGROUP splits off the subpriority).
  int effective_priority(int exception) const { return priority_[static_cast<std::size_t>(exception)] & group_mask_; }
  [[noreturn]] void end_run();
  [[noreturn]] void stop_unmodelled(std::string_view peripheral, std::string_view what, const char* label,
                                    std::uint32_t number);

  Nanos now_ = 0;
  Nanos end_time_ = 0;  // 0: no end
  Nanos end_at_ = ~Nanos{0};  // the end time, ~0 for none: one comparison per event
  Nanos horizon_limit_ = ~Nanos{0};  // end_at_, or 0 while pacing
  // The earliest time at which spin() has more to do than move the clock: the first
  // event's time or the end time, whichever comes first; 0 while pacing.
  Nanos horizon_ = ~Nanos{0};
  std::uint64_t spin_remainder_ = 0;
  std::uint64_t next_seq_ = 0;
  std::uint64_t events_run_ = 0;
  std::vector<Event> events_;  // binary min-heap on (t, seq)
  Event periodic_{};           // the event of schedule_periodic_at, while periodic_armed_
  bool periodic_armed_ = false;
  std::function<void()> on_end_;

  double speed_ = 0;
  std::int64_t pace_wall_origin_ns_ = 0;
  Nanos pace_virtual_origin_ = 0;

  std::vector<Region> regions_;
  std::uint64_t bus_accesses_ = 0;
  Region* last_region_ = nullptr;

  std::array<ExceptionHandler, kExceptionCount> handlers_{};
  std::array<std::uint8_t, kExceptionCount> priority_{};
  std::uint64_t pending_ = 0;  // bit per exception number
  std::uint64_t enabled_ = 0;  // bit per exception number; system exceptions always enabled
  std::uint64_t lines_ = 0;    // asserted interrupt lines, bit per exception number
  std::uint64_t active_mask_ = 0;
  int storm_exception_ = -1;
  Nanos storm_at_ = 0;
  std::uint32_t storm_entries_ = 0;
  void sample_line_on_return(int exception);
  void count_entry(int exception);
  // The active exceptions, innermost last. Each can be active only once, so a fixed array
  // holds them all and the tick's entry and return touch no allocator bookkeeping.
  class ActiveStack {
   public:
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == items_.size(); }
    const Active& back() const { return items_[size_ - 1]; }
    void push_back(const Active& a) { items_[size_++] = a; }
    void pop_back() { --size_; }
    void clear() { size_ = 0; }

   private:
    std::array<Active, kExceptionCount> items_{};
    std::size_t size_ = 0;
  };
  void push_active(const Active& a) {
    if (active_.full()) unmodelled("nvic", "more nested exceptions than there are exceptions", static_cast<std::uint32_t>(a.exception));
    active_.push_back(a);
  }
  ActiveStack active_;
  std::uint8_t basepri_ = 0;
  bool primask_ = false;
  bool faultmask_ = false;
  std::uint8_t group_mask_ = 0xF8;
  std::function<std::string()> unmodelled_place_;
  void (*thread_return_hook_)() = nullptr;
  HostBusObserver* host_bus_observer_ = nullptr;
  const char* host_task_ = nullptr;
  int dispatch_depth_ = 0;
  InstructionCore* core_ = nullptr;
  std::function<void()> system_reset_;

  std::mt19937_64 rng_{1};
  TraceSink* trace_ = nullptr;
};

// The machine of this process. Tests make a fresh one per case with MachineScope.
namespace detail {
extern Machine* current_machine;  // set by MachineScope; null until the first machine()
Machine& process_machine();
}  // namespace detail
// Inline: every spin and register access of the firmware starts here.
inline Machine& machine() {
  return detail::current_machine != nullptr ? *detail::current_machine : detail::process_machine();
}

// Installs a fresh machine for its lifetime and restores the previous one after.
class MachineScope {
 public:
  MachineScope();
  ~MachineScope();
  MachineScope(const MachineScope&) = delete;
  MachineScope& operator=(const MachineScope&) = delete;
  Machine& get() { return *machine_; }

 private:
  std::unique_ptr<Machine> machine_;
  Machine* previous_;
};

}  // namespace sim

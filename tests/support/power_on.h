// A power-on in a test: runs a function in a forked child on a fresh machine (System
// Control Space mapped, vector table bound, virtual-time end set) and collects what the
// child reported, its machine's trace and how it ended. A power-on is a fresh process,
// so every global of the firmware starts as at reset.
//
//   auto r = rover::test::power_on(rover::test::ends_at(50 * kMs), [] {
//     ... create tasks that call rover::test::report(...) ...
//     vTaskStartScheduler();
//   });
//   EXPECT_TRUE(r.reached_end_time());
//   EXPECT_EQ(r.reports, (std::vector<std::string>{...}));
//
// A whole-firmware run builds the board inside the body, so that it lives as long as
// the run: power_on(ends_at(t).without_system_control(), [] { sim::Board board;
// ...attach devices...; rover_firmware_main(); }).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/machine.h"

namespace rover::test {

inline constexpr sim::Nanos kUs = 1'000;
inline constexpr sim::Nanos kMs = 1'000'000;

// Exit status of a child whose body returned before the end time.
inline constexpr int kExitBodyReturned = 10;

struct TraceRecord {
  sim::Nanos t = 0;
  std::string ev;
  std::string fields;
  bool operator==(const TraceRecord&) const = default;
};

struct PowerOnOptions {
  sim::Nanos end_time = 0;                    // required: the run stops at this virtual time
  bool trace = true;                          // forward the machine's trace records
  std::vector<std::string> trace_events;      // kinds to forward; empty forwards every kind
  bool system_control = true;                 // map the System Control Space at 0xE000E000
  std::uint64_t seed = 1;                     // the machine's random generator
  std::function<void(sim::Machine&)> setup;   // maps further models before the body runs
  unsigned wall_limit_seconds = 120;          // watchdog for a child that stops spinning
  // Runs in the test process once the child exists: start the threads the child talks to
  // (a server) here. The test process must have no other thread at the fork, for the child
  // would keep every lock such a thread held (the allocator's among them) held for ever.
  std::function<void()> after_fork;

  PowerOnOptions& with_setup(std::function<void(sim::Machine&)> f) {
    setup = std::move(f);
    return *this;
  }
  PowerOnOptions& without_trace() {
    trace = false;
    return *this;
  }
  // For a body that builds its own chip (a sim::Board on sim::machine()), which maps it.
  PowerOnOptions& without_system_control() {
    system_control = false;
    return *this;
  }
  PowerOnOptions& only_events(std::vector<std::string> events) {
    trace_events = std::move(events);
    return *this;
  }
};

// Options of a run that ends at virtual time t: power_on(ends_at(50 * kMs), body).
inline PowerOnOptions ends_at(sim::Nanos t) {
  PowerOnOptions o;
  o.end_time = t;
  return o;
}

struct PowerOnResult {
  bool exited = false;  // false: killed by a signal
  int exit_status = -1;
  int signal = 0;
  std::vector<std::string> reports;  // the child's report() lines, in order
  std::vector<TraceRecord> trace;    // the forwarded trace records, in order
  std::string trace_text;            // the same records as text lines, for byte comparison

  bool reached_end_time() const { return exited && exit_status == 0; }
  bool body_returned() const { return exited && exit_status == kExitBodyReturned; }
  std::vector<TraceRecord> records(std::string_view ev) const;
  // How the child ended, for failure messages.
  std::string describe() const;
};

// Runs body in a fresh process and waits for it to end. The child ends with status 0 at
// the end time, kExitBodyReturned if body returns first, 3 on unmodelled behaviour.
// Throws std::logic_error, forking nothing, if the test process runs more than one thread.
PowerOnResult power_on(const PowerOnOptions& options, const std::function<void()>& body);

// Child side: one line to the parent (a newline inside is sent as "\n").
void report(std::string_view line);
// printf-style report, with the current virtual time in nanoseconds prepended as "t=<ns> ".
void report_at(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rover::test

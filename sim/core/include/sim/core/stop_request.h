// A request to end the run, from SIGINT or SIGTERM. The run ends from inside the machine
// (the program's own check), so the simulator's long waits must not hold it: pacing
// sleeps and waits for a server poll stop_wake_fd() beside what they wait for, and long
// computations look at stop_requested() now and then.
#pragma once

#include <chrono>
#include <cstdint>

namespace sim {

// SIGINT and SIGTERM request a stop (every further one too: each is as prompt as the
// first). Call once, early in main.
void install_stop_signals();
// Async-signal-safe.
void request_stop(int signal);
bool stop_requested();
// The signal that asked for the stop, 0 while none did.
int stop_signal();
// Readable from the first request on (never drained); -1 before install_stop_signals().
int stop_wake_fd();
// Sleeps `wall` of wall-clock time; false when a stop request cut it short.
bool sleep_unless_stopped(std::chrono::nanoseconds wall);
// Last resort for states that no check reaches: `grace` after the first request, prints
// "<program>: stopped" and ends the process with 128 + the signal, whatever it is doing.
// The thread it starts sees no signal itself.
void start_stop_watchdog(std::chrono::milliseconds grace, const char* program);

}  // namespace sim

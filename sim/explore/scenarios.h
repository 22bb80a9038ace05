// The scenarios the interrupt-point exploration runs, each one a run of the whole robot
// with the devices and web answers it needs and a window of that run in which interrupts
// are landed on the code:
// - startup: power-on to the scheduler's start; no tick runs yet, so the device bytes are
//   shifted (a seeded draw of latencies below one character time on the module's line);
// - code-N, coverage and fault-NAME: one whole cycle (the command fetched, executed and
//   reported) from the scheduler's start; the tick is landed on every instruction;
// - timeout-fetch: the Status task's queue time-out while the Control task sends a
//   command to the module; the tick that wakes Status is landed on every instruction of
//   that send.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::explore {

enum class WindowKind {
  Startup,             // [power-on, the first task switch]
  Cycle,               // [the first task switch, the cycle's last console line]
  TimeoutDuringFetch,  // [the tick before the time-out's, the end of Control's next send to the module]
};

struct Scenario {
  std::string name;
  std::string description;
  WindowKind window = WindowKind::Cycle;
  std::optional<int> code;  // what the command page offers; none: a page without a code
  std::vector<int> rssi;    // the module's readings, the last one repeating
  std::vector<std::string> faults;
};

// Every scenario, in the order `all` runs them.
std::span<const Scenario> scenarios();
const Scenario* find_scenario(const std::string& name);

// The console lines that close a cycle: a handled code, or the Status task's time-out.
inline constexpr std::string_view kHandledMark = " enviado!";
inline constexpr std::string_view kTimeoutMark = "No se pudo recibir datos de la cola.";

}  // namespace sim::explore

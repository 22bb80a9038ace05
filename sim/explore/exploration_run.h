// One process of the exploration: the robot powered on with a scenario's devices and web
// answers, the image on the instruction-level core with interrupts between instructions,
// and this process's part:
// - Record: runs the scenario's window once and writes down, for every instruction
//   executed in it (first time, thread mode, the tick not masked), the shift that lands
//   the SysTick's wrap on it: the run is forked right after the tick before and that
//   tick's successor is moved onto the instruction;
// - FindWake: finds the tick that wakes the Status task from its first queue time-out;
// - RecordHold: from the tick before that one, holds the SysTick and records the window
//   up to the end of Control's next three sends to the module, or until Status runs for
//   another reason (a code in the queue ends its wait): the moved tick then lands there;
// - Baseline: the unshifted run; at each fork point it forks one run per shift (at most
//   `jobs` at a time), each of which applies its shift and runs to the end; then it
//   compares every run with itself and writes the summary;
// - Replay: one run with one shift, traced as rover-sim traces.
// Every shifted run is watched by the hang watchdog and records where its interrupts
// landed. The process never returns: it ends when its part is done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "image_places.h"
#include "scenarios.h"
#include "shards.h"
#include "shift.h"
#include "sim/cpu/firmware_image.h"

namespace sim::explore {

enum class Role { Record, FindWake, RecordHold, Baseline, Replay };

struct ExploreSettings {
  std::string web_server;        // "127.0.0.1:PORT" of the web answers
  std::filesystem::path work;    // the scenario's folder for results
  Nanos quiet_limit = 13'000'000'000;
  Nanos settle = 14'000'000'000;  // how long runs go on after the window
  std::optional<CodeRange> only;  // land only on instructions in this range
  unsigned jobs = 4;
  unsigned draws = 200;           // device-latency draws of the start-up window
  std::uint64_t seed = 1;
  std::string trace_path, vcd_path;  // Replay only
  // Replay only: the GDB remote stub on 127.0.0.1:PORT (0: a free port); the core waits at
  // reset for the debugger and holds again where the watchdog declares the hang.
  std::optional<std::uint16_t> gdb_port;
  std::string program;            // how a replay is started, for the report
  std::string image_path;
  Shard shard;                    // the part of the sweep this process runs
};

// A shift and the instruction it means to land on (0: none in particular). The run is
// forked at `fork_at`, at or before the shift's own time: never while the module holds a
// connection open (a forked process would share its socket with the others), so a run
// whose shift falls inside a connection is forked before it opened and applies its shift
// on time.
struct Candidate {
  Shift shift;
  std::uint32_t pc = 0;
  Nanos land = 0;
  Nanos fork_at = 0;
  std::size_t index = 0;  // its place in the whole sweep, whichever shard runs it
};

struct RoleInput {
  Nanos fork = 0;                      // RecordHold: where the hold starts
  std::vector<Candidate> candidates;   // Baseline
  Nanos end = 0;                       // Baseline, Replay: when the runs end
  Nanos window_end = 0;                // Baseline: device landings count up to here
  std::optional<Shift> shift;          // Replay
};

[[noreturn]] void run_exploration_process(const cpu::FirmwareImage& image, const Scenario& scenario,
                                          const ExploreSettings& settings, Role role, RoleInput input);

}  // namespace sim::explore

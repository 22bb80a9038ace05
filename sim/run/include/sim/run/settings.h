// rover-sim's settings and its command line. Each option lives in one place: a field of
// RoverSimSettings and one declaration in declare_options() (options.cpp). The command
// line code is a library of its own, built with exceptions, apart from the firmware.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/world/world.h"
#include "sim/wifly/web_server_map.h"

namespace CLI {
class App;
class ParseError;
}

namespace rover_sim {

struct RoverSimSettings {
  std::optional<sim::Nanos> duration;  // virtual time after which the run ends; none: forever
  double speed = 1.0;                  // 0: as fast as possible; F: F times real time
  std::string trace_path;              // JSON Lines trace; empty: none
  std::string vcd_path;                // Value Change Dump of the same records; empty: none
  std::string perfetto_path;           // Chrome/Perfetto trace-event JSON; empty: none
  std::string ui_host;                 // --ui HOST:PORT: serve the live page there; empty: no page
  int ui_port = 0;
  std::string replay_controls_path;    // --replay-controls TRACE: its control records, applied again
  std::uint64_t seed = 1;
  sim::Room room = sim::default_room();  // --world FILE replaces the built-in room
  std::string motor_reply;               // the motor board's answer to every command; empty: silent
  // --line-clock-error PERCENT: every device's crystal on the serial lines off by this much
  // (over the world file's per-device figures); none: the world file's, 0 by default.
  std::optional<double> line_clock_error;
  // The Wi-Fi module model: where its HTTP client connects (--web-server), scripted RSSI
  // readings (--rssi; empty: a fixed reading or the world's), device faults (--fault).
  std::vector<std::string> web_servers;
  std::string module_address;  // --module-address: the module's own loopback address; empty: the run's own
  std::vector<int> rssi_readings;
  std::vector<std::string> faults;
  std::string wifi_ssid;  // the network the module model offers; empty: the build's (--wifi-ssid)
  std::string firmware = "rover";  // "rover" or "telemetry-probe"
  // Where the module's HTTP client reaches the telemetry service's name and port.
  sim::wifly::Endpoint telemetry_server{"127.0.0.1", 8081};
  // --image FILE: the flashable image on the instruction-level Cortex-M3 instead of the
  // host build; --step-waits executes every pass of its busy waits instead of skipping.
  std::string image_path;
  bool step_waits = false;
  bool interrupts_at_instructions = false;  // --interrupts-at-instructions: accepted, no effect (always so)
  std::optional<std::uint16_t> gdb_port;    // --gdb PORT: a GDB remote stub on loopback (0: any free port)
  std::string coverage_path;  // --coverage FILE: the firmware's line coverage (image or host-coverage build), lcov
  std::string profile_path;   // --profile FILE: the core's cycles per function and stack (speedscope)
  // --trace-registers [PERIPHERAL,...]: peripheral register accesses in the traces (empty list: all).
  bool trace_registers = false;
  std::vector<std::string> traced_peripherals;
  // --scenario FILE...: run scenario files instead of a plain run (sim/scenario); several
  // run in parallel (--jobs), and --junit writes their results for CI.
  std::vector<std::string> scenario_paths;
  int scenario_jobs = 1;
  std::string junit_path;
  std::string scenario_result_path;  // where one scenario's run writes its result (for the set's runner)
  bool speed_given = false;          // --speed was on the command line (scenarios default to max)
};

// The scenario runner's options (scenario_options.cpp).
void declare_scenario_options(CLI::App& app, RoverSimSettings& settings);

// rover-sim's message for a refused set of option words ("--seed", "x"), empty when they
// are accepted: a scenario file's options are checked one by one with it.
std::string check_option_words(const std::vector<std::string>& words);

// The options of the image run (image_options.cpp).
void declare_image_options(CLI::App& app, RoverSimSettings& settings);
// Why the image run's options cannot be taken as given (--coverage or --profile without
// --image where this build cannot record them); empty when they can.
std::string check_image_options(const RoverSimSettings& settings);

// Declares every option of rover-sim on `app`, writing into `settings`.
void declare_options(CLI::App& app, RoverSimSettings& settings);

// Parses the command line into `settings`. Returns -1 to go on, or the status to exit
// with: 0 after --help, 2 after a one-line error on standard error.
int parse_command_line(int argc, char** argv, RoverSimSettings& settings);

// "90s", "1.5s", "10m", "24h", "250ms", "1500us", "20ns": virtual time in nanoseconds;
// nullopt for anything else, for 0, for a part of a nanosecond and beyond 2^64 - 1 ns.
std::optional<sim::Nanos> parse_duration(const std::string& text);

// Seeds are whole numbers from 0 to 2^53 - 1: the trace records the seed as a JSON
// number, which every JSON reader holds exactly up to there.
inline constexpr std::uint64_t kMaxSeed = (std::uint64_t{1} << 53) - 1;
std::optional<std::uint64_t> parse_seed(const std::string& text);

// Why the pacing cannot be run (a factor so small that the run, or one virtual second
// when it has no end, takes more than a day of wall time); empty when it can.
std::string check_pacing(const RoverSimSettings& settings);

// The one-line message for a refused command line, in rover-sim's wording, naming the
// option once (without the program's name).
std::string parse_error_message(const CLI::ParseError& e);

}  // namespace rover_sim

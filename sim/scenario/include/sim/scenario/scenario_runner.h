// Runs a scenario's steps against the running machine: it sees every trace record (behind
// the passphrase's mask, like the trace files), checks the current step's predicate as the
// records come, and fails a step whose virtual-time limit passes. Nothing here reads the
// wall clock, so a scenario's run is as deterministic as the run itself.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/scenario_result.h"

namespace rover_sim {
struct Devices;
class ImageRun;
}  // namespace rover_sim

namespace sim::scenario {

class CommandServer;

struct RunnerContext {
  rover_sim::Devices* devices = nullptr;
  const rover_sim::ImageRun* image = nullptr;  // the image run, or null on the host build
  CommandServer* server = nullptr;             // the built-in server, or null with --web-server
  std::string web_host;                        // else the rover-web that queue steps post to
  int web_port = 0;
  std::vector<std::string> replay;  // the commands that replay the run (printed on a failure)
  std::string result_path;          // where the result goes as JSON; empty: nowhere
  // Ends the run with the status (does not return). `stop_for_debugger`, with --gdb, holds
  // the core for the debugger at the failed step first.
  std::function<void(int status)> end;
  std::function<bool(std::function<void()> after)> stop_for_debugger;
};

class ScenarioRunner final : public TraceSink {
 public:
  ScenarioRunner(Machine& m, Scenario scenario, RunnerContext context);
  // Begins the first step at the current virtual time.
  void start();
  void record(Nanos t, std::string_view ev, std::string_view fields) override;

 private:
  // The bytes one way on one line: those not yet taken by a wait, and the last lines.
  struct Stream {
    std::string pending;
    std::size_t line_start = 0;  // where the current line begins in `pending`
    std::deque<std::string> last_lines;
    std::string current_line;
  };
  struct Seen {
    std::string fields;
  };

  static void on_begin(void* self, std::uint64_t index);
  static void on_deadline(void* self, std::uint64_t generation);
  void begin(std::size_t index);
  void held(const std::string& note = {});
  // The replay's breakpoint: kept a function of its own in every build.
  [[gnu::noinline]] void failed(const std::string& why);
  void finish(int status);
  void byte(int port, bool from_chip, std::uint8_t value);
  bool try_wait_on_pending();
  static std::string shown_record(std::string_view fields);
  bool matches_motor(const std::string& fields) const;
  bool matches_request(const std::string& fields) const;
  bool check_stack(std::string& why, std::string& note) const;
  Stream& stream(Line line, bool from_chip) { return streams_[static_cast<std::size_t>(line) * 2 + (from_chip ? 0u : 1u)]; }
  std::string tail(const Step& step) const;

  Machine& m_;
  Scenario scenario_;
  RunnerContext context_;
  std::array<Stream, 8> streams_;  // port * 2 + (rx ? 1 : 0)
  std::vector<Seen> motors_;       // motor commands not yet taken by an expectation
  std::vector<Seen> requests_;     // the module's HTTP exchanges, likewise
  // The first line error on each port (by port number), for `since: start`; empty: none.
  std::array<std::string, 4> first_line_error_;
  std::size_t current_ = 0;
  bool active_ = false;            // a step is waiting
  bool done_ = false;
  std::uint64_t generation_ = 0;   // of the current step's deadline
  Nanos step_began_ = 0;
  std::unique_ptr<std::regex> regex_;
  ScenarioResult result_;
};

}  // namespace sim::scenario

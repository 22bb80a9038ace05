// rover-sim: powers the simulated LPC1768 on, runs the clock set-up and the firmware from
// reset, prints the console (port 3) on standard output byte for byte, and its own
// messages on standard error.
#include <poll.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LPC17xx.h"
#include "sim/run/bench_controls.h"
#include "sim/run/devices.h"
#include "sim/run/image_run.h"
#include "sim/run/settings.h"
#include "sim/chip/board.h"
#include "sim/console/console_terminal.h"
#include "sim/live_view/live_view.h"
#include "sim/core/stop_request.h"
#include "sim/cpu/register_trace.h"
#include "sim/run/trace_files.h"
#include "sim/scenario/command_server.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/scenario_runner.h"
#include "sim/scenario/scenario_set.h"
#include "sim/wifly/wifly_faults.h"

#include "sim/run/host_coverage.h"

int rover_firmware_main(void);
int telemetry_probe_main(void);

namespace {

// errno of the first console byte that did not reach standard output, 0 while all did.
int g_console_error = 0;

// Whether standard output takes a write now without blocking (a pipe with room, a file,
// a terminal): at most a page is buffered, and a pipe with room takes a page whole.
bool console_takes_more_now() {
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0;
}

// Looks in on the run every 10 ms of virtual time: ends it cleanly after Ctrl-C or a
// termination request, or when a trace file or the console can no longer be written, and
// shows progress on a terminal every 10 virtual seconds. It touches nothing the firmware
// or the trace can see.
class Supervisor {
 public:
  static constexpr sim::Nanos kCheckEvery = 10'000'000;
  static constexpr sim::Nanos kProgressEvery = 10'000'000'000;

  Supervisor(sim::Machine& m, sim::Nanos end, const rover_sim::TraceFiles& traces, std::function<void()> finish)
      : m_(m), end_(end), traces_(traces), finish_(std::move(finish)), show_progress_(isatty(STDERR_FILENO) != 0) {}

  void start() { m_.schedule_in(kCheckEvery, &Supervisor::check, this); }
  bool showed_progress() const { return shown_; }

  // A write that failed, as a message, or empty: the trace files first, then the console.
  std::string write_error() const {
    if (std::string error = traces_.write_error(); !error.empty()) return error;
    if (g_console_error != 0)
      return std::string("cannot write the console to standard output: ") + std::strerror(g_console_error);
    return {};
  }

  // Ends the run now with `status`, after a last line on standard error.
  [[noreturn]] void end(int status, const std::string& why) {
    if (shown_) std::fputc('\n', stderr);
    std::fprintf(stderr, "rover-sim: %s at %.3f s of virtual time\n", why.c_str(), static_cast<double>(m_.now()) / 1e9);
    finish_();
    std::fflush(nullptr);
    // Power off, as at the end of a run: no destructors on whichever task stack this is.
    std::_Exit(status);
  }

 private:
  static void check(void* self, std::uint64_t) {
    auto& s = *static_cast<Supervisor*>(self);
    if (sim::stop_requested()) s.end(128 + sim::stop_signal(), "stopped");
    if (const std::string error = s.write_error(); !error.empty()) s.end(1, error + ", so the run ended");
    if (s.show_progress_ && s.m_.now() % kProgressEvery == 0) {
      const double seconds = static_cast<double>(s.m_.now()) / 1e9;
      if (s.end_ != 0)
        std::fprintf(stderr, "\rrover-sim: %.0f s of %.0f s virtual time", seconds, static_cast<double>(s.end_) / 1e9);
      else
        std::fprintf(stderr, "\rrover-sim: %.0f s of virtual time", seconds);
      std::fflush(stderr);
      s.shown_ = true;
    }
    s.m_.schedule_in(kCheckEvery, &Supervisor::check, self);
  }

  sim::Machine& m_;
  sim::Nanos end_;
  const rover_sim::TraceFiles& traces_;
  std::function<void()> finish_;
  bool show_progress_;
  bool shown_ = false;
};

// An exception that leaves the firmware's side (a task's stack has no caller to catch it).
[[noreturn]] void on_terminate() {
  const char* what = "unknown exception";
  std::string text;
  if (const auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = ex.what();
      what = text.c_str();
    } catch (...) {
    }
  }
  std::fprintf(stderr, "rover-sim: internal error: %s\n", what);
  std::fflush(nullptr);
  std::_Exit(1);
}

// Signals stay with the simulator's own thread while `body` starts threads of a library.
template <typename Body>
auto without_stop_signals(Body&& body) {
  sigset_t stop;
  sigset_t previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  auto result = body();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

// The host build's coverage tracefile asked for, at the end of the run; false after a message.
bool write_host_records(const rover_sim::RoverSimSettings& settings) {
  return !settings.image_path.empty() || settings.coverage_path.empty() ||
         rover_sim::write_host_coverage(settings.coverage_path);
}

// The commands that replay a scenario's run under a debugger, stopped at its failed step.
std::vector<std::string> replay_commands(int argc, char** argv, const rover_sim::RoverSimSettings& settings) {
  using sim::scenario::shell_word;
  std::string command = shell_word(argv[0]);
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on " " + word.
  for (const auto& w : sim::scenario::passed_on_words(argc, argv)) {
    command += ' ';
    command += shell_word(w);
  }
  command += " --scenario " + shell_word(settings.scenario_paths.front());
  if (settings.image_path.empty()) {
    // The host build runs the firmware natively: the host's debugger, at the failure.
    return {"gdb -ex 'break sim::scenario::ScenarioRunner::failed' -ex run --args " + command};
  }
  return {command + " --gdb 3333",
          "gdb-multiarch " + shell_word(settings.image_path) + " -ex 'target remote 127.0.0.1:3333' -ex continue"};
}

// A scenario file given alone: its options, then the command line's, make this run's
// settings. Returns -1 to go on, or the status to exit with.
int prepare_scenario(int argc, char** argv, rover_sim::RoverSimSettings& settings,
                     std::optional<sim::scenario::Scenario>& scenario) {
  // The debugger holds one run; a set's runs are processes of their own.
  if (settings.gdb_port && (settings.scenario_paths.size() > 1 || !settings.junit_path.empty())) {
    if (settings.scenario_paths.size() > 1)
      std::fprintf(stderr, "rover-sim: --gdb debugs one run: give it one scenario file, not %zu\n",
                   settings.scenario_paths.size());
    else
      std::fprintf(stderr, "rover-sim: --gdb debugs one run: leave --junit out (it is for a set of runs)\n");
    return 2;
  }
  std::vector<sim::scenario::Scenario> loaded;
  for (const auto& path : settings.scenario_paths) {
    std::string error;
    auto s = sim::scenario::load_scenario(path, &rover_sim::check_option_words, error);
    if (!s) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
    loaded.push_back(std::move(*s));
  }
  if (loaded.size() > 1 || !settings.junit_path.empty()) {
    return sim::scenario::run_scenario_set(argv[0], sim::scenario::passed_on_words(argc, argv), settings.scenario_paths,
                                           settings.scenario_jobs, settings.junit_path);
  }
  scenario = std::move(loaded.front());
  // An option of the file given on the command line too: which one wins would be a guess.
  for (const auto& word : scenario->option_words) {
    if (word.rfind("--", 0) != 0 || word == "--fault") continue;
    for (int i = 1; i < argc; ++i) {
      const std::string given = argv[i];
      if (given == word || given.rfind(word + "=", 0) == 0) {
        std::fprintf(stderr, "rover-sim: %s: %s is in the scenario's options and on the command line\n",
                     scenario->path.c_str(), word.c_str());
        return 2;
      }
    }
  }
  std::vector<std::string> words = {argv[0]};
  words.insert(words.end(), scenario->option_words.begin(), scenario->option_words.end());
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  settings = {};
  if (const int status = rover_sim::parse_command_line(static_cast<int>(args.size()), args.data(), settings); status >= 0)
    return status;
  if (!settings.speed_given) settings.speed = 0;
  // The debugger takes interrupts between any two instructions: every scenario run on the
  // image does, so that its replay under gdb is the same run.
  if (!settings.image_path.empty()) settings.interrupts_at_instructions = true;
  return -1;
}

int run(int argc, char** argv) {
  rover_sim::RoverSimSettings settings;
  if (const int status = rover_sim::parse_command_line(argc, argv, settings); status >= 0) return status;
  std::optional<sim::scenario::Scenario> scenario;
  if (!settings.scenario_paths.empty()) {
    if (const int status = prepare_scenario(argc, argv, settings, scenario); status >= 0) return status;
  }
  rover_sim::ImageRun image_run;
  if (!settings.image_path.empty()) {
    std::string error;
    if (!image_run.load(settings, error)) {
      std::fprintf(stderr, "rover-sim: --image: %s\n", error.c_str());
      return 2;
    }
  }

  sim::Machine& m = sim::machine();
  m.seed(settings.seed);

  rover_sim::TraceFiles traces;
  if (!traces.open(settings)) return 2;
  // The live page sees the records behind the passphrase's mask, like the files.
  std::unique_ptr<sim::LiveView> live_view;
  if (!settings.ui_host.empty()) {
    live_view = std::make_unique<sim::LiveView>(nullptr);
    live_view->set_speed(settings.speed);
    auto faults = nlohmann::json::array();
    for (const auto& info : sim::wifly::wifly_faults()) {
      const bool on = std::find(settings.faults.begin(), settings.faults.end(), info.name) != settings.faults.end();
      faults.push_back({{"name", std::string(info.name)}, {"description", std::string(info.description)}, {"on", on}});
    }
    live_view->set_faults(std::move(faults));
    std::string error;
    if (!without_stop_signals([&] { return live_view->serve(settings.ui_host, settings.ui_port, error); })) {
      std::fprintf(stderr, "rover-sim: --ui: %s\n", error.c_str());
      return 2;
    }
    traces.add(*live_view);
    std::fprintf(stderr, "rover-sim: live page on http://%s:%d/\n", settings.ui_host.c_str(), live_view->port());
  }
  m.set_trace(traces.sink());

  // A scenario's own command server, unless --web-server names one.
  std::unique_ptr<sim::scenario::CommandServer> command_server;
  std::string web_host;
  int web_port = 0;
  if (scenario) {
    if (settings.web_servers.empty()) {
      try {
        command_server = without_stop_signals([] { return std::make_unique<sim::scenario::CommandServer>(); });
      } catch (const std::exception& e) {
        std::fprintf(stderr, "rover-sim: %s\n", e.what());
        return 1;
      }
      settings.web_servers.push_back("127.0.0.1:" + std::to_string(command_server->port()));
    } else {
      for (const auto& value : settings.web_servers) {
        if (value.find('=') != std::string::npos) continue;
        const auto colon = value.rfind(':');
        web_host = value.substr(0, colon);
        web_port = std::atoi(value.c_str() + colon + 1);
        break;
      }
    }
  }

  const bool live = settings.speed != 0;
  const bool print_console = !scenario;
  sim::Board board(m);
  sim::ConsoleTerminal console([live, print_console](std::uint8_t byte) {
    if (g_console_error != 0 || !print_console) return;
    if (std::fputc(byte, stdout) == EOF || (live && std::fflush(stdout) != 0)) g_console_error = errno != 0 ? errno : EIO;
  }, false);
  board.attach(3, console);
  rover_sim::Devices devices;
  rover_sim::attach_devices(board, settings, devices);
  // The page's controls, and a replay's, taken every 10 ms of virtual time.
  rover_sim::BenchControls controls(m, devices, live_view.get());
  if (!settings.replay_controls_path.empty()) {
    if (std::string error; !controls.load_replay(settings.replay_controls_path, error)) {
      std::fprintf(stderr, "rover-sim: --replay-controls: %s\n", error.c_str());
      return 2;
    }
  }
  controls.start();

  // Last words of every run: the end record, then everything written out.
  auto finish = [&traces, &m] {
    m.trace("end", "");
    traces.flush();
    // A stop asked for does not wait on a console nobody reads: what the output cannot
    // take at once is dropped, instead of the flush blocking until the watchdog ends it.
    if (sim::stop_requested() && !console_takes_more_now()) {
      if (const std::size_t unsent = __fpending(stdout); unsent > 0)
        std::fprintf(stderr,
                     "rover-sim: console: the last %zu bytes not written (standard output took no more at the stop)\n",
                     unsent);
      __fpurge(stdout);
    }
    if (std::fflush(stdout) != 0 && g_console_error == 0) g_console_error = errno != 0 ? errno : EIO;
  };
  // A scenario's steps, checked as the run goes; its last step or a failure ends the run.
  std::unique_ptr<sim::scenario::ScenarioRunner> runner;
  if (scenario) {
    sim::scenario::RunnerContext context;
    context.devices = &devices;
    if (!settings.image_path.empty()) context.image = &image_run;
    context.server = command_server.get();
    context.web_host = web_host;
    context.web_port = web_port;
    context.replay = replay_commands(argc, argv, settings);
    context.result_path = settings.scenario_result_path;
    context.end = [&finish, &image_run, &settings](int status) {
      finish();
      if (!image_run.write_records(settings) && status == 0) status = 2;
      if (!write_host_records(settings) && status == 0) status = 2;
      if (image_run.gdb() != nullptr) image_run.gdb()->run_ended(status);
      std::fflush(nullptr);
      std::_Exit(status);
    };
    context.stop_for_debugger = [&image_run](std::function<void()> after) {
      if (image_run.gdb() == nullptr) return false;
      std::fprintf(stderr, "rover-sim: the core holds at the failed step for the debugger\n");
      image_run.gdb()->stop_then(std::move(after));
      return true;
    };
    runner = std::make_unique<sim::scenario::ScenarioRunner>(m, std::move(*scenario), std::move(context));
    traces.add(*runner);
    m.set_trace(traces.sink());
    runner->start();
  }

  const sim::Nanos end = settings.duration.value_or(0);
  Supervisor supervisor(m, end, traces, finish);
  supervisor.start();
  if (settings.duration) m.set_end_time(end);
  m.set_on_end([&finish, &supervisor, &settings, end] {
    finish();
    if (const std::string error = supervisor.write_error(); !error.empty()) {
      std::fprintf(stderr, "%srover-sim: %s\n", supervisor.showed_progress() ? "\n" : "", error.c_str());
      std::fflush(nullptr);
      std::_Exit(1);
    }
    std::fprintf(stderr, "%srover-sim: %.3f s of virtual time passed\n", supervisor.showed_progress() ? "\n" : "",
                 static_cast<double>(end) / 1e9);
    if (!write_host_records(settings)) {
      std::fflush(nullptr);
      std::_Exit(2);
    }
  });
  m.set_speed(settings.speed);

  if (m.tracing()) {
    char fields[48];
    std::snprintf(fields, sizeof fields, "\"seed\":%llu", static_cast<unsigned long long>(settings.seed));
    m.trace("power_on", fields);
  }
  // The image sets its clocks itself, from reset, as on the chip.
  if (!settings.image_path.empty()) rover_sim::end_image_run(m, image_run.run(board, settings), "rover-sim");
  // The host build's firmware reaches the registers through the host device header.
  std::unique_ptr<sim::cpu::RegisterTrace> register_trace;
  if (settings.trace_registers && settings.image_path.empty()) {
    try {
      register_trace = std::make_unique<sim::cpu::RegisterTrace>(m, settings.traced_peripherals);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "rover-sim: --trace-registers: %s\n", e.what());
      return 2;
    }
    m.set_host_bus_observer(register_trace.get());
  }
  SystemInit();
  if (settings.firmware == "telemetry-probe") {
    telemetry_probe_main();
  } else {
    rover_firmware_main();
  }
  std::fprintf(stderr, "rover-sim: the firmware's main returned\n");
  finish();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that a stop asked for at any time afterwards ends the run promptly.
  sim::install_stop_signals();
  sim::start_stop_watchdog(std::chrono::milliseconds(800), "rover-sim");
  // A closed pipe is a write that fails, reported as such, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(on_terminate);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rover-sim: %s\n", e.what());
    return 1;
  }
}

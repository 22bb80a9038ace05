// sim-bench: runs the whole firmware on the board with rover-sim's devices, as fast as the
// host goes, for a fixed virtual time (24 hours unless --duration says otherwise), against
// a small web server of its own on loopback (unless --web-server names one), then reports
// how fast the simulator went: virtual against wall time, machine events per wall second,
// HTTP exchanges and the process's peak memory. It takes rover-sim's options (--trace,
// --vcd, ... to measure the trace files' cost too). Progress goes to stderr every virtual hour.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "CLI/CLI.hpp"
#include "LPC17xx.h"
#include "sim/run/devices.h"
#include "sim/run/image_run.h"
#include "sim/run/settings.h"
#include "sim/chip/board.h"
#include "sim/console/console_terminal.h"
#include "sim/run/trace_files.h"
#include "sim/testing/firmware_stand_in.h"

int rover_firmware_main(void);

namespace {

constexpr sim::Nanos kDefaultDuration = 24ull * 3600 * 1'000'000'000;
constexpr sim::Nanos kProgressInterval = 3600ull * 1'000'000'000;
// Every this many fetches the page carries no code at all, as a server error page would.
constexpr unsigned long kPageWithoutCode = 7;

// Counts the records that reach the trace files (or only counts, when there are none).
class CountingTrace final : public sim::TraceSink {
 public:
  explicit CountingTrace(sim::TraceSink* next) : next_(next) {}
  void record(sim::Nanos t, std::string_view ev, std::string_view fields) override {
    ++count_;
    if (next_ != nullptr) next_->record(t, ev, fields);
  }
  std::uint64_t count() const { return count_; }

 private:
  sim::TraceSink* next_;
  std::uint64_t count_ = 0;
};

struct Progress {
  sim::Machine* machine;
  std::chrono::steady_clock::time_point wall_start;
  sim::Nanos duration;
};

void report_progress(void* context, std::uint64_t /*arg*/) {
  auto& p = *static_cast<Progress*>(context);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - p.wall_start).count();
  const double virtual_seconds = static_cast<double>(p.machine->now()) / 1e9;
  std::fprintf(stderr, "sim-bench: %5.1f of %.1f virtual hours, %.1f s wall, %.0fx\n", virtual_seconds / 3600,
               static_cast<double>(p.duration) / 3.6e12, wall, wall > 0 ? virtual_seconds / wall : 0.0);
  p.machine->schedule_in(kProgressInterval, &report_progress, context);
}

double peak_memory_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  rover_sim::RoverSimSettings settings;
  settings.speed = 0;  // always as fast as the host goes
  bool count_only = false;
  CLI::App app{"sim-bench: how fast the simulator runs the rover firmware", "sim-bench"};
  rover_sim::declare_options(app, settings);
  app.add_flag("--count-records", count_only, "Count the trace records without writing a file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "sim-bench: %s (see --help)\n", rover_sim::parse_error_message(e).c_str());
    return 2;
  }
  const sim::Nanos duration = settings.duration.value_or(kDefaultDuration);
  rover_sim::ImageRun image_run;
  if (!settings.image_path.empty()) {
    std::string error;
    if (!image_run.load(settings, error)) {
      std::fprintf(stderr, "sim-bench: --image: %s\n", error.c_str());
      return 2;
    }
  }

  // The firmware's three paths on an ephemeral loopback port, served on a thread of its own.
  sim::testing::FirmwareStandIn web(sim::testing::FirmwareStandIn::cycling(kPageWithoutCode));
  web.record_targets(false);
  const bool own_server = settings.web_servers.empty();
  if (own_server) {
    if (!web.start()) {
      std::fprintf(stderr, "sim-bench: could not start the web server on a loopback port\n");
      return 1;
    }
    settings.web_servers.push_back("127.0.0.1:" + std::to_string(web.port()));
  }

  sim::Machine& m = sim::machine();
  m.seed(settings.seed);
  rover_sim::TraceFiles traces;
  if (!traces.open(settings)) return 2;
  CountingTrace counting(traces.sink());
  if (traces.sink() != nullptr || count_only) m.set_trace(&counting);

  sim::Board board(m);
  std::uint64_t console_bytes = 0;
  sim::ConsoleTerminal console([&console_bytes](std::uint8_t) { ++console_bytes; }, false);
  board.attach(3, console);
  rover_sim::Devices devices;
  rover_sim::attach_devices(board, settings, devices);

  const auto wall_start = std::chrono::steady_clock::now();
  Progress progress{&m, wall_start, duration};
  m.schedule_in(kProgressInterval, &report_progress, &progress);
  m.set_end_time(duration);
  m.set_on_end([&] {
    m.trace("end", "");
    traces.flush();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double virtual_seconds = static_cast<double>(duration) / 1e9;
    std::printf("virtual time      %12.1f s\n", virtual_seconds);
    std::printf("wall time         %12.3f s\n", wall);
    std::printf("ratio             %12.0f virtual s per wall s\n", virtual_seconds / wall);
    std::printf("events            %12llu (%.0f per wall s)\n", static_cast<unsigned long long>(m.events_run()),
                static_cast<double>(m.events_run()) / wall);
    std::printf("trace records     %12llu (%.0f per wall s)\n", static_cast<unsigned long long>(counting.count()),
                static_cast<double>(counting.count()) / wall);
    if (own_server) {
      std::printf("HTTP exchanges    %12lu\n", web.fetches() + web.reports());
    } else {
      std::printf("HTTP exchanges    %12s (counted by %s)\n", "-", settings.web_servers.front().c_str());
    }
    std::printf("console bytes     %12llu\n", static_cast<unsigned long long>(console_bytes));
    std::printf("peak memory       %12.1f MiB\n", peak_memory_mib());
    std::fflush(stdout);
    std::_Exit(0);
  });
  m.set_speed(0);
  if (!settings.image_path.empty()) rover_sim::end_image_run(m, image_run.run(board, settings), "sim-bench");
  SystemInit();
  rover_firmware_main();
  std::fprintf(stderr, "sim-bench: the firmware's main returned\n");
  return 1;
}

// rover-sim: powers the simulated LPC1768 on, runs the clock set-up and the firmware from
// reset, prints the console (port 3) on standard output byte for byte, and its own
// messages on standard error.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "LPC17xx.h"
#include "devices.h"
#include "image_run.h"
#include "settings.h"
#include "sim/board.h"
#include "sim/console_terminal.h"
#include "sim/live_view.h"
#include "trace_files.h"

int rover_firmware_main(void);
int telemetry_probe_main(void);

namespace {

volatile std::sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int signal) { g_stop_signal = signal; }

// Looks in on the run every 10 ms of virtual time: ends it cleanly after Ctrl-C or a
// termination request, and shows progress on a terminal every 10 virtual seconds. It
// touches nothing the firmware or the trace can see.
class Supervisor {
 public:
  static constexpr sim::Nanos kCheckEvery = 10'000'000;
  static constexpr sim::Nanos kProgressEvery = 10'000'000'000;

  Supervisor(sim::Machine& m, sim::Nanos end, std::function<void()> finish)
      : m_(m), end_(end), finish_(std::move(finish)), show_progress_(isatty(STDERR_FILENO) != 0) {}

  void start() { m_.schedule_in(kCheckEvery, &Supervisor::check, this); }
  bool showed_progress() const { return shown_; }

 private:
  static void check(void* self, std::uint64_t) {
    auto& s = *static_cast<Supervisor*>(self);
    if (g_stop_signal != 0) {
      if (s.shown_) std::fputc('\n', stderr);
      std::fprintf(stderr, "rover-sim: stopped at %.3f s of virtual time\n", static_cast<double>(s.m_.now()) / 1e9);
      s.finish_();
      std::exit(128 + g_stop_signal);
    }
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
  std::function<void()> finish_;
  bool show_progress_;
  bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  rover_sim::RoverSimSettings settings;
  if (const int status = rover_sim::parse_command_line(argc, argv, settings); status >= 0) return status;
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
    std::string error;
    if (!live_view->serve(settings.ui_host, settings.ui_port, error)) {
      std::fprintf(stderr, "rover-sim: --ui: %s\n", error.c_str());
      return 2;
    }
    traces.add(*live_view);
    std::fprintf(stderr, "rover-sim: live page on http://%s:%d/\n", settings.ui_host.c_str(), live_view->port());
  }
  m.set_trace(traces.sink());

  const bool live = settings.speed != 0;
  sim::Board board(m);
  sim::ConsoleTerminal console([live](std::uint8_t byte) {
    std::fputc(byte, stdout);
    if (live) std::fflush(stdout);
  });
  board.attach(3, console);
  rover_sim::Devices devices;
  rover_sim::attach_devices(board, settings, devices);

  // Last words of every run: the end record, then everything written out.
  auto finish = [&traces, &m] {
    m.trace("end", "");
    traces.flush();
    std::fflush(stdout);
  };
  const sim::Nanos end = settings.duration.value_or(0);
  Supervisor supervisor(m, end, finish);
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
  supervisor.start();
  if (settings.duration) m.set_end_time(end);
  m.set_on_end([&finish, &supervisor, end] {
    finish();
    std::fprintf(stderr, "%srover-sim: %.3f s of virtual time passed\n", supervisor.showed_progress() ? "\n" : "",
                 static_cast<double>(end) / 1e9);
  });
  m.set_speed(settings.speed);

  if (m.tracing()) {
    char fields[48];
    std::snprintf(fields, sizeof fields, "\"seed\":%llu", static_cast<unsigned long long>(settings.seed));
    m.trace("power_on", fields);
  }
  // The image sets its clocks itself, from reset, as on the chip.
  if (!settings.image_path.empty()) image_run.run(board, settings);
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

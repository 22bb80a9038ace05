// rover-sim: powers the simulated LPC1768 on, runs the clock set-up and the firmware from
// reset, prints the console (port 3) on standard output byte for byte, and its own
// messages on standard error.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "LPC17xx.h"
#include "settings.h"
#include "sim/board.h"
#include "sim/console_terminal.h"
#include "sim/json_lines_trace.h"

int rover_firmware_main(void);
int telemetry_probe_main(void);

namespace {

constexpr sim::Nanos kProgressEvery = 10'000'000'000;  // 10 s of virtual time

struct Progress {
  sim::Machine* machine;
  sim::Nanos end;
};

// A line on standard error every 10 virtual seconds when it is a terminal.
void report_progress(void* context, std::uint64_t) {
  auto& p = *static_cast<Progress*>(context);
  const double seconds = static_cast<double>(p.machine->now()) / 1e9;
  if (p.end != 0)
    std::fprintf(stderr, "\rrover-sim: %.0f s of %.0f s virtual time", seconds, static_cast<double>(p.end) / 1e9);
  else
    std::fprintf(stderr, "\rrover-sim: %.0f s virtual time", seconds);
  std::fflush(stderr);
  p.machine->schedule_in(kProgressEvery, &report_progress, context);
}

}  // namespace

int main(int argc, char** argv) {
  rover_sim::RoverSimSettings settings;
  if (const int status = rover_sim::parse_command_line(argc, argv, settings); status >= 0) return status;

  sim::Machine& m = sim::machine();
  m.seed(settings.seed);

  std::unique_ptr<sim::JsonLinesTrace> trace;
  if (!settings.trace_path.empty()) {
    trace = std::make_unique<sim::JsonLinesTrace>(settings.trace_path);
    if (!trace->ok()) {
      std::fprintf(stderr, "rover-sim: cannot write the trace file '%s'\n", settings.trace_path.c_str());
      return 2;
    }
    m.set_trace(trace.get());
  }

  const bool live = settings.speed != 0;
  sim::Board board(m);
  sim::ConsoleTerminal console([live](std::uint8_t byte) {
    std::fputc(byte, stdout);
    if (live) std::fflush(stdout);
  });
  board.attach(3, console);

  Progress progress{&m, settings.duration.value_or(0)};
  if (isatty(STDERR_FILENO) != 0) m.schedule_in(kProgressEvery, &report_progress, &progress);
  if (settings.duration) m.set_end_time(*settings.duration);
  m.set_on_end([&trace, &progress, &m] {
    m.trace("end", "");
    if (trace) trace->flush();
    std::fflush(stdout);
    std::fprintf(stderr, "%srover-sim: %.3f s of virtual time passed\n", isatty(STDERR_FILENO) != 0 ? "\n" : "",
                 static_cast<double>(progress.end) / 1e9);
  });
  m.set_speed(settings.speed);

  if (m.tracing()) {
    char fields[48];
    std::snprintf(fields, sizeof fields, "\"seed\":%llu", static_cast<unsigned long long>(settings.seed));
    m.trace("power_on", fields);
  }

  SystemInit();
  if (settings.firmware == "telemetry-probe") {
    telemetry_probe_main();
  } else {
    rover_firmware_main();
  }
  std::fprintf(stderr, "rover-sim: the firmware's main returned\n");
  return 1;
}

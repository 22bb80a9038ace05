// sim-explore: the interrupt-point exploration of the flashable image. Each scenario's run
// is repeated with the SysTick's phase (or, before the scheduler starts, the device bytes)
// shifted so that an interrupt lands on every instruction the scenario's window executes;
// a watchdog declares hangs, and every run's line traffic is compared with the unshifted
// run's. It prints what it found, with the PC, the task and the shift of each hang so that
// the run can be replayed exactly (--replay). Exit status: 0 nothing found, 1 a hang or a
// stopped run, 2 a usage error or a scenario that could not be explored.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "explorer.h"
#include "sim/run/settings.h"
#include "web_answers.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

// Ctrl-C, a termination request or a closed pipe: the part now running is stopped with
// its runs, and the results folder removed.
void on_stop(int) {
  g_stop = 1;
  if (sim::explore::g_running_part > 0) kill(sim::explore::g_running_part, SIGTERM);
}

std::string scenario_help() {
  std::string help = "Scenario to explore (repeatable), or all:";
  for (const auto& s : sim::explore::scenarios()) help += "\n  " + s.name + ": " + s.description;
  return help;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sim::explore;
  CLI::App app{"sim-explore: lands interrupts on every instruction of a scenario's run of the image and watches for hangs",
               "sim-explore"};
  ExploreSettings settings;
  std::vector<std::string> names;
  std::string only, replay, until_text, quiet_text, settle_text, work_text;
  app.add_option("--image", settings.image_path, "The flashable image (ELF, for its symbols)")
      ->required()
      ->check(CLI::ExistingFile)
      ->type_name("FILE");
  app.add_option("--scenario", names, scenario_help())->required()->type_name("NAME");
  app.add_option("--jobs", settings.jobs, "Runs at a time (default 4)")->check(CLI::Range(1u, 64u))->type_name("N");
  app.add_option("--only", only, "Land the tick only on the instructions of this function (for example UARTSend)")
      ->type_name("FUNCTION");
  app.add_option("--draws", settings.draws, "Device-byte latencies drawn for the start-up window (default 200)")
      ->check(CLI::Range(1u, 100000u))
      ->type_name("N");
  app.add_option("--seed", settings.seed, "Seed of the runs' random generator and of the draws (default 1)")->type_name("N");
  app.add_option("--settle", settle_text, "How long each run goes on after the window (default 14s)")->type_name("TIME");
  app.add_option("--quiet", quiet_text, "The watchdog's limit: no byte and no task switch for this long (default 13s)")
      ->type_name("TIME");
  app.add_option("--replay", replay, "Run once with this shift (tick@FORK:DELTA or device@FORK:DELTA, as a report prints it)")
      ->type_name("SHIFT");
  app.add_option("--until", until_text, "With --replay: the virtual time the run ends at (default: as the exploration's)")
      ->type_name("TIME");
  app.add_option("--trace", settings.trace_path, "With --replay: the run as JSON Lines")->type_name("FILE");
  app.add_option("--vcd", settings.vcd_path, "With --replay: the run as a waveform")->type_name("FILE");
  app.add_option("--gdb", settings.gdb_port,
                 "With --replay: serve the GDB remote protocol on 127.0.0.1:PORT (0: a free port, printed); the core "
                 "waits at reset for the debugger and holds again at the moment the watchdog declares the hang")
      ->check(CLI::Range(0, 65535))
      ->type_name("PORT");
  app.add_option("--work", work_text, "Folder for the runs' results (default: a new one under the temporary folder)")
      ->type_name("DIR");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "sim-explore: %s (see --help)\n", e.what());
    return 2;
  }
  const auto time_option = [](const std::string& text, const char* name, sim::Nanos& out) {
    if (text.empty()) return true;
    const auto t = rover_sim::parse_duration(text);
    if (!t) {
      std::fprintf(stderr, "sim-explore: %s: '%s' is not a time (for example 14s, 500ms)\n", name, text.c_str());
      return false;
    }
    out = *t;
    return true;
  };
  sim::Nanos until = 0;
  if (!time_option(settle_text, "--settle", settings.settle) || !time_option(quiet_text, "--quiet", settings.quiet_limit) ||
      !time_option(until_text, "--until", until))
    return 2;

  std::vector<const Scenario*> chosen;
  for (const auto& name : names) {
    if (name == "all") {
      for (const auto& s : scenarios()) chosen.push_back(&s);
      continue;
    }
    const Scenario* s = find_scenario(name);
    if (s == nullptr) {
      std::fprintf(stderr, "sim-explore: --scenario: no scenario '%s' (see --help)\n", name.c_str());
      return 2;
    }
    chosen.push_back(s);
  }
  if (settings.gdb_port && replay.empty()) {
    std::fprintf(stderr, "sim-explore: --gdb goes with --replay: the debugger opens one run\n");
    return 2;
  }
  std::optional<Shift> shift;
  if (!replay.empty()) {
    shift = parse_shift(replay);

    if (!shift || chosen.size() != 1) {
      std::fprintf(stderr, "sim-explore: --replay: give one scenario and a shift as a report prints it (tick@FORK:DELTA)\n");
      return 2;
    }
  }
  std::optional<sim::cpu::FirmwareImage> image;
  try {
    image = sim::cpu::FirmwareImage::load(settings.image_path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sim-explore: --image: %s\n", e.what());
    return 2;
  }
  if (!only.empty()) {
    settings.only = ImagePlaces(*image).function(only);
    if (!settings.only) {
      std::fprintf(stderr, "sim-explore: --only: the image has no function '%s'\n", only.c_str());
      return 2;
    }
  }
  const bool own_work = work_text.empty();
  std::filesystem::path work;
  if (own_work) {
    std::string pattern = (std::filesystem::temp_directory_path() / "sim-explore-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("sim-explore: a folder for the results");
      return 2;
    }
    work = pattern;
  } else {
    work = work_text;
    std::error_code ec;
    std::filesystem::create_directories(work, ec);
    if (ec) {
      std::fprintf(stderr, "sim-explore: --work: cannot make '%s': %s\n", work_text.c_str(), ec.message().c_str());
      return 2;
    }
  }
  settings.work = work;
  settings.program = argv[0];

  WebAnswers web;
  if (!web.start()) {
    std::fprintf(stderr, "sim-explore: could not start the web answers on a loopback port\n");
    return 2;
  }
  settings.web_server = "127.0.0.1:" + std::to_string(web.port());

  std::signal(SIGINT, on_stop);
  std::signal(SIGTERM, on_stop);
  std::signal(SIGPIPE, on_stop);  // a reader of the report went away (| head)
  int status = 0;
  if (shift) {
    web.set_code(chosen.front()->code);
    status = replay_scenario(*image, *chosen.front(), settings, *shift, until);
  } else {
    std::size_t runs = 0, hangs = 0, divergences = 0, reorders = 0;
    for (const Scenario* s : chosen) {
      if (g_stop) break;
      web.set_code(s->code);
      const ScenarioReport r = explore_scenario(*image, *s, settings, stdout);
      runs += r.runs;
      hangs += r.hangs;
      divergences += r.divergences;
      reorders += r.reorders;
      if (r.failed) status = 2;
    }
    std::printf("== %zu scenarios, %zu interleavings, %zu hangs, %zu divergences (%zu of them lines in another order)\n",
                chosen.size(), runs, hangs, divergences, reorders);
    if (status == 0 && hangs > 0) status = 1;
  }
  if (own_work) std::filesystem::remove_all(work);
  if (g_stop) {
    std::fprintf(stderr, "sim-explore: stopped\n");
    return 130;
  }
  return status;
}

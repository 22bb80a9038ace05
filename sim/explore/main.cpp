// sim-explore: the interrupt-point exploration of the flashable image. Each scenario's run
// is repeated with the SysTick's phase (or, before the scheduler starts, the device bytes)
// shifted so that an interrupt lands on every instruction the scenario's window executes;
// a watchdog declares hangs, and every run's line traffic is compared with the unshifted
// run's. It prints what it found, with the PC, the task and the shift of each hang so that
// the run can be replayed exactly (--replay). A sweep can be split into parts run apart
// (--shard K/N --output FILE) and their files merged into the one report (--merge). Exit
// status: 0 nothing found, 1 a hang or a stopped run, 2 a usage error or a scenario that
// could not be explored.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "explorer.h"
#include "shards.h"
#include "sim/run/settings.h"
#include "web_answers.h"

namespace {

// Written by the signal handler and read by main between scenarios and at the end; volatile
// sig_atomic_t is the type a handler may write.
volatile std::sig_atomic_t g_stop = 0;

// Ctrl-C, a termination request or a closed pipe: the part now running is stopped with
// its runs, and the results folder removed.
void on_stop(int) {
  g_stop = 1;
  // The test matters: kill with pid 0 would signal this process's whole group. The handler does
  // nothing else, as the cleanup in main is not something a signal handler may do.
  if (sim::explore::g_running_part > 0) kill(sim::explore::g_running_part, SIGTERM);
}

// Built from the scenario list itself, so a scenario added there shows up in --help with no change
// here.
std::string scenario_help() {
  std::string help = "Scenario to explore (repeatable), or all:";
  for (const auto& s : sim::explore::scenarios()) help += "\n  " + s.name + ": " + s.description;
  return help;
}

// The report's last line, over every scenario; returns the exit status.
struct Totals {
  std::size_t runs = 0, hangs = 0, divergences = 0, reorders = 0;
  bool failed = false;
  void add(const sim::explore::ScenarioReport& r) {
    runs += r.runs;
    hangs += r.hangs;
    divergences += r.divergences;
    reorders += r.reorders;
    // Once set it stays set, whatever later scenarios report.
    failed = failed || r.failed;
  }
  int print(std::size_t scenarios) const {
    std::printf("== %zu scenarios, %zu interleavings, %zu hangs, %zu divergences (%zu of them lines in another order)\n",
                scenarios, runs, hangs, divergences, reorders);
    std::fflush(stdout);
    // A failure outranks hangs: a sweep with 3 hangs and one scenario that could not run returns
    // 2. Divergences alone leave the status at 0.
    return failed ? 2 : hangs > 0 ? 1 : 0;
  }
};

// What a part's results must share with the other parts' to merge: the image's content and
// every option that changes which runs the sweep has or what they do.
nlohmann::json sweep_settings(const sim::explore::ExploreSettings& s, const std::vector<std::string>& names,
                              const std::string& only) {
  std::ifstream in(s.image_path, std::ios::binary);
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  // The cast keeps a byte of 0x80 or more from being sign-extended, which would flip the upper
  // bits of the hash. The product wraps at 64 bits, as FNV-1a needs.
  for (char c; in.get(c);) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  // The names are recorded as typed, so "all" stays "all" and is not expanded. The number of jobs
  // and the work folder are left out, as they only say how and where the runs are made.
  return {{"image_fnv1a", hash}, {"scenarios", names}, {"only", only},    {"draws", s.draws},
          {"seed", s.seed},      {"settle", s.settle}, {"quiet", s.quiet_limit}};
}

// Reports from files alone, through the same printing and totals as a live sweep, so the exit
// status means the same. The replay commands name the image path of the first part, so `files`
// must not be empty; main calls this only when it is not.
int merge_parts(const std::vector<std::string>& files, const std::string& program) {
  using namespace sim::explore;
  try {
    std::vector<ShardResults> parts;
    for (const auto& f : files) parts.push_back(read_shard_results(f));
    const auto merged = merge_shard_results(parts);
    Totals totals;
    for (const auto& result : merged)
      totals.add(print_scenario_result(result, program, parts.front().image_path, stdout));
    return totals.print(merged.size());
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "sim-explore: --merge: %s\n", e.what());
    return 2;
  }
}

}  // namespace

// Options, scenario names and the image are all checked before the work folder is made, so an
// error in them leaves nothing behind. Only then come the folder, the web answers and the signal
// handlers, which the runs depend on, and last the replay or the sweep.
int main(int argc, char** argv) {
  using namespace sim::explore;
  CLI::App app{"sim-explore: lands interrupts on every instruction of a scenario's run of the image and watches for hangs",
               "sim-explore"};
  ExploreSettings settings;
  std::vector<std::string> names;
  std::string only, replay, until_text, quiet_text, settle_text, work_text, shard_text, output;
  std::vector<std::string> merge_files;
  // Neither the image nor the scenario is marked as required, because --merge does without both;
  // their presence is tested by hand after parsing.
  auto* image_option = app.add_option("--image", settings.image_path, "The flashable image (ELF, for its symbols)")
                           ->check(CLI::ExistingFile)
                           ->type_name("FILE");
  auto* scenario_option = app.add_option("--scenario", names, scenario_help())->type_name("NAME");
  app.add_option("--shard", shard_text,
                 "Run only part K of N equal parts of each sweep (the same runs whatever N); needs --output")
      ->type_name("K/N");
  app.add_option("--output", output, "Write the results (of a part, or of the whole sweep) to this file, for --merge")
      ->type_name("FILE");
  app.add_option("--merge", merge_files,
                 "Print the report of the whole sweep from the result files of all its parts (instead of running)")
      ->check(CLI::ExistingFile)
      ->type_name("FILES")
      ->excludes(image_option, scenario_option);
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
    // --help also arrives as a ParseError, with exit code 0, and app.exit prints it. Real errors
    // return 2 in place of the library's own codes, to keep 1 for hangs.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "sim-explore: %s (see --help)\n", e.what());
    return 2;
  }
  // An option not given counts as success and leaves `out` alone, so the default already in the
  // settings stands.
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
  // Comes before the test for an image and a scenario, since merging needs neither.
  if (!merge_files.empty()) return merge_parts(merge_files, argv[0]);
  if (settings.image_path.empty() || names.empty()) {
    std::fprintf(stderr, "sim-explore: give --image FILE and --scenario NAME (or --merge FILES; see --help)\n");
    return 2;
  }
  if (!shard_text.empty()) {
    const auto shard = parse_shard(shard_text);
    if (!shard) {
      std::fprintf(stderr, "sim-explore: --shard: '%s' is not K/N with 1 <= K <= N (for example 2/4)\n", shard_text.c_str());
      return 2;
    }
    // Asked for before any run, so that a long sweep of one part cannot end with its results lost.
    // The reverse is allowed: --output without --shard stores the whole sweep.
    if (output.empty()) {
      std::fprintf(stderr, "sim-explore: --shard needs --output FILE for its results (merged with --merge)\n");
      return 2;
    }
    settings.shard = *shard;
  }
  // 0 stays if --until is not given, and tells replay_scenario to use the exploration's own end.
  sim::Nanos until = 0;
  if (!time_option(settle_text, "--settle", settings.settle) || !time_option(quiet_text, "--quiet", settings.quiet_limit) ||
      !time_option(until_text, "--until", until))
    return 2;

  std::vector<const Scenario*> chosen;
  // Names are taken in the order given and repeats are kept: "all" followed by one name explores
  // that scenario twice.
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
    if (!shard_text.empty() || !output.empty()) {
      std::fprintf(stderr, "sim-explore: --replay runs one shift: no --shard or --output with it\n");
      return 2;
    }
    shift = parse_shift(replay);

    // The count is taken after "all" is expanded, so "all" passes only if there is a single
    // scenario.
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
  // Resolved here because it needs the loaded image's symbols. An unknown name is an error, as
  // ignoring it would silently sweep everything.
  if (!only.empty()) {
    settings.only = ImagePlaces(*image).function(only);
    if (!settings.only) {
      std::fprintf(stderr, "sim-explore: --only: the image has no function '%s'\n", only.c_str());
      return 2;
    }
  }
  // Decides the removal at the end: a folder named with --work is kept, with what the runs left in
  // it.
  const bool own_work = work_text.empty();
  std::filesystem::path work;
  if (own_work) {
    std::string pattern = (std::filesystem::temp_directory_path() / "sim-explore-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so `pattern` holds the real path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("sim-explore: a folder for the results");
      return 2;
    }
    work = pattern;
  } else {
    work = work_text;
    std::error_code ec;
    // A folder that already exists is no error and is used as it is.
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
  // The port is read after start() has succeeded, and the address must be in the settings before a
  // run is given them.
  settings.web_server = "127.0.0.1:" + std::to_string(web.port());

  std::signal(SIGINT, on_stop);
  std::signal(SIGTERM, on_stop);
  std::signal(SIGPIPE, on_stop);  // a reader of the report went away (| head)
  int status = 0;
  if (shift) {
    web.set_code(chosen.front()->code);
    status = replay_scenario(*image, *chosen.front(), settings, *shift, until);
  } else {
    ShardResults results;
    results.shard = settings.shard;
    results.image_path = settings.image_path;
    results.settings = sweep_settings(settings, names, only);
    Totals totals;
    for (const Scenario* s : chosen) {
      // A stop lets the scenario in progress return and be printed, then skips the rest.
      if (g_stop) break;
      web.set_code(s->code);
      results.scenarios.push_back(explore_scenario(*image, *s, settings));
      totals.add(print_scenario_result(results.scenarios.back(), settings.program, settings.image_path, stdout));
    }
    status = totals.print(chosen.size());
    // A stopped sweep writes no file, so its partial results cannot later be merged as a full
    // part.
    if (!output.empty() && !g_stop) {
      try {
        write_shard_results(output, results);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "sim-explore: --output: %s\n", e.what());
        // Replaces even a status of 1: without its file, the part cannot be merged.
        status = 2;
      }
    }
  }
  // Reached after a stop too, because the handler only sets a flag and lets main go on to here.
  if (own_work) std::filesystem::remove_all(work);
  if (g_stop) {
    std::fprintf(stderr, "sim-explore: stopped\n");
    // 128 + 2, the shell's convention for a process ended by SIGINT; given for all three signals,
    // whatever status the runs had.
    return 130;
  }
  return status;
}

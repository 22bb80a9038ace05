/*
 * Explores a scenario by forking one child process per role, waiting for it, and reading the JSON
 * file it leaves in the scenario's folder. A recording step comes first, because its window
 * supplies both the candidate shifts and the end time of the runs that follow. The baseline child
 * then gets this shard's candidates, and its summary goes into one JSON result. Printing works
 * from that result alone, so it needs no simulation state. Replay uses the same fork-and-wait path
 * for a single shift, recording first only when no end time is given.
 */
#include "explorer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <map>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

namespace sim::explore {

// Holds the child's pid from the fork until its wait ends, and 0 otherwise. It is volatile so that
// each store really happens, even though nothing in this file reads it back.
volatile pid_t g_running_part = 0;

namespace {

using json = nlohmann::json;

// One character time on the module's line (10 bits at the 9645 baud the driver's 9600 gives):
// the start-up window's device shifts are drawn below it.
constexpr Nanos kModuleCharTime = 1'036'800;

// Returns the raw wait status, or -1 if the fork failed, so a caller must decode it with WIFEXITED
// and WEXITSTATUS before using it as an exit code. Results proper travel through files in the work
// folder.
int run_role(const cpu::FirmwareImage& image, const Scenario& scenario, const ExploreSettings& settings, Role role,
             RoleInput input) {
  // Text still buffered at the fork would be copied into the child and could be written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The child inherits the parent's signal dispositions; with the defaults restored, an
    // interrupt or termination signal ends it directly.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // This call never returns, so the child cannot fall through into the parent's waiting code
    // below.
    run_exploration_process(image, scenario, settings, role, std::move(input));
  }
  g_running_part = pid;
  int status = 0;
  // A handled signal can interrupt the wait with EINTR; without the retry the child would be left
  // running and the status unset.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_running_part = 0;
  return status;
}

// An unreadable file and malformed JSON both give nullopt: parsing runs with exceptions off and
// reports an error as a discarded value.
std::optional<json> read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

struct Window {
  Nanos start = 0, end = 0;
  std::vector<Candidate> candidates;
  std::size_t executed = 0;
};

// Runs the recording part(s) of the scenario; nullopt after a message on standard error.
std::optional<Window> record_window(const cpu::FirmwareImage& image, const Scenario& scenario,
                                    const ExploreSettings& settings) {
  // The ordinary recording writes this file; the time-out scenario switches to hold.json below.
  std::filesystem::path file = settings.work / "record.json";
  if (scenario.window == WindowKind::TimeoutDuringFetch) {
    run_role(image, scenario, settings, Role::FindWake, {});
    const auto wake = read_json(settings.work / "wake.json");
    if (!wake) {
      std::fprintf(stderr, "sim-explore: %s: no queue time-out of the Status task was found\n", scenario.name.c_str());
      return std::nullopt;
    }
    RoleInput input;
    // The wake tick less one period is the tick before it, and the extra nanosecond starts the
    // hold just after that one. With a wake at 5'000'000 and a period of 1'000'000, the fork is at
    // 4'000'001.
    input.fork = (*wake)["wake"].get<Nanos>() - (*wake)["period"].get<Nanos>() + 1;
    run_role(image, scenario, settings, Role::RecordHold, input);
    file = settings.work / "hold.json";
  } else {
    run_role(image, scenario, settings, Role::Record, {});
  }
  const auto j = read_json(file);
  if (!j) {
    std::fprintf(stderr, "sim-explore: %s: the recording run left no window\n", scenario.name.c_str());
    return std::nullopt;
  }
  Window w;
  w.start = (*j)["window_start"];
  w.end = (*j)["window_end"];
  w.executed = (*j)["executed"].size();
  for (const auto& c : (*j)["candidates"]) {
    auto shift = parse_shift(c["shift"].get<std::string>());
    // A shift that does not parse is dropped. Without a recorded fork_at, the run forks at the
    // shift's own time. The index stays 0 here and is set when the sweep is divided.
    if (shift) w.candidates.push_back(Candidate{*shift, c["pc"], c["land"], c.value("fork_at", shift->fork)});
  }
  if (scenario.window == WindowKind::Startup) {
    // The fixed seed makes a repeated call draw the same latencies in the same order, which keeps
    // candidate numbers stable between shards. The bounds are inclusive, so a draw lies between 0
    // and 1'036'799 ns, and duplicates are possible. These candidates fork at 1 ns and have pc 0,
    // as they aim at no instruction.
    std::mt19937_64 rng(settings.seed);
    std::uniform_int_distribution<Nanos> latency(0, kModuleCharTime - 1);
    for (unsigned i = 0; i < settings.draws; ++i)
      w.candidates.push_back(Candidate{Shift{ShiftKind::Device, 1, static_cast<std::int64_t>(latency(rng))}, 0, 0, 1});
  }
  return w;
}

// Nine decimals keep single nanoseconds visible: 1'036'800 becomes "0.001036800 s".
std::string seconds(Nanos t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9f s", static_cast<double>(t) / 1e9);
  return text;
}

// Absent fields fall back to a placeholder, so an incomplete record still prints.
void print_run_line(std::FILE* out, const char* label, const json& r) {
  std::fprintf(out, "  %s (%s) at %s: pc %s, task %s\n", label, r.value("outcome", std::string("?")).c_str(),
               seconds(r.value("t", Nanos{0})).c_str(), r.value("where", std::string("?")).c_str(),
               r.value("task", std::string("?")).c_str());
  std::fprintf(out, "      %s\n", r.value("detail", std::string()).c_str());
}

}  // namespace

// Settings are taken by value because the work folder is narrowed to the scenario's own. A failed
// result carries "failed" and "message"; a complete one carries "window", "summary" and "wall".
json explore_scenario(const cpu::FirmwareImage& image, const Scenario& scenario, ExploreSettings settings) {
  json result{{"name", scenario.name}, {"description", scenario.description}};
  const auto wall_start = std::chrono::steady_clock::now();
  settings.work = settings.work / scenario.name;
  std::filesystem::create_directories(settings.work);
  const auto window = record_window(image, scenario, settings);
  if (!window) {
    result["failed"] = true;
    // The reason has already gone to standard error, and the printer skips an empty message.
    result["message"] = "";
    return result;
  }
  // This counts over the whole sweep, not just this shard's share.
  const auto early = std::count_if(window->candidates.begin(), window->candidates.end(),
                                   [](const Candidate& c) { return c.fork_at < c.shift.fork; });
  result["window"] = {{"start", window->start},
                      {"end", window->end},
                      {"executed", window->executed},
                      {"only", settings.only.has_value()},
                      {"early", early}};
  RoleInput input;
  for (std::size_t i = 0; i < window->candidates.size(); ++i) {
    if (!settings.shard.contains(i)) continue;
    input.candidates.push_back(window->candidates[i]);
    // The index is the position before filtering. If a shard holds candidates 4 and 9, they sit at
    // positions 0 and 1 here but keep indices 4 and 9.
    input.candidates.back().index = i;
  }
  // With the default settle time, a window ending at 2 s gives runs that end at 16 s.
  input.end = window->end + settings.settle;
  input.window_end = window->end;
  std::fprintf(stderr, "sim-explore: %s: %zu runs to %s of virtual time%s\n", scenario.name.c_str(),
               input.candidates.size(), seconds(input.end).c_str(),
               settings.shard.whole() ? ""
                                      : (" (part " + std::to_string(settings.shard.index) + " of " +
                                         std::to_string(settings.shard.count) + ")").c_str());
  // Success is judged by a readable summary, not by this status, which only feeds the failure
  // message. It is printed raw, so on Linux an exit code of 2 shows as 512.
  const int status = run_role(image, scenario, settings, Role::Baseline, input);
  const auto summary = read_json(settings.work / "summary.json");
  if (!summary) {
    result["failed"] = true;
    result["message"] = "the baseline run stopped without a summary (status " + std::to_string(status) + ")";
    return result;
  }
  result["summary"] = *summary;
  result["wall"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return result;
}

// Prints the result and returns its totals. A failed scenario returns early with the failed flag
// set and no counts added. Otherwise the hang total also includes a baseline that did not end "ok"
// and every stop: two hangs and one stop after a good baseline give 3.
ScenarioReport print_scenario_result(const json& result, const std::string& program, const std::string& image_path,
                                     std::FILE* out) {
  ScenarioReport report;
  const std::string name = result.at("name");
  std::fprintf(out, "== %s: %s\n", name.c_str(), result.at("description").get<std::string>().c_str());
  if (result.value("failed", false)) {
    const std::string message = result.value("message", std::string());
    if (!message.empty()) std::fprintf(out, "  %s\n", message.c_str());
    report.failed = true;
    std::fflush(out);
    return report;
  }
  const json& w = result.at("window");
  std::fprintf(out, "  window %s to %s: %zu instructions executed in thread mode%s\n", seconds(w.at("start")).c_str(),
               seconds(w.at("end")).c_str(), w.at("executed").get<std::size_t>(),
               w.at("only").get<bool>() ? " (in the --only function)" : "");
  if (const std::size_t early = w.at("early"); early > 0)
    std::fprintf(out, "  %zu runs forked before a connection of the module opened, their shift applied on time\n", early);
  const auto& s = result.at("summary");
  report.runs = s["runs"];
  const std::size_t aimed = s["aimed"];
  std::fprintf(out, "  interleavings run: %zu", report.runs);
  if (aimed > 0)
    std::fprintf(out, " (%zu aimed at an instruction, %zu landed on it exactly)", aimed, s["landed_exactly"].get<std::size_t>());
  std::fprintf(out, "; %zu distinct instructions interrupted\n", s["landing_pcs"].size());
  for (const auto& m : s["misses"])
    std::fprintf(out, "    aimed at %s, landed at %s\n", m["target"].get<std::string>().c_str(),
                 m["landed"].get<std::string>().c_str());
  if (s["not_started"].get<std::size_t>() > 0)
    std::fprintf(out, "  %zu runs not started: the baseline ended before their fork point\n",
                 s["not_started"].get<std::size_t>());
  if (s["baseline"]["outcome"] != "ok") {
    print_run_line(out, "BASELINE HANG", s["baseline"]);
    ++report.hangs;
  }
  for (const auto& h : s["hangs"]) {
    print_run_line(out, "HANG", h);
    const auto shift = parse_shift(h["shift"].get<std::string>());
    std::fprintf(out, "      shift: %s\n", shift ? shift->description().c_str() : "?");
    // A target of 0 means no particular instruction was aimed at. A null "landed" counts as not
    // exact, so only the aim is printed.
    if (h["target"].get<std::uint32_t>() != 0) {
      const bool exact = !h["landed"].is_null() && h["landed"] == h["target"];
      std::fprintf(out, "      the tick was aimed at %s%s\n", h["target_where"].get<std::string>().c_str(),
                   exact ? " and landed there" : "");
    }
    std::fprintf(out, "      replay: %s --image %s --scenario %s --replay %s --trace hang.jsonl\n", program.c_str(),
                 image_path.c_str(), name.c_str(), h["shift"].get<std::string>().c_str());
    ++report.hangs;
  }
  for (const auto& st : s["stops"]) {
    std::fprintf(out, "  STOP: %s; shift %s%s%s\n", st["detail"].get<std::string>().c_str(),
                 st["shift"].get<std::string>().c_str(), st["target"] == "" ? "" : ", aimed at ",
                 st["target"].get<std::string>().c_str());
    ++report.hangs;
  }
  // The divergences grouped by what differs (the line, the direction, the bytes each run
  // has there): one line each, with how many runs showed it and the first of them.
  struct Group {
    // Here byte is the lowest offset seen in the group, while first is the earliest entry in
    // summary order, so the two may come from different runs.
    std::size_t runs = 0, byte = 0;
    json first;
  };
  std::map<std::string, Group> groups;
  // The map iterates in key order, so this list keeps the order of first appearance for printing.
  std::vector<std::string> order;
  for (const auto& d : s["divergences"]) {
    ++report.divergences;
    if (d["kind"] == "order") ++report.reorders;
    // The shift is left out of the key, so different shifts that cause the same difference share a
    // group.
    const std::string key = d["kind"].get<std::string>() + "|" + std::to_string(d["port"].get<unsigned>()) +
                            d["dir"].get<std::string>() + "|" + d["baseline"].get<std::string>() + "|" +
                            d["run"].get<std::string>();
    auto [it, added] = groups.try_emplace(key);
    if (added) {
      order.push_back(key);
      it->second.first = d;
      // The field starts at 0, which would win every minimum below, so the first entry must set
      // it. Offsets 40, 12 and 57 then give 12.
      it->second.byte = d["byte"];
    }
    ++it->second.runs;
    it->second.byte = std::min(it->second.byte, d["byte"].get<std::size_t>());
  }
  for (const auto& key : order) {
    const Group& g = groups[key];
    const json& d = g.first;
    std::fprintf(out, "  DIVERGENCE (%s) in %zu runs, on port %u %s from byte %zu; the first: shift %s%s%s\n",
                 d["kind"] == "order" ? "lines in another order" : "content", g.runs, d["port"].get<unsigned>(),
                 d["dir"].get<std::string>().c_str(), g.byte, d["shift"].get<std::string>().c_str(),
                 d["target"] == "" ? "" : ", aimed at ", d["target"].get<std::string>().c_str());
    std::fprintf(out, "      baseline \"%s\"\n      run      \"%s\"\n", d["baseline"].get<std::string>().c_str(),
                 d["run"].get<std::string>().c_str());
  }
  const double wall = result.at("wall");
  std::fprintf(out, "  %zu hangs, %zu divergences (%zu of them lines in another order); %.1f s of wall time\n", report.hangs,
               report.divergences, report.reorders, wall);
  std::fflush(out);
  return report;
}

// An until of 0 means the end time must be worked out by recording the window again; any other
// value skips that. The result is the child's exit code, or 2 if the recording failed, the fork
// failed or a signal ended the child.
int replay_scenario(const cpu::FirmwareImage& image, const Scenario& scenario, ExploreSettings settings, Shift shift,
                    Nanos until) {
  settings.work = settings.work / scenario.name;
  std::filesystem::create_directories(settings.work);
  if (until == 0) {
    const auto window = record_window(image, scenario, settings);
    if (!window) return 2;
    // Only the window's end is used here; its candidates are discarded. The sum matches the
    // sweep's, so with the same settle time the replay runs as long as the original run was given.
    until = window->end + settings.settle;
  }
  RoleInput input;
  input.shift = shift;
  input.end = until;
  input.window_end = until;
  const int status = run_role(image, scenario, settings, Role::Replay, input);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

}  // namespace sim::explore

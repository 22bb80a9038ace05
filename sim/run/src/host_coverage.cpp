#include "sim/run/host_coverage.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#ifdef ROVER_HOST_COVERAGE
// libgcov's: writes every instrumented object's counters now (GCOV_PREFIX is read then).
extern "C" void __gcov_dump(void);
#endif

extern char** environ;

namespace rover_sim {
namespace {

namespace fs = std::filesystem;

bool fail(const std::string& why) {
  std::fprintf(stderr, "rover-sim: --coverage: %s\n", why.c_str());
  return false;
}

}  // namespace

#ifndef ROVER_HOST_COVERAGE

bool host_coverage_built() { return false; }
bool write_host_coverage(const std::string&) { return fail("this rover-sim's firmware does not count its lines"); }

#else

bool host_coverage_built() { return true; }

namespace {

// Runs argv to its end; its status, or -1 when it could not be started or did not end.
int run_tool(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Its output goes to `log` (Debian's geninfo warns of its own redefinitions on every run).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  // A few seconds at most for the firmware's objects; one that hangs is ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool write_host_coverage(const std::string& out) {
  static bool written = false;
  if (written) return true;
  written = true;
  // The counters of this run alone: gcov adds to files it finds, so a folder of its own
  // (runs side by side share the build's objects).
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "rover-sim-coverage-XXXXXX").string();
  if (ec || mkdtemp(pattern.data()) == nullptr) return fail("cannot make a folder for the counters");
  const fs::path counters = pattern;
  setenv("GCOV_PREFIX", counters.c_str(), 1);
  setenv("GCOV_PREFIX_STRIP", "0", 1);
  __gcov_dump();
  // geninfo finds each object's notes file beside its counters.
  const fs::path objects = ROVER_HOST_COVERAGE_OBJECTS;
  std::size_t units = 0;
  for (auto it = fs::recursive_directory_iterator(counters, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() != ".gcda") continue;
    const fs::path notes = fs::path("/") / fs::relative(it->path(), counters).replace_extension(".gcno");
    fs::create_symlink(notes, fs::path(it->path()).replace_extension(".gcno"), ec);
    if (ec) break;
    ++units;
  }
  if (ec || units == 0) {
    fs::remove_all(counters, ec);
    return fail("no counters were written (is " + objects.string() + " the build of this rover-sim?)");
  }
  const std::string source = ROVER_SOURCE_DIR;
  std::vector<std::string> argv = {ROVER_GENINFO,       "--quiet", "--test-name", "rover_sim",
                                   "--output-filename", out,       "--gcov-tool", ROVER_GCOV};
  // The firmware's own files, as the image's tracefile has them; not the host's kernel port.
  for (const char* folder : {"application", "device_library", "kernel", "rtos_support"})
    argv.insert(argv.end(), {"--include", source + "/" + folder + "/*"});
  argv.insert(argv.end(), {"--exclude", source + "/kernel/port/host/*"});
  // lcov 2 fails on an exclusion that matched nothing (1.x passes over it).
  if constexpr (ROVER_GENINFO_MAJOR >= 2) argv.insert(argv.end(), {"--ignore-errors", "unused"});
  argv.push_back(counters.string());
  const std::string log = (counters / "geninfo.log").string();
  const int status = run_tool(argv, log);
  std::string said;
  if (status != 0) {
    // Its last words make the message: the line that says what went wrong.
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);)
      if (!l.empty() && l.find("redefined at") == std::string::npos) said = l;
  }
  fs::remove_all(counters, ec);
  if (status != 0)
    return fail(status < 0 ? std::string("cannot run ") + ROVER_GENINFO + " to its end (scripts/setup installs lcov)"
                           : std::string(ROVER_GENINFO) + " failed on this run's counters: " + said);
  // The same summary as the image run's: source lines and functions, and how many ran
  // (a header's lines come once for each object that includes it: counted once).
  std::map<std::string, bool> lines, functions;  // "file:line" or "file:name" -> ran
  std::ifstream in(out);
  std::string file;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("SF:", 0) == 0) file = l.substr(3);
    // DA:LINE,COUNT, and FNDA:COUNT,NAME (lcov 1) or FNA:INDEX,COUNT,NAME (lcov 2)
    const bool line = l.rfind("DA:", 0) == 0, old_function = l.rfind("FNDA:", 0) == 0,
               new_function = l.rfind("FNA:", 0) == 0;
    if (!line && !old_function && !new_function) continue;
    auto comma = l.find(',');
    const std::size_t count_at = line ? comma + 1 : old_function ? 5 : comma + 1;
    if (new_function && comma != std::string::npos) comma = l.find(',', comma + 1);
    if (comma == std::string::npos) continue;
    const std::string key = file + ":" + (line ? l.substr(3, comma - 3) : l.substr(comma + 1));
    (line ? lines : functions)[key] |= std::strtoull(l.c_str() + count_at, nullptr, 10) > 0;
  }
  const auto ran = [](const std::map<std::string, bool>& m) {
    std::size_t n = 0;
    for (const auto& [key, yes] : m) n += yes ? 1 : 0;
    return n;
  };
  const std::size_t lines_hit = ran(lines), functions_hit = ran(functions);
  std::fprintf(stderr,
               "rover-sim: coverage: %zu of %zu lines, %zu of %zu functions of the host build's firmware ran; %s\n",
               lines_hit, lines.size(), functions_hit, functions.size(), out.c_str());
  return true;
}

#endif

}  // namespace rover_sim

/*
 * Runs many scenario files side by side, each in a process of its own, and sums them up.
 * run_scenario_set() starts children through spawn(), up to the job limit, and collects each one's
 * result from files in a temporary folder as it exits. Children may end in any order, so results
 * are stored by file index and reports are printed in file order. passed_on_words() prepares the
 * options that children share with the parent, and shell_word() quotes a word for a shell command.
 */
#include "sim/scenario/scenario_set.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sim/scenario/scenario_result.h"

// POSIX leaves this declaration to the program; it hands the parent's environment on to the
// children.
extern char** environ;

namespace sim::scenario {
namespace {

// A file that cannot be opened reads as empty text, which from_json() then rejects.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files one child writes: its JSON result, standard output and standard error.
struct Child {
  std::size_t index;
  std::string result_path, out_path, err_path;
};

// Starts one scenario's run with its standard output and error in files.
pid_t spawn(const std::string& program, const std::vector<std::string>& words, const std::string& file,
            const Child& child) {
  std::vector<std::string> args = {program};
  args.insert(args.end(), words.begin(), words.end());
  for (const char* w : {"--scenario"}) args.emplace_back(w);
  args.push_back(file);
  args.emplace_back("--scenario-result");
  args.push_back(child.result_path);
  std::vector<char*> argv;
  // The pointers are taken only after args is complete, because growing the vector could move the
  // strings and leave them dangling.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty standard input keeps the children from competing for the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // The program itself, whatever argv[0] says.
  const int error = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn() returns the error number itself and does not report through errno.
  if (error != 0) {
    std::fprintf(stderr, "rover-sim: cannot start a run for %s: %s\n", file.c_str(), std::strerror(error));
    return -1;
  }
  return pid;
}

}  // namespace

// Drops the options that belong to the set as a whole, with their values, since spawn() gives each
// child its own scenario and result path. "--scenario a b --jobs 4 --x" leaves just "--x".
std::vector<std::string> passed_on_words(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    const std::string w = argv[i];
    if (w == "--scenario") {
      while (i + 1 < argc && argv[i + 1][0] != '-') ++i;
      continue;
    }
    // The value is the next word and has to go too, or the child would see it as a stray argument.
    if (w == "--jobs" || w == "--junit" || w == "--scenario-result" || w == "--gdb") {
      ++i;
      continue;
    }
    bool dropped = false;
    for (const char* name : {"--scenario=", "--jobs=", "--junit=", "--scenario-result=", "--gdb="})
      dropped |= w.rfind(name, 0) == 0;
    if (!dropped) out.push_back(w);
  }
  return out;
}

// Plain words stay readable. Others are put in single quotes, where only the quote itself needs
// care: it's becomes 'it'\''s', and an empty word becomes ''.
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789-_./=:,@%+") == std::string::npos;
  if (plain) return word;
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

int run_scenario_set(const std::string& program, const std::vector<std::string>& words,
                     const std::vector<std::string>& files, int jobs, const std::string& junit_path) {
  // mkdtemp() writes the final name into this array, so it must be writable and outlive dir, which
  // points into it.
  char pattern[] = "/tmp/rover-scenarios-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) {
    std::fprintf(stderr, "rover-sim: cannot make a folder for the runs' results: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<Child> children;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string base = std::string(dir) + "/" + std::to_string(i);
    children.push_back({i, base + ".json", base + ".out", base + ".err"});
  }
  std::vector<ScenarioResult> results(files.size());
  std::vector<bool> finished(files.size(), false);
  std::size_t next = 0;
  std::size_t printed = 0;
  std::map<pid_t, std::size_t> running;
  std::fprintf(stderr, "rover-sim: %zu scenario files, %d at a time\n", files.size(), jobs);
  while (next < files.size() || !running.empty()) {
    while (next < files.size() && running.size() < static_cast<std::size_t>(jobs)) {
      const pid_t pid = spawn(program, words, files[next], children[next]);
      if (pid < 0) {
        results[next].file = files[next];
        results[next].name = files[next];
        results[next].error = "the run could not start";
        // A run that never started counts as finished, so the reports of later files are not held
        // back by it.
        finished[next] = true;
      } else {
        running[pid] = next;
      }
      ++next;
    }
    if (running.empty()) break;
    int raw = 0;
    const pid_t pid = ::waitpid(-1, &raw, 0);
    if (pid < 0) {
      // A signal only interrupted the wait; the children are still running.
      if (errno == EINTR) continue;
      break;
    }
    const auto it = running.find(pid);
    if (it == running.end()) continue;
    const std::size_t i = it->second;
    running.erase(it);
    const Child& c = children[i];
    auto result = from_json(slurp(c.result_path));
    // Death by a signal becomes 128 plus its number, as shells do: signal 11 gives 139.
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // Status 0 or 1 with a readable result is a normal end. With any other status even a readable
    // result is set aside and an error takes its place.
    if (!result || (status != 0 && status != 1)) {
      ScenarioResult broken;
      broken.file = files[i];
      broken.name = files[i];
      std::string err = slurp(c.err_path);
      // The end of the error output is kept, since the last messages are the ones nearest the
      // crash.
      if (err.size() > 4000) err = "..." + err.substr(err.size() - 4000);
      broken.error = "the run ended with status " + std::to_string(status) + " without a result:\n" + err;
      results[i] = broken;
    } else {
      results[i] = *result;
    }
    finished[i] = true;
    // Reports whole and in the files' order, as soon as the earlier ones are in.
    while (printed < files.size() && finished[printed]) {
      // If file 0 is still running when 1 and 2 end, nothing is printed; once it ends, all three
      // follow in order.
      std::fputs(slurp(children[printed].out_path).c_str(), stdout);
      if (!results[printed].error.empty())
        std::printf("ERROR %s: %s\n", files[printed].c_str(), results[printed].error.c_str());
      std::fflush(stdout);
      ++printed;
    }
  }
  int passed = 0;
  // An entry with an error does not count as passed, whatever its flag says.
  for (const auto& r : results) passed += r.passed && r.error.empty() ? 1 : 0;
  std::printf("%d of %zu scenarios passed\n", passed, results.size());
  int status = passed == static_cast<int>(results.size()) ? 0 : 1;
  if (!junit_path.empty()) {
    std::ofstream out(junit_path, std::ios::binary | std::ios::trunc);
    out << to_junit(results);
    // Flushed before the test, because buffered data may fail to write only at this point. An
    // unwritten report turns the status to 1 even when all scenarios passed.
    out.flush();
    if (!out) {
      std::fprintf(stderr, "rover-sim: cannot write the JUnit file '%s'\n", junit_path.c_str());
      status = 1;
    }
  }
  std::error_code ec;
  // With an error code passed in, a folder that cannot be removed neither throws nor changes the
  // status.
  std::filesystem::remove_all(dir, ec);
  return status;
}

}  // namespace sim::scenario

// Child and parent halves of a power-on: the child writes tagged lines into a pipe (trace
// records and reports, one stream so that their order is kept), the parent reads them
// until the pipe closes and then collects the exit status.
#include "power_on.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "sim/chip/system_control_space.h"
#include "sim/core/vectors.h"

namespace rover::test {
namespace {

// Runs a test body in a forked child and rebuilds its output in the parent. In the child, the
// trace sink and report both append to g_out, and flush_child empties it into the pipe; run_child
// never returns but leaves through _exit with a status that tells how the run ended. In the
// parent, power_on cuts the stream into lines, and parse_line sorts them by tag into a
// PowerOnResult. Both globals are put to use only after the fork, on the child's side.
int g_child_fd = -1;
std::string g_out;  // child side: lines not yet written

// A pipe may take less than it is offered, so this loops until all is written. An interrupted
// write is retried; any other failure ends the loop and the rest is discarded.
void flush_child() {
  std::size_t done = 0;
  while (done < g_out.size()) {
    const ssize_t n = ::write(g_child_fd, g_out.data() + done, g_out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  g_out.clear();
}

// A raw newline would end the line early in the pipe, so it is sent as a backslash and an n. The
// parent does not turn it back, so results hold the escaped form.
void append_escaped(std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      g_out += "\\n";
    } else {
      g_out += c;
    }
  }
}

class PipeTraceSink final : public sim::TraceSink {
 public:
  // Keeps a reference, so the vector must outlive the sink.
  explicit PipeTraceSink(const std::vector<std::string>& events) : events_(events) {}
  void record(sim::Nanos t, std::string_view ev, std::string_view fields) override {
    if (!events_.empty()) {
      bool wanted = false;
      for (const auto& e : events_) wanted = wanted || e == ev;
      if (!wanted) return;
    }
    g_out += "T ";
    g_out += std::to_string(t);
    g_out += ' ';
    g_out += ev;
    g_out += ' ';
    append_escaped(fields);
    g_out += '\n';
    // Trace lines are batched to save system calls. Those still waiting when a signal kills the
    // child are lost.
    if (g_out.size() > 64 * 1024) flush_child();
  }

 private:
  const std::vector<std::string>& events_;
};

[[noreturn]] void run_child(const PowerOnOptions& options, const std::function<void()>& body) {
  // Real time, not virtual: when it runs out, SIGALRM kills the child, and the parent sees a
  // signal instead of an exit status.
  alarm(options.wall_limit_seconds);
  sim::MachineScope scope;
  sim::Machine& m = scope.get();
  sim::SystemControlSpace scs(m);
  if (options.system_control) m.map(sim::SystemControlSpace::kBase, sim::SystemControlSpace::kSize, scs);
  sim::install_vector_table(m);
  m.seed(options.seed);
  PipeTraceSink sink(options.trace_events);
  if (options.trace) m.set_trace(&sink);
  m.set_end_time(options.end_time);
  // _exit: the child must not run the test program's destructors or flush its buffers.
  m.set_on_end([] {
    // _exit flushes nothing itself, so both the pipe lines and stdio are written out first.
    flush_child();
    std::fflush(nullptr);
    ::_exit(0);
  });
  // Runs after the trace and end time are set, so records made during setup are forwarded too.
  if (options.setup) options.setup(m);
  body();
  flush_child();
  std::fflush(nullptr);
  ::_exit(kExitBodyReturned);
}

void parse_line(std::string_view line, PowerOnResult& result) {
  if (line.starts_with("R ")) {
    result.reports.emplace_back(line.substr(2));
    return;
  }
  if (!line.starts_with("T ")) return;
  // Stored with its tag still on; the newline that the reader cut off is put back.
  result.trace_text.append(line);
  result.trace_text += '\n';
  line.remove_prefix(2);
  TraceRecord r;
  // Only the first two spaces separate, so fields may contain spaces. For 500000 keep "a":2 they
  // stand at 6 and 11, and the kind is the 11 - 6 - 1 = 4 characters from 7.
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  r.t = std::strtoull(std::string(line.substr(0, sp1)).c_str(), nullptr, 10);
  r.ev = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.fields = sp2 == std::string_view::npos ? std::string() : std::string(line.substr(sp2 + 1));
  result.trace.push_back(std::move(r));
}

// Linux lists one directory entry here per thread, so a single-threaded process gives 1.
std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

std::vector<TraceRecord> PowerOnResult::records(std::string_view ev) const {
  std::vector<TraceRecord> out;
  for (const auto& r : trace)
    if (r.ev == ev) out.push_back(r);
  return out;
}

std::string PowerOnResult::describe() const {
  std::string s = exited ? "exited with status " + std::to_string(exit_status) : "killed by signal " + std::to_string(signal);
  s += "; reports:";
  for (const auto& r : reports) s += "\n  " + r;
  return s;
}

PowerOnResult power_on(const PowerOnOptions& options, const std::function<void()>& body) {
  if (options.end_time == 0) throw std::invalid_argument("power_on: an end time is required");
  // A thread of this process may hold a lock at the fork (the sanitizers' allocator does
  // not guard its own), which the child then waits on for ever.
  if (const std::size_t threads = threads_of_this_process(); threads != 1)
    throw std::logic_error("power_on: the test process runs " + std::to_string(threads) +
                           " threads; a forked child would keep the locks they hold: start them in "
                           "PowerOnOptions::after_fork");
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("power_on: pipe failed");
  // Text left in the stdio buffers would be copied by the fork and printed by both processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("power_on: fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    g_child_fd = fds[1];
    run_child(options, body);
  }
  ::close(fds[1]);
  if (options.after_fork) options.after_fork();

  PowerOnResult result;
  std::string pending;
  char buf[65536];
  // read returns 0 only when no write end is open, which is why the parent closed its own copy
  // after the fork.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    // A read can end in the middle of a line. From "R ab\nT 5" the first line is parsed, start
    // becomes 5, and "T 5" waits for the next read.
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      parse_line(std::string_view(pending).substr(start, nl - start), result);
    pending.erase(0, start);
  }
  ::close(fds[0]);
  // Waiting comes after reading: a child blocked on a full pipe would never exit.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Flushes at once, so the line, and the trace lines queued before it, survive if the child is
// killed later.
void report(std::string_view line) {
  g_out += "R ";
  append_escaped(line);
  g_out += '\n';
  flush_child();
}

void report_at(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Cuts the formatted text to 511 characters; the time prefix is added afterwards and does not
  // count.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  report("t=" + std::to_string(sim::machine().now()) + " " + text);
}

}  // namespace rover::test

// rover-sim as a child process that a test can watch and signal: standard error comes
// through a pipe (read as it is written), the exit is awaited on a pidfd, and every wait
// is bounded by a time-out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace sim_process {

class SimProcess {
 public:
  // Starts `program` with `args`; standard output goes to `out_path` ("/dev/null" by
  // default) or, when `out_fd` is given, to that descriptor; standard error to the pipe
  // this object reads.
  SimProcess(const std::string& program, const std::vector<std::string>& args,
             const std::string& out_path = "/dev/null", int out_fd = -1) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = out_fd >= 0 ? out_fd : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    err_ = err[0];
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~SimProcess() {
    if (!exited_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
    }
    if (err_ >= 0) ::close(err_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool started() const { return pid_ > 0 && pidfd_ >= 0; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // Reads standard error until it holds `text`, the process ends, or `limit` passes.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (err_text_.find(text) == std::string::npos) {
      if (!read_stderr_until(deadline)) return err_text_.find(text) != std::string::npos;
    }
    return true;
  }
  // Waits up to `limit` for the process to end; true once it has (status() then says how).
  bool wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{pidfd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
        int raw = 0;
        if (::waitpid(pid_, &raw, 0) == pid_) {
          exited_ = true;
          status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
      }
    }
    // What it wrote last, now that the pipe is closed.
    while (read_stderr_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
    }
    return true;
  }
  // The exit status, 128 + N for a death by signal N.
  int status() const { return status_; }
  const std::string& err() const { return err_text_; }

 private:
  // One read of standard error; false at its end or at the deadline.
  bool read_stderr_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || err_ < 0) return false;
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n <= 0) return false;
    err_text_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string err_text_;
};

}  // namespace sim_process

// fork/exec with the child's output on a pipe that a thread drains.
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

namespace rover::web::test {

// Runs a program as a child process and collects what it prints. The constructor forks, starts a
// thread that appends the child's output to a string under a mutex, and polls that string until
// the ready line gives the port, the child exits or time runs out. The child is waited for
// successfully only once: reaped_ records it, and later calls use the stored status_.
std::vector<std::string> rover_web_command(std::vector<std::string> args) {
  args.insert(args.begin(), ROVER_WEB_BINARY);
  return args;
}

ServerProcess::ServerProcess(std::vector<std::string> command, std::chrono::milliseconds ready_timeout) {
  // Everything the child needs is made before the fork: it may only exec after it.
  std::vector<char*> argv;
  // The pointers lead into the strings of command, which must stay unchanged until the child has
  // called exec.
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  // The copies that dup2 makes lack the close-on-exec flag, so the new program keeps only its
  // stdout and stderr as writers.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  out_ = pipe_fds[0];
  if (pid_ < 0) return;
  reader_ = std::thread([this] {
    char buf[4096];
    ssize_t n;
    // The loop ends when the last writer has closed the pipe, which is why the parent closes its
    // own write end first.
    while ((n = ::read(out_, buf, sizeof buf)) > 0) {
      std::lock_guard lock{mutex_};
      output_.append(buf, static_cast<std::size_t>(n));
    }
  });
  const std::regex ready_line{R"(listening on http://127\.0\.0\.1:(\d+)/)"};
  const auto deadline = std::chrono::steady_clock::now() + ready_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    std::string text = output();
    if (std::regex_search(text, m, ready_line)) {
      port_ = std::stoi(m[1]);
      return;
    }
    int status = 0;
    // A child that exits early ends the wait at once, and port_ stays -1.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
      return;
    }
    ::poll(nullptr, 0, 10);
  }
}

ServerProcess::~ServerProcess() {
  // The order matters: a living child would keep the pipe open and the join waiting, and the
  // thread reads out_ until it ends.
  if (pid_ > 0 && !reaped_) kill_hard();
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

std::string ServerProcess::output() const {
  std::lock_guard lock{mutex_};
  return output_;
}

void ServerProcess::reap() {
  if (reaped_ || pid_ <= 0) return;
  ::waitpid(pid_, &status_, 0);
  reaped_ = true;
}

void ServerProcess::kill_hard() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  reap();
}

int ServerProcess::stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_ && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
      else ::poll(nullptr, 0, 10);
    }
    if (!reaped_) {
      kill_hard();
      return -1;
    }
  }
  // Death by a signal also gives -1, since there is no exit status then.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace rover::web::test

// rover-web as a child process, for what an in-process server cannot show: a kill -9 and
// a restart, or a database on a file system of its own. The port comes from its ready
// line; every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rover::web::test {

class ServerProcess {
 public:
  // `command`: the program and its arguments (rover-web itself, or a wrapper that ends by
  // exec'ing it). Waits up to `ready_timeout` for the ready line.
  explicit ServerProcess(std::vector<std::string> command,
                         std::chrono::milliseconds ready_timeout = std::chrono::seconds(20));
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string output() const;

  // SIGKILL, then waits for the process to be gone.
  void kill_hard();
  // SIGTERM; the exit status, or -1 when it had to be killed after `timeout`.
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void reap();

  pid_t pid_ = -1;
  int port_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  mutable std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

// The rover-web program under test with `args`.
std::vector<std::string> rover_web_command(std::vector<std::string> args);

}  // namespace rover::web::test

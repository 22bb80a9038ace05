// An HTTP server on an ephemeral loopback port that answers a table of paths and records
// the target of every request. It listens from construction on (connections wait in the
// socket's backlog) and serves from start(); its destructor stops it within seconds
// whatever state it is in: never started, still starting, serving.
//
// A process that forks without exec (rover::test::power_on) must fork before start():
// the child keeps, held for ever, every lock a server thread held at the fork.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::testing {

class StandInServer {
 public:
  // The body of the answer to one request, given its target ("/path?query").
  using Answer = std::function<std::string(const std::string& target)>;

  StandInServer();
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // Before start(): GET `path` is answered by `answer`, as `content_type`.
  void answer(const std::string& path, Answer answer, std::string content_type = "text/html");
  // Serves from now on; waits (bounded) until the accept loop runs. False if it does not.
  bool start();

  int port() const { return port_; }  // <= 0: binding failed
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets();
  void clear_targets();
  // A long run (a benchmark, a soak) keeps no targets, so that its memory stays flat.
  void record_targets(bool on) { recording_ = on; }

 private:
  void stop();

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> listen_returned_{false};
  std::atomic<bool> recording_{true};
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

}  // namespace sim::testing

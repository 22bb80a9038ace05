// The scenario runner's own web server for the robot, on a free loopback port (the shared
// stand-in server): it answers the firmware's three paths with the pages rover-web sends
// (protocol/command_page.h), handing out the command codes a scenario queues, one per
// fetch, oldest first.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "sim/testing/stand_in_server.h"

namespace sim::scenario {

class CommandServer {
 public:
  // Listens on 127.0.0.1 at a free port and serves; throws std::runtime_error when it cannot.
  CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  int port() const { return server_.port(); }
  void queue(int code);

 private:
  sim::testing::StandInServer server_;
  std::mutex mutex_;
  std::deque<int> codes_;
};

// Queues a command at a rover-web (--web-server) through its operator API; empty on
// success, else why not. Bounded by a few seconds of wall time.
std::string queue_at_rover_web(const std::string& host, int port, int code);

}  // namespace sim::scenario

// The web application as the exploration's runs meet it: the firmware's three paths on a
// loopback port of its own, answered from a thread. Every answer depends on the scenario
// alone, never on how many requests came before, so that the many runs forked from one
// run, which all ask at once, each get the answers of a lone robot.
#pragma once

#include <httplib.h>

#include <atomic>
#include <optional>
#include <thread>

namespace sim::explore {

class WebAnswers {
 public:
  WebAnswers() = default;
  ~WebAnswers();
  WebAnswers(const WebAnswers&) = delete;
  WebAnswers& operator=(const WebAnswers&) = delete;

  // Listens on an ephemeral loopback port; false if none could be bound.
  bool start();
  int port() const { return port_; }
  // What the command page offers from now on (none: a page without a code).
  void set_code(std::optional<int> code) { code_ = code ? *code : kNoCode; }

 private:
  static constexpr int kNoCode = -1000;
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<int> code_{kNoCode};
};

}  // namespace sim::explore

// The web application as the exploration's runs meet it: the firmware's three paths on a
// loopback port of its own. Every answer depends on the scenario alone, never on how many
// requests came before, so that the many runs forked from one run, which all ask at once,
// each get the answers of a lone robot.
//
// The server lives in a process of its own, forked before any thread exists: the
// exploration forks its runs, and a fork of a process with a server thread can copy a lock
// that thread held, which leaves the run waiting for ever.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>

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
  void set_code(std::optional<int> code) { code_->store(code ? *code : kNoCode); }

 static constexpr int kNoCode = -1000;  // the command page offers no code

 private:
  pid_t server_ = -1;
  int port_ = -1;
  std::atomic<int>* code_ = nullptr;  // shared with the server process
};

}  // namespace sim::explore

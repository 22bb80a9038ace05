// The web application's three firmware paths on a stand-in server: the command page
// carries the code a command source gives for each fetch, the two reports get their
// answer. Starts and stops as StandInServer does.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/testing/stand_in_server.h"

namespace sim::testing {

class FirmwareStandIn {
 public:
  // The code the page carries at a fetch (counted from 0); none: a page without a code.
  using Commands = std::function<std::optional<int>(unsigned long fetch)>;

  // Codes in turn, each fetch the next; the last one repeats. Empty: 0 at every fetch.
  static Commands scripted(std::deque<int> codes);
  // 0..4 in turn, and every `without`-th page (if not 0) carries none.
  static Commands cycling(unsigned long without);

  explicit FirmwareStandIn(Commands commands = scripted({}));

  bool start() { return server_.start(); }
  int port() const { return server_.port(); }
  std::string address() const { return server_.address(); }
  std::vector<std::string> targets() { return server_.targets(); }
  void record_targets(bool on) { server_.record_targets(on); }

  // From the next fetch on, with the fetches counted and the targets recorded afresh.
  void script(std::deque<int> codes);
  unsigned long fetches() const;
  unsigned long reports() const;

 private:
  std::string command_page();

  StandInServer server_;
  mutable std::mutex mutex_;
  Commands commands_;
  unsigned long fetches_ = 0;
  unsigned long reports_ = 0;
};

}  // namespace sim::testing

// The bench's controls during a run: the live page's requests and, for a replay, the
// control records of an earlier run's trace. Both are taken at the same instants, every
// 10 ms of virtual time on the machine's own thread, and each one applied is traced as a
// `control` record there, so that replaying a trace's controls gives the same run. Pause
// and speed only pace the run: they are never traced.
#pragma once

#include <deque>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "sim/core/machine.h"
#include "sim/run/devices.h"

namespace sim {
class LiveView;
}

namespace rover_sim {

class BenchControls {
 public:
  static constexpr sim::Nanos kTakeEvery = 10'000'000;

  // `page` is the live page, or null.
  BenchControls(sim::Machine& m, Devices& devices, sim::LiveView* page) : m_(m), devices_(devices), page_(page) {}

  // The `control` records of a JSON Lines trace (rover-sim --trace); false with a message.
  bool load_replay(const std::string& path, std::string& error);
  // Takes controls from now on, when there is a page or something to replay.
  void start();

  // Applies one checked control (sim::LiveView::check_control) to the bench and traces it.
  static void apply(sim::Machine& m, Devices& devices, const nlohmann::json& control);

 private:
  static void take(void* self, std::uint64_t);

  sim::Machine& m_;
  Devices& devices_;
  sim::LiveView* page_;
  std::deque<std::pair<sim::Nanos, nlohmann::json>> replay_;
};

}  // namespace rover_sim

// Hands every trace record to several sinks in turn, so that the JSON Lines, VCD and
// Perfetto files of one run are written from the same records.
#pragma once

#include <vector>

#include "sim/core/machine.h"

namespace sim {

class TraceFanout final : public TraceSink {
 public:
  // `sink` must outlive the fan-out; records reach the sinks in the order they were added.
  void add(TraceSink& sink) { sinks_.push_back(&sink); }
  std::size_t size() const { return sinks_.size(); }
  void record(Nanos t, std::string_view ev, std::string_view fields) override;

 private:
  std::vector<TraceSink*> sinks_;
};

}  // namespace sim

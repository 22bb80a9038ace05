/*
 * Passes each record unchanged to every sink, in sinks_ order.
 */
#include "sim/trace/trace_fanout.h"

namespace sim {

void TraceFanout::record(Nanos t, std::string_view ev, std::string_view fields) {
  for (TraceSink* sink : sinks_) sink->record(t, ev, fields);
}

}  // namespace sim

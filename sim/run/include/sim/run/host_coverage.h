// The firmware's line coverage by a run of the host build: in the host-coverage build
// (ROVER_HOST_COVERAGE) the firmware's sources are compiled with gcc's --coverage, and at
// the end of the run their counters go to a folder of this run's own, from which lcov's
// geninfo writes the tracefile of the firmware's files, the same kind the image run
// writes from the core. Every other build refuses --coverage without --image.
#pragma once

#include <string>

namespace rover_sim {

// Whether this program's firmware was compiled to count its lines.
bool host_coverage_built();

// Writes the lcov tracefile of the firmware's sources (application/, device_library/,
// kernel/ but its host port) by this run so far to `out`, once; false after a one-line
// message on standard error.
bool write_host_coverage(const std::string& out);

}  // namespace rover_sim

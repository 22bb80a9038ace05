/*
 * Flushes all stdio output, then ends the process without destructors or exit handlers.
 */
#include "sim/core/exit_status.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

void power_off(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace sim

/*
 * Forwards both waits to the machine, which moves virtual time.
 */
#include "platform_spin.h"

#include "sim/core/machine.h"

void PlatformSpin(std::uint32_t passes) { sim::machine().spin(passes); }

void PlatformPoll() { sim::machine().poll(); }

// Binds the firmware's handlers to the machine's exceptions by their vector-table names,
// as the chip's start-up code does. A name the firmware does not define falls back to the
// default handler, an endless loop in which time still passes.
#pragma once

#include "sim/core/machine.h"

namespace sim {
void install_vector_table(Machine& m);
}

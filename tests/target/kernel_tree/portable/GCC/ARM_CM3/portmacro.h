// Stand-in for the V6.1.1 release's portmacro.h, for the test of ROVER_KERNEL_SOURCE: ours.
#include "../../../../../../kernel/port/cortex_m3/portmacro.h"

// Stand-in for the V6.1.1 release's list.h, for the test of ROVER_KERNEL_SOURCE: ours.
#include "../../../../kernel/include/list.h"

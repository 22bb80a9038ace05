// Stand-in for the V6.1.1 release's FreeRTOS.h, for the test of ROVER_KERNEL_SOURCE: ours.
#include "../../../../kernel/include/FreeRTOS.h"

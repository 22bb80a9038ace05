// The kernel's application hooks for the telemetry client's test program, which creates
// mutexes but never starts the scheduler: a failed allocation stops as the firmware does.
#include "FreeRTOS.h"
#include "platform_spin.h"
#include "task.h"

extern "C" void vApplicationMallocFailedHook(void) {
  for (;;) PlatformSpin(7140);
}

extern "C" void vApplicationStackOverflowHook(xTaskHandle* pxTask, signed char* pcTaskName) {
  (void)pxTask;
  (void)pcTaskName;
  for (;;) PlatformSpin(7140);
}

extern "C" void vApplicationIdleHook(void) {}

extern "C" void vApplicationTickHook(void) {}

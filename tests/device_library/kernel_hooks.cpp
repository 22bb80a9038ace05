// The application hooks the kernel calls, for tests that link the kernel without the
// application: a failure the firmware would sit in for ever ends the test loudly.
#include <cstdio>
#include <cstdlib>

#include "FreeRTOS.h"
#include "task.h"

extern "C" void vApplicationMallocFailedHook(void) {
  std::fprintf(stderr, "kernel heap allocation failed\n");
  std::abort();
}

extern "C" void vApplicationStackOverflowHook(xTaskHandle*, signed char* pcTaskName) {
  std::fprintf(stderr, "stack overflow in task %s\n", reinterpret_cast<const char*>(pcTaskName));
  std::abort();
}

extern "C" void vApplicationIdleHook(void) {}

extern "C" void vApplicationTickHook(void) {}

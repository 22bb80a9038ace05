// The application hooks of the kernel test program: each reports to the parent and then
// behaves as the firmware's does (the failure hooks stop in an endless loop).
#include "kernel_test_support.h"

namespace kernel_test {
bool g_malloc_failed_hook_returns = false;
unsigned long g_idle_passes = 0;
unsigned long g_tick_hooks = 0;
}  // namespace kernel_test

extern "C" void vApplicationMallocFailedHook(void) {
  rover::test::report_at("malloc-failed free=%zu", xPortGetFreeHeapSize());
  if (kernel_test::g_malloc_failed_hook_returns) return;
  for (;;) PlatformSpin(sim::kSpinPassesPerMs);
}

extern "C" void vApplicationStackOverflowHook(xTaskHandle* pxTask, signed char* pcTaskName) {
  rover::test::report_at("stack-overflow %s handle-ok=%d", reinterpret_cast<const char*>(pcTaskName),
                         pxTask != nullptr && *pxTask != nullptr);
  for (;;) PlatformSpin(sim::kSpinPassesPerMs);
}

extern "C" void vApplicationIdleHook(void) { kernel_test::g_idle_passes = kernel_test::g_idle_passes + 1; }

extern "C" void vApplicationTickHook(void) { kernel_test::g_tick_hooks = kernel_test::g_tick_hooks + 1; }

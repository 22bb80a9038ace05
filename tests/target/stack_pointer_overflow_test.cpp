// The overflow check at each switch sees where the task's stack pointer really is: a
// task whose stack pointer has gone below its stack (here onto a scratch area lower in
// RAM, so nothing of the kernel's is overwritten) is reported at that very switch.
#include <cstdint>

#include "FreeRTOS.h"
#include "qemu_test.h"
#include "task.h"

namespace {

alignas(8) std::uint8_t g_scratch[256];
volatile bool g_moved = false;

void Victim(void*) {
  for (int i = 0; i < 20; i = i + 1) taskYIELD();  // healthy switches: no report
  const std::uint32_t scratch_top = reinterpret_cast<std::uint32_t>(g_scratch + sizeof g_scratch);
  std::uint32_t here = 0;
  TEST_CHECK(scratch_top < reinterpret_cast<std::uint32_t>(&here));  // the scratch lies below every stack
  g_moved = true;
  // Switch with the stack pointer on the scratch area: the context is saved there.
  __asm volatile(
      "mov r1, sp\n\t"
      "mov sp, %0\n\t"
      "movw r0, #0xED04\n\t"
      "movt r0, #0xE000\n\t"
      "mov r2, #0x10000000\n\t"
      "str r2, [r0]\n\t"
      "dsb\n\t"
      "isb\n\t"
      "mov sp, r1\n\t"
      :
      : "r"(scratch_top)
      : "r0", "r1", "r2", "memory");
  TestFail(__FILE__, __LINE__, "a stack pointer below the stack was not reported at the switch");
}

void Other(void*) {
  for (;;) taskYIELD();
}

}  // namespace

extern "C" void vApplicationStackOverflowHook(xTaskHandle*, signed char* pcTaskName) {
  if (!g_moved) TestFail(__FILE__, __LINE__, "overflow reported for a healthy stack");
  TestPrint("stack pointer overflow reported for task ");
  TestPrint(reinterpret_cast<const char*>(pcTaskName));
  TestPrint("\n");
  TestPass();
}

int main() {
  TEST_CHECK(xTaskCreate(Victim, TaskName("Victim"), 128, nullptr, 1, nullptr) == pdPASS);
  TEST_CHECK(xTaskCreate(Other, TaskName("Other"), 128, nullptr, 1, nullptr) == pdPASS);
  vTaskStartScheduler();
  TestFail(__FILE__, __LINE__, "the scheduler returned");
}

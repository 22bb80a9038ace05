// The overflow check at each switch on a Cortex-M3: a task that has written into the
// lowest bytes of its stack is caught at its next switch (the kernel's check method 2),
// while switches of a healthy task pass.
#include <cstdint>

#include "FreeRTOS.h"
#include "qemu_test.h"
#include "semihost.h"
#include "task.h"

namespace {

volatile bool g_scribbled = false;

// The kernel fills a new stack with 0xA5: from here down to the stack's lowest byte the
// fill is intact, and the block header below the stack does not hold it.
volatile std::uint8_t* LowestStackByte() {
  std::uint32_t sp;
  __asm volatile("mov %0, sp" : "=r"(sp));
  auto* p = reinterpret_cast<volatile std::uint8_t*>(sp - 128);  // below the contexts saved so far
  TEST_CHECK(*p == 0xA5);
  while (*(p - 1) == 0xA5) p = p - 1;
  return p;
}

void Victim(void*) {
  for (int i = 0; i < 20; i = i + 1) taskYIELD();  // healthy switches: no report
  volatile std::uint8_t* lowest = LowestStackByte();
  g_scribbled = true;
  lowest[4] = 0;  // inside the 20 guard bytes, inside the stack
  taskYIELD();
  TestFail(__FILE__, __LINE__, "the overflow was not reported at the switch");
}

void Other(void*) {
  for (;;) taskYIELD();
}

}  // namespace

extern "C" void vApplicationStackOverflowHook(xTaskHandle*, signed char* pcTaskName) {
  if (!g_scribbled) TestFail(__FILE__, __LINE__, "overflow reported for a healthy stack");
  TestPrint("overflow reported for task ");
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

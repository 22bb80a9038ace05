// The kernel port on a Cortex-M3: the tick preempts a task that never yields, and the
// switch in PendSV keeps every register of the tasks it switches between.
#include <cstdint>

#include "FreeRTOS.h"
#include "qemu_test.h"
#include "task.h"

namespace {

constexpr int kRounds = 200;
volatile std::uint32_t g_spins = 0;
volatile int g_rounds[2] = {0, 0};
volatile int g_done = 0;

// Spins and never yields: only the tick can take the processor from it.
void Spinner(void*) {
  for (;;) g_spins = g_spins + 1;
}

// Loads r4 to r11 with a pattern, pends the switch and checks the pattern after the
// other task has run with its own. Returns the number of registers that came back wrong.
std::uint32_t YieldKeepingRegisters(std::uint32_t seed) {
  std::uint32_t wrong;
  __asm volatile(
      "add r4, %[seed], #1\n\t"
      "add r5, %[seed], #2\n\t"
      "add r6, %[seed], #3\n\t"
      "add r7, %[seed], #4\n\t"
      "add r8, %[seed], #5\n\t"
      "add r9, %[seed], #6\n\t"
      "add r10, %[seed], #7\n\t"
      "add r11, %[seed], #8\n\t"
      "movw r0, #0xED04\n\t"
      "movt r0, #0xE000\n\t"
      "mov r1, #0x10000000\n\t"
      "str r1, [r0]\n\t"  // PENDSVSET
      "dsb\n\t"
      "isb\n\t"
      "movs %[wrong], #0\n\t"
      "add r0, %[seed], #1\n\t cmp r4, r0\n\t it ne\n\t addne %[wrong], #1\n\t"
      "add r0, %[seed], #2\n\t cmp r5, r0\n\t it ne\n\t addne %[wrong], #1\n\t"
      "add r0, %[seed], #3\n\t cmp r6, r0\n\t it ne\n\t addne %[wrong], #1\n\t"
      "add r0, %[seed], #4\n\t cmp r7, r0\n\t it ne\n\t addne %[wrong], #1\n\t"
      "add r0, %[seed], #5\n\t cmp r8, r0\n\t it ne\n\t addne %[wrong], #1\n\t"
      "add r0, %[seed], #6\n\t cmp r9, r0\n\t it ne\n\t addne %[wrong], #1\n\t"
      "add r0, %[seed], #7\n\t cmp r10, r0\n\t it ne\n\t addne %[wrong], #1\n\t"
      "add r0, %[seed], #8\n\t cmp r11, r0\n\t it ne\n\t addne %[wrong], #1\n\t"
      : [wrong] "=&r"(wrong)
      : [seed] "r"(seed)
      : "r0", "r1", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "cc", "memory");
  return wrong;
}

void Swapper(void* parameter) {
  const int me = static_cast<int>(reinterpret_cast<std::uintptr_t>(parameter));
  const int other = 1 - me;
  const std::uint32_t seed = me == 0 ? 0x11110000u : 0x22220000u;
  for (int round = 0; round < kRounds; round = round + 1) {
    const int other_before = g_rounds[other];
    const portTickType ticks_before = xTaskGetTickCount();
    g_rounds[me] = g_rounds[me] + 1;
    TEST_CHECK(YieldKeepingRegisters(seed + static_cast<std::uint32_t>(round) * 16) == 0);
    // The other task ran in between, unless a tick fell in the round: its own switch can
    // give the processor straight back (the tick pended with the yield, round robin).
    if (g_done == 0 && xTaskGetTickCount() == ticks_before) TEST_CHECK(g_rounds[other] > other_before);
  }
  g_done = g_done + 1;
  vTaskSuspend(nullptr);
}

void Ticker(void*) {
  // Each wake-up needs the tick to preempt the spinner; the spinner runs in between.
  for (int i = 0; i < 10; i = i + 1) {
    const std::uint32_t spins_before = g_spins;
    const portTickType ticks_before = xTaskGetTickCount();
    vTaskDelay(3);
    TEST_CHECK(xTaskGetTickCount() - ticks_before >= 3);
    TEST_CHECK(g_spins > spins_before);
  }
  TestPrint("tick preempts the spinning task\n");

  // Two tasks above everything else that switch only through PendSV. Only their yields
  // may switch between them: the tick would time-slice them too, and might switch one
  // in and straight out again before it has counted its round. It stops meanwhile.
  volatile std::uint32_t& systick_ctrl = *reinterpret_cast<volatile std::uint32_t*>(0xE000E010UL);
  systick_ctrl = systick_ctrl & ~1u;
  vTaskPrioritySet(nullptr, 4);
  TEST_CHECK(xTaskCreate(Swapper, TaskName("SwapA"), 160, reinterpret_cast<void*>(0), 3, nullptr) == pdPASS);
  TEST_CHECK(xTaskCreate(Swapper, TaskName("SwapB"), 160, reinterpret_cast<void*>(1), 3, nullptr) == pdPASS);
  vTaskPrioritySet(nullptr, 2);
  // Back here only when both are suspended.
  systick_ctrl = systick_ctrl | 1u;
  TEST_CHECK(g_done == 2);
  TEST_CHECK(g_rounds[0] == kRounds && g_rounds[1] == kRounds);
  TestPrint("PendSV keeps r4 to r11 across switches\n");
  TestPass();
}

}  // namespace

int main() {
  TEST_CHECK(xTaskCreate(Spinner, TaskName("Spin"), 100, nullptr, 1, nullptr) == pdPASS);
  TEST_CHECK(xTaskCreate(Ticker, TaskName("Tick"), 200, nullptr, 2, nullptr) == pdPASS);
  vTaskStartScheduler();
  TestFail(__FILE__, __LINE__, "the scheduler returned");
}

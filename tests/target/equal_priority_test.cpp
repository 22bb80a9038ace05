// A task made ready at the priority of a running task waits for a turn of the round robin
// on a Cortex-M3: beside a spinner of its own priority, vTaskDelay(5) resumes after 6
// ticks and a receive that times out after 12000 ticks returns after 12001, since the
// tick that wakes it selects the spinner first.
#include <cstdint>

#include "FreeRTOS.h"
#include "qemu_test.h"
#include "queue.h"
#include "task.h"

namespace {

xQueueHandle g_queue = nullptr;
volatile std::uint32_t g_spins = 0;

void Spinner(void*) {
  for (;;) g_spins = g_spins + 1;
}

void Waiter(void*) {
  // Start right after a tick, with a whole tick ahead to read the count and block.
  vTaskDelay(1);

  portTickType before = xTaskGetTickCount();
  vTaskDelay(5);
  const portTickType delayed = xTaskGetTickCount() - before;
  TestPrintNumber("vTaskDelay(5) resumed after ticks", delayed);
  TEST_CHECK(delayed == 6);

  long value = -1;
  const std::uint32_t spins_before = g_spins;
  before = xTaskGetTickCount();
  TEST_CHECK(xQueueReceive(g_queue, &value, 12000) == errQUEUE_EMPTY);
  const portTickType waited = xTaskGetTickCount() - before;
  TestPrintNumber("xQueueReceive(12000) returned after ticks", waited);
  TEST_CHECK(waited == 12001);
  TEST_CHECK(value == -1);
  TEST_CHECK(g_spins != spins_before);
  TestPass();
}

}  // namespace

int main() {
  g_queue = xQueueCreate(1, sizeof(long));
  TEST_CHECK(g_queue != nullptr);
  TEST_CHECK(xTaskCreate(Spinner, TaskName("Spin"), 100, nullptr, 1, nullptr) == pdPASS);
  TEST_CHECK(xTaskCreate(Waiter, TaskName("Wait"), 200, nullptr, 1, nullptr) == pdPASS);
  vTaskStartScheduler();
  TestFail(__FILE__, __LINE__, "the scheduler returned");
}

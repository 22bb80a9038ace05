// Queue waits on a Cortex-M3: a receive on an empty queue times out after exactly the
// ticks it was given, with a busy task at a lower priority; a send wakes it early.
#include <cstdint>
#include <initializer_list>

#include "FreeRTOS.h"
#include "qemu_test.h"
#include "queue.h"
#include "task.h"

namespace {

xQueueHandle g_queue = nullptr;
volatile std::uint32_t g_busy = 0;

void Busy(void*) {
  for (;;) g_busy = g_busy + 1;
}

void Sender(void*) {
  vTaskDelay(10);
  const long code = 3;
  TEST_CHECK(xQueueSend(g_queue, &code, 0) == pdTRUE);
  vTaskSuspend(nullptr);
}

void Waiter(void*) {
  for (const portTickType wait : {portTickType{1}, portTickType{5}, portTickType{25}, portTickType{100}}) {
    long value = -1;
    const portTickType before = xTaskGetTickCount();
    TEST_CHECK(xQueueReceive(g_queue, &value, wait) == pdFALSE);
    const portTickType waited = xTaskGetTickCount() - before;
    TestPrintNumber("timed out after ticks", waited);
    TEST_CHECK(waited >= wait && waited <= wait + 1);
    TEST_CHECK(value == -1);
  }

  // A send from another task ends the wait early, with the item.
  TEST_CHECK(xTaskCreate(Sender, TaskName("Send"), 160, nullptr, 1, nullptr) == pdPASS);
  long value = -1;
  const portTickType before = xTaskGetTickCount();
  TEST_CHECK(xQueueReceive(g_queue, &value, 1000) == pdTRUE);
  const portTickType waited = xTaskGetTickCount() - before;
  TestPrintNumber("received after ticks", waited);
  TEST_CHECK(value == 3);
  TEST_CHECK(waited >= 10 && waited < 1000);
  TestPass();
}

}  // namespace

int main() {
  g_queue = xQueueCreate(4, sizeof(long));
  TEST_CHECK(g_queue != nullptr);
  TEST_CHECK(xTaskCreate(Busy, TaskName("Busy"), 100, nullptr, 1, nullptr) == pdPASS);
  TEST_CHECK(xTaskCreate(Waiter, TaskName("Wait"), 200, nullptr, 2, nullptr) == pdPASS);
  vTaskStartScheduler();
  TestFail(__FILE__, __LINE__, "the scheduler returned");
}

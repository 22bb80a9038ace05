// Mutex priority inheritance on a Cortex-M3: a low task holding the mutex that a high
// task waits for runs at the high priority, ahead of a busy middle task, until it gives
// the mutex back; then it drops to its own priority.
#include <cstdint>

#include "FreeRTOS.h"
#include "qemu_test.h"
#include "semphr.h"
#include "task.h"

namespace {

xSemaphoreHandle g_mutex = nullptr;
xTaskHandle g_low = nullptr;
volatile bool g_high_asked = false;
volatile bool g_high_got = false;
volatile unsigned portBASE_TYPE g_low_priority_while_holding = 0;

void Low(void*) {
  TEST_CHECK(xSemaphoreTake(g_mutex, portMAX_DELAY) == pdTRUE);
  // The middle task starves this one unless the waiting high task lends its priority.
  while (!g_high_asked) {
  }
  g_low_priority_while_holding = uxTaskPriorityGet(nullptr);
  TEST_CHECK(xSemaphoreGive(g_mutex) == pdTRUE);
  vTaskSuspend(nullptr);
}

void Middle(void*) {
  vTaskDelay(2);
  const portTickType start = xTaskGetTickCount();
  while (!g_high_got) {
    if (xTaskGetTickCount() - start > 500) TestFail(__FILE__, __LINE__, "the mutex holder never ran");
  }
  vTaskSuspend(nullptr);
}

void High(void*) {
  vTaskDelay(5);
  g_high_asked = true;
  TEST_CHECK(uxTaskPriorityGet(g_low) == 1);
  TEST_CHECK(xSemaphoreTake(g_mutex, portMAX_DELAY) == pdTRUE);
  g_high_got = true;
  TestPrintNumber("holder ran at priority", g_low_priority_while_holding);
  TEST_CHECK(g_low_priority_while_holding == 3);
  TEST_CHECK(uxTaskPriorityGet(g_low) == 1);
  TEST_CHECK(xSemaphoreGive(g_mutex) == pdTRUE);
  TestPass();
}

}  // namespace

int main() {
  g_mutex = xSemaphoreCreateMutex();
  TEST_CHECK(g_mutex != nullptr);
  TEST_CHECK(xTaskCreate(Low, TaskName("Low"), 160, nullptr, 1, &g_low) == pdPASS);
  TEST_CHECK(xTaskCreate(Middle, TaskName("Middle"), 160, nullptr, 2, nullptr) == pdPASS);
  TEST_CHECK(xTaskCreate(High, TaskName("High"), 200, nullptr, 3, nullptr) == pdPASS);
  vTaskStartScheduler();
  TestFail(__FILE__, __LINE__, "the scheduler returned");
}

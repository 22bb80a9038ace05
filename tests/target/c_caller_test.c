/* The kernel called from C on a Cortex-M3, through the V6.1.1 interface alone: task
   names as signed char strings, xTaskCreate as the macro over the generic create, queues,
   a counting semaphore and a mutex through their macros, and the portBASE_TYPE results.
   A C caller links with the kernel's objects only if they have C linkage. */
#include <stddef.h>

#include "FreeRTOS.h"
#include "qemu_test.h"
#include "queue.h"
#include "semphr.h"
#include "task.h"

static xQueueHandle xCodes;
static xSemaphoreHandle xDone;
static xSemaphoreHandle xLock;
static xTaskHandle xProducerHandle;

static void vProducer(void *pvParameters) {
  long lCode;
  (void)pvParameters;
  for (lCode = 1; lCode <= 3; lCode++) {
    TEST_CHECK(xSemaphoreTake(xLock, portMAX_DELAY) == pdTRUE);
    TEST_CHECK(xQueueSend(xCodes, &lCode, 10) == pdPASS);
    TEST_CHECK(xSemaphoreGive(xLock) == pdTRUE);
    vTaskDelay(2);
  }
  TEST_CHECK(xSemaphoreTake(xDone, portMAX_DELAY) == pdTRUE);
  TEST_CHECK(uxQueueMessagesWaiting(xCodes) == 0);
  TestPrint("C caller: codes 1 2 3 passed through the queue\n");
  TestPass();
}

static void vConsumer(void *pvParameters) {
  long lExpected;
  long lCode = 0;
  (void)pvParameters;
  TEST_CHECK(uxTaskPriorityGet(NULL) == 2);
  TEST_CHECK(uxTaskPriorityGet(xProducerHandle) == 1);
  for (lExpected = 1; lExpected <= 3; lExpected++) {
    TEST_CHECK(xQueueReceive(xCodes, &lCode, 100) == pdPASS);
    TEST_CHECK(lCode == lExpected);
  }
  TEST_CHECK(xQueueReceive(xCodes, &lCode, 5) == errQUEUE_EMPTY);
  TEST_CHECK(xSemaphoreGive(xDone) == pdTRUE);
  vTaskSuspend(NULL);
}

int main(void) {
  signed portBASE_TYPE xStatus;
  xCodes = xQueueCreate(2, sizeof(long));
  xDone = xSemaphoreCreateCounting(1, 0);
  xLock = xSemaphoreCreateMutex();
  TEST_CHECK(xCodes != NULL && xDone != NULL && xLock != NULL);
  xStatus = xTaskCreate(vProducer, (const signed char *)"Producer", 200, NULL, 1, &xProducerHandle);
  TEST_CHECK(xStatus == pdPASS);
  xStatus = xTaskCreate(vConsumer, (const signed char *)"Consumer", 200, NULL, 2, NULL);
  TEST_CHECK(xStatus == pdPASS);
  TEST_CHECK(uxTaskGetNumberOfTasks() == 2);
  vTaskStartScheduler();
  TestFail(__FILE__, __LINE__, "the scheduler returned");
  return 1;
}

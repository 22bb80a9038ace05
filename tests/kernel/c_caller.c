/* The kernel called from C on the host port, through the V6.1.1 interface alone: a task
   created with a signed char name through the xTaskCreate macro hands codes to another
   through a queue, under a mutex. */
#include <stddef.h>

#include "FreeRTOS.h"
#include "queue.h"
#include "semphr.h"
#include "task.h"

#include "c_caller.h"

static xQueueHandle xCodes;
static xSemaphoreHandle xLock;

static void vSender(void *pvParameters) {
  long lCode;
  (void)pvParameters;
  for (lCode = 1; lCode <= 3; lCode++) {
    xSemaphoreTake(xLock, portMAX_DELAY);
    c_caller_report(xQueueSend(xCodes, &lCode, 0) == pdPASS ? "sent" : "send failed");
    xSemaphoreGive(xLock);
    vTaskDelay(2);
  }
  vTaskSuspend(NULL);
}

static void vReceiver(void *pvParameters) {
  long lCode = 0;
  (void)pvParameters;
  for (;;) {
    if (xQueueReceive(xCodes, &lCode, 10) != pdPASS) {
      c_caller_report("timed out");
      vTaskSuspend(NULL);
    }
    c_caller_report(lCode == 1 ? "got 1" : lCode == 2 ? "got 2" : lCode == 3 ? "got 3" : "got another");
  }
}

void c_caller_start(void) {
  signed portBASE_TYPE xSender;
  signed portBASE_TYPE xReceiver;
  xCodes = xQueueCreate(2, sizeof(long));
  xLock = xSemaphoreCreateMutex();
  xSender = xTaskCreate(vSender, (const signed char *)"Sender", 200, NULL, 1, NULL);
  xReceiver = xTaskCreate(vReceiver, (const signed char *)"Receiver", 200, NULL, 2, NULL);
  c_caller_report(xCodes != NULL && xLock != NULL && xSender == pdPASS && xReceiver == pdPASS ? "created" : "not created");
  vTaskStartScheduler();
}

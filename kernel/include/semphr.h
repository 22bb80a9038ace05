// Semaphores and mutexes: queues of items without data. A mutex remembers its holder and
// lends the holder the priority of a higher-priority task that blocks on it.
#ifndef SEMAPHORE_H
#define SEMAPHORE_H

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h before semphr.h"
#endif

#include "queue.h"

typedef xQueueHandle xSemaphoreHandle;

#define semBINARY_SEMAPHORE_QUEUE_LENGTH ((unsigned portBASE_TYPE)1)
#define semSEMAPHORE_QUEUE_ITEM_LENGTH ((unsigned portBASE_TYPE)0)
#define semGIVE_BLOCK_TIME ((portTickType)0)

// Leaves xSemaphore NULL when the heap is exhausted; otherwise the semaphore is available.
#define vSemaphoreCreateBinary(xSemaphore)                                                    \
  do {                                                                                        \
    (xSemaphore) = xQueueCreate(semBINARY_SEMAPHORE_QUEUE_LENGTH, semSEMAPHORE_QUEUE_ITEM_LENGTH); \
    if ((xSemaphore) != NULL) {                                                               \
      (void)xSemaphoreGive(xSemaphore);                                                       \
    }                                                                                         \
  } while (0)

#define xSemaphoreCreateMutex() xQueueCreateMutex()
#define xSemaphoreCreateCounting(uxMaxCount, uxInitialCount) \
  xQueueCreateCountingSemaphore((uxMaxCount), (uxInitialCount))

// pdTRUE when taken within xBlockTime ticks (portMAX_DELAY waits for ever).
#define xSemaphoreTake(xSemaphore, xBlockTime) xQueueGenericReceive((xSemaphore), NULL, (xBlockTime), pdFALSE)
// pdTRUE, or pdFALSE when the semaphore was not taken.
#define xSemaphoreGive(xSemaphore) xQueueGenericSend((xSemaphore), NULL, semGIVE_BLOCK_TIME, queueSEND_TO_BACK)
#define xSemaphoreGiveFromISR(xSemaphore, pxHigherPriorityTaskWoken) \
  xQueueGenericSendFromISR((xSemaphore), NULL, (pxHigherPriorityTaskWoken), queueSEND_TO_BACK)

#endif

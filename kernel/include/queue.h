// Queues of fixed-size items, copied in and out, with time-outs in ticks; the base of the
// semaphores and mutexes of semphr.h.
#ifndef QUEUE_H
#define QUEUE_H

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h before queue.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void *xQueueHandle;

#define queueSEND_TO_BACK (0)
#define queueSEND_TO_FRONT (1)

// NULL when the heap cannot hold the queue and its storage.
xQueueHandle xQueueCreate(unsigned portBASE_TYPE uxQueueLength, unsigned portBASE_TYPE uxItemSize);
void vQueueDelete(xQueueHandle pxQueue);

// Copies the item in, waiting up to xTicksToWait for room; pdPASS or errQUEUE_FULL. A task
// of higher priority woken by the send runs before the send returns.
signed portBASE_TYPE xQueueGenericSend(xQueueHandle pxQueue, const void *const pvItemToQueue,
                                       portTickType xTicksToWait, portBASE_TYPE xCopyPosition);
// Copies the front item out (and removes it unless just peeking), waiting up to
// xTicksToWait for one; pdPASS or errQUEUE_EMPTY.
signed portBASE_TYPE xQueueGenericReceive(xQueueHandle pxQueue, void *const pvBuffer, portTickType xTicksToWait,
                                          portBASE_TYPE xJustPeeking);
signed portBASE_TYPE xQueueGenericSendFromISR(xQueueHandle pxQueue, const void *const pvItemToQueue,
                                              signed portBASE_TYPE *pxHigherPriorityTaskWoken,
                                              portBASE_TYPE xCopyPosition);
signed portBASE_TYPE xQueueReceiveFromISR(xQueueHandle pxQueue, void *const pvBuffer,
                                          signed portBASE_TYPE *pxTaskWoken);
unsigned portBASE_TYPE uxQueueMessagesWaiting(const xQueueHandle pxQueue);
// From an interrupt, without a critical section.
signed portBASE_TYPE xQueueIsQueueEmptyFromISR(const xQueueHandle pxQueue);
signed portBASE_TYPE xQueueIsQueueFullFromISR(const xQueueHandle pxQueue);
unsigned portBASE_TYPE uxQueueMessagesWaitingFromISR(const xQueueHandle pxQueue);

#define xQueueSend(xQueue, pvItemToQueue, xTicksToWait) \
  xQueueGenericSend((xQueue), (pvItemToQueue), (xTicksToWait), queueSEND_TO_BACK)
#define xQueueSendToBack(xQueue, pvItemToQueue, xTicksToWait) \
  xQueueGenericSend((xQueue), (pvItemToQueue), (xTicksToWait), queueSEND_TO_BACK)
#define xQueueSendToFront(xQueue, pvItemToQueue, xTicksToWait) \
  xQueueGenericSend((xQueue), (pvItemToQueue), (xTicksToWait), queueSEND_TO_FRONT)
#define xQueueReceive(xQueue, pvBuffer, xTicksToWait) xQueueGenericReceive((xQueue), (pvBuffer), (xTicksToWait), pdFALSE)
#define xQueuePeek(xQueue, pvBuffer, xTicksToWait) xQueueGenericReceive((xQueue), (pvBuffer), (xTicksToWait), pdTRUE)
#define xQueueSendFromISR(xQueue, pvItemToQueue, pxHigherPriorityTaskWoken) \
  xQueueGenericSendFromISR((xQueue), (pvItemToQueue), (pxHigherPriorityTaskWoken), queueSEND_TO_BACK)
#define xQueueSendToBackFromISR(xQueue, pvItemToQueue, pxHigherPriorityTaskWoken) \
  xQueueGenericSendFromISR((xQueue), (pvItemToQueue), (pxHigherPriorityTaskWoken), queueSEND_TO_BACK)
#define xQueueSendToFrontFromISR(xQueue, pvItemToQueue, pxHigherPriorityTaskWoken) \
  xQueueGenericSendFromISR((xQueue), (pvItemToQueue), (pxHigherPriorityTaskWoken), queueSEND_TO_FRONT)

// Kernel-internal: the constructors behind semphr.h.
xQueueHandle xQueueCreateMutex(void);
xQueueHandle xQueueCreateCountingSemaphore(unsigned portBASE_TYPE uxCountValue, unsigned portBASE_TYPE uxInitialCount);

#ifdef __cplusplus
}
#endif

#endif

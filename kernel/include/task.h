// Tasks and the scheduler: creation, deletion, delays, suspension, priorities, the tick
// count and critical sections; then what the queues and the ports call.
#ifndef TASK_H
#define TASK_H

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h before task.h"
#endif

#include "list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define tskKERNEL_VERSION_NUMBER "V6.1.1"

typedef void *xTaskHandle;

// A point in time a block started from, for time-outs that survive a tick-count wrap.
typedef struct xTIME_OUT {
  portBASE_TYPE xOverflowCount;
  portTickType xTimeOnEntering;
} xTimeOutType;

// A memory region a task may be given on a port with memory protection; neither machine
// has one, so regions are accepted and ignored.
typedef struct xMEMORY_REGION {
  void *pvBaseAddress;
  unsigned long ulLengthInBytes;
  unsigned long ulParameters;
} xMemoryRegion;

// Everything xTaskCreateRestricted needs to create a task.
typedef struct xTASK_PARAMETERS {
  pdTASK_CODE pvTaskCode;
  const signed char *const pcName;
  unsigned short usStackDepth;
  void *pvParameters;
  unsigned portBASE_TYPE uxPriority;
  portSTACK_TYPE *puxStackBuffer;
  xMemoryRegion xRegions[portNUM_CONFIGURABLE_REGIONS];
} xTaskParameters;

#define tskIDLE_PRIORITY ((unsigned portBASE_TYPE)0)

#define taskYIELD() portYIELD()
#define taskENTER_CRITICAL() portENTER_CRITICAL()
#define taskEXIT_CRITICAL() portEXIT_CRITICAL()
#define taskDISABLE_INTERRUPTS() portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS() portENABLE_INTERRUPTS()

#define taskSCHEDULER_NOT_STARTED 0
#define taskSCHEDULER_RUNNING 1
#define taskSCHEDULER_SUSPENDED 2

// Creates a task of usStackDepth words, its stack from the kernel heap; the
// highest-priority task created runs first. pdPASS, or
// errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY when the heap is exhausted. The name is a
// signed char string: a C++ caller casts a string literal to const signed char *.
#define xTaskCreate(pvTaskCode, pcName, usStackDepth, pvParameters, uxPriority, pxCreatedTask) \
  xTaskGenericCreate((pvTaskCode), (pcName), (usStackDepth), (pvParameters), (uxPriority), (pxCreatedTask), (NULL), \
                     (NULL))
// The same from a parameter block, with the stack the block gives when it gives one.
#define xTaskCreateRestricted(pxTaskDefinition, pxCreatedTask)                                                   \
  xTaskGenericCreate(((pxTaskDefinition)->pvTaskCode), ((pxTaskDefinition)->pcName),                            \
                     ((pxTaskDefinition)->usStackDepth), ((pxTaskDefinition)->pvParameters),                    \
                     ((pxTaskDefinition)->uxPriority), (pxCreatedTask), ((pxTaskDefinition)->puxStackBuffer),   \
                     ((pxTaskDefinition)->xRegions))

// NULL deletes the calling task; the idle task frees its memory later.
void vTaskDelete(xTaskHandle pxTask);
void vTaskDelay(portTickType xTicksToDelay);
// Blocks until *pxPreviousWakeTime + xTimeIncrement and advances *pxPreviousWakeTime.
void vTaskDelayUntil(portTickType *const pxPreviousWakeTime, portTickType xTimeIncrement);
unsigned portBASE_TYPE uxTaskPriorityGet(xTaskHandle pxTask);
void vTaskPrioritySet(xTaskHandle pxTask, unsigned portBASE_TYPE uxNewPriority);
void vTaskSuspend(xTaskHandle pxTaskToSuspend);
void vTaskResume(xTaskHandle pxTaskToResume);
// pdTRUE when the resumed task should preempt the interrupted one.
portBASE_TYPE xTaskResumeFromISR(xTaskHandle pxTaskToResume);

// Creates the idle task and starts the first task; returns only if the idle task cannot
// be created.
void vTaskStartScheduler(void);
void vTaskEndScheduler(void);
void vTaskSuspendAll(void);
// pdTRUE when it has already yielded to a task made ready meanwhile.
signed portBASE_TYPE xTaskResumeAll(void);

portTickType xTaskGetTickCount(void);
unsigned portBASE_TYPE uxTaskGetNumberOfTasks(void);

// What the queues and the ports call.
void vTaskIncrementTick(void);
void vTaskPlaceOnEventList(const xList *const pxEventList, portTickType xTicksToWait);
signed portBASE_TYPE xTaskRemoveFromEventList(const xList *const pxEventList);
void vTaskSwitchContext(void);
xTaskHandle xTaskGetCurrentTaskHandle(void);
void vTaskSetTimeOutState(xTimeOutType *const pxTimeOut);
portBASE_TYPE xTaskCheckForTimeOut(xTimeOutType *const pxTimeOut, portTickType *const pxTicksToWait);
void vTaskMissedYield(void);
portBASE_TYPE xTaskGetSchedulerState(void);
void vTaskPriorityInherit(xTaskHandle *const pxMutexHolder);
void vTaskPriorityDisinherit(xTaskHandle *const pxMutexHolder);
signed portBASE_TYPE xTaskGenericCreate(pdTASK_CODE pvTaskCode, const signed char *const pcName,
                                        unsigned short usStackDepth, void *pvParameters,
                                        unsigned portBASE_TYPE uxPriority, xTaskHandle *pxCreatedTask,
                                        portSTACK_TYPE *puxStackBuffer, const xMemoryRegion *const xRegions);

#ifdef __cplusplus
}
#endif

#endif

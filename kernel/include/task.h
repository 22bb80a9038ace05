// Tasks and the scheduler: creation, deletion, delays, suspension, priorities, the tick
// count, critical sections, and the application hooks the configuration asks for.
#ifndef TASK_H
#define TASK_H

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h before task.h"
#endif

#include "list.h"

typedef void* xTaskHandle;

// A point in time a block started from, for time-outs that survive a tick-count wrap.
struct xTIME_OUT {
  portBASE_TYPE xOverflowCount;
  portTickType xTimeOnEntering;
};
typedef xTIME_OUT xTimeOutType;

#define tskIDLE_PRIORITY ((unsigned portBASE_TYPE)0)

#define taskYIELD() portYIELD()
#define taskENTER_CRITICAL() portENTER_CRITICAL()
#define taskEXIT_CRITICAL() portEXIT_CRITICAL()
#define taskDISABLE_INTERRUPTS() portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS() portENABLE_INTERRUPTS()

#define taskSCHEDULER_NOT_STARTED 0
#define taskSCHEDULER_RUNNING 1
#define taskSCHEDULER_SUSPENDED 2

// Creates a task of usStackDepth words; the highest-priority task created runs first.
// Returns pdPASS, or errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY when the heap is exhausted.
signed portBASE_TYPE xTaskCreate(pdTASK_CODE pvTaskCode, const signed char* const pcName, unsigned short usStackDepth,
                                 void* pvParameters, unsigned portBASE_TYPE uxPriority, xTaskHandle* pxCreatedTask);
// The same for a plain string literal as the name.
inline signed portBASE_TYPE xTaskCreate(pdTASK_CODE pvTaskCode, const char* const pcName, unsigned short usStackDepth,
                                        void* pvParameters, unsigned portBASE_TYPE uxPriority,
                                        xTaskHandle* pxCreatedTask) {
  return xTaskCreate(pvTaskCode, reinterpret_cast<const signed char*>(pcName), usStackDepth, pvParameters, uxPriority,
                     pxCreatedTask);
}

// NULL deletes the calling task; the idle task frees its memory later.
void vTaskDelete(xTaskHandle pxTaskToDelete);
void vTaskDelay(portTickType xTicksToDelay);
// Blocks until *pxPreviousWakeTime + xTimeIncrement and advances *pxPreviousWakeTime.
void vTaskDelayUntil(portTickType* pxPreviousWakeTime, portTickType xTimeIncrement);
unsigned portBASE_TYPE uxTaskPriorityGet(xTaskHandle pxTask);
void vTaskPrioritySet(xTaskHandle pxTask, unsigned portBASE_TYPE uxNewPriority);
void vTaskSuspend(xTaskHandle pxTaskToSuspend);
void vTaskResume(xTaskHandle pxTaskToResume);
// Returns pdTRUE when the resumed task should preempt the interrupted one.
portBASE_TYPE xTaskResumeFromISR(xTaskHandle pxTaskToResume);

// Creates the idle task and starts the first task; returns only if the idle task cannot
// be created.
void vTaskStartScheduler(void);
void vTaskEndScheduler(void);
void vTaskSuspendAll(void);
// Returns pdTRUE when it has already yielded to a task made ready meanwhile.
signed portBASE_TYPE xTaskResumeAll(void);

portTickType xTaskGetTickCount(void);
portTickType xTaskGetTickCountFromISR(void);
unsigned portBASE_TYPE uxTaskGetNumberOfTasks(void);
xTaskHandle xTaskGetCurrentTaskHandle(void);
portBASE_TYPE xTaskGetSchedulerState(void);
signed char* pcTaskGetTaskName(xTaskHandle pxTask);

enum eTaskState { eRunning = 0, eReady, eBlocked, eSuspended, eDeleted };
eTaskState eTaskGetState(xTaskHandle pxTask);

// Kernel-internal: used by the queues and the port.
void vTaskPlaceOnEventList(const xList* pxEventList, portTickType xTicksToWait);
signed portBASE_TYPE xTaskRemoveFromEventList(const xList* pxEventList);
void vTaskSetTimeOutState(xTimeOutType* pxTimeOut);
portBASE_TYPE xTaskCheckForTimeOut(xTimeOutType* pxTimeOut, portTickType* pxTicksToWait);
void vTaskMissedYield(void);
void vTaskPriorityInherit(xTaskHandle pxMutexHolder);
void vTaskPriorityDisinherit(xTaskHandle pxMutexHolder);

// Application hooks, defined by the application, called as the configuration switches them.
extern "C" {
void vApplicationMallocFailedHook(void);
void vApplicationStackOverflowHook(xTaskHandle* pxTask, signed char* pcTaskName);
void vApplicationIdleHook(void);
void vApplicationTickHook(void);
}

#endif

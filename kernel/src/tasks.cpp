// The scheduler: fixed-priority preemptive, one ready list per priority with round robin
// among equals on each switch, two delayed lists ordered by wake time (the second for wake
// times beyond a tick-count wrap), and the idle task. Switching itself is the port's.
#include <stdint.h>
#include <string.h>

#include "FreeRTOS.h"
#include "../port/kernel_port.h"
#include "task.h"

// Tick count at the scheduler's start; a test build moves it near the wrap.
#ifndef configINITIAL_TICK_COUNT
#define configINITIAL_TICK_COUNT 0
#endif
// What the idle task spends on each pass, if its port needs it to spend anything.
#ifndef portIDLE_WAIT
#define portIDLE_WAIT()
#endif

// The application's hooks, as the configuration switches them on.
extern "C" {
void vApplicationStackOverflowHook(xTaskHandle* pxTask, signed char* pcTaskName);
void vApplicationIdleHook(void);
void vApplicationTickHook(void);
}

namespace {

constexpr unsigned char kStackFillByte = 0xA5;
// Method 2 checks that this many bytes at the stack's lowest end still hold the fill.
constexpr size_t kStackGuardBytes = 20;
constexpr unsigned short kIdleStackDepth = configMINIMAL_STACK_SIZE;

}  // namespace

struct tskTaskControlBlock {
  portSTACK_TYPE* volatile pxTopOfStack;  // first: the port saves and restores through it
  xListItem xGenericListItem;             // in a ready, delayed, suspended or termination list
  xListItem xEventListItem;               // in a queue's list of waiting tasks
  unsigned portBASE_TYPE uxPriority;
  portSTACK_TYPE* pxStack;                // lowest address of the stack
  signed char pcTaskName[configMAX_TASK_NAME_LEN];
  bool xStackFromHeap;                    // false: the creator gave the stack
  unsigned portBASE_TYPE uxBasePriority;  // the priority without any inherited one
};
typedef tskTaskControlBlock tskTCB;

extern "C" {
tskTCB* volatile pxCurrentTCB = nullptr;
}

namespace {

xList pxReadyTasksLists[configMAX_PRIORITIES];
xList xDelayedTaskList1;
xList xDelayedTaskList2;
xList* pxDelayedTaskList;          // wake times in the current tick-count period
xList* pxOverflowDelayedTaskList;  // wake times after the next wrap
xList xPendingReadyList;           // made ready while the scheduler was suspended
xList xTasksWaitingTermination;
xList xSuspendedTaskList;

unsigned portBASE_TYPE uxCurrentNumberOfTasks = 0;
unsigned portBASE_TYPE uxTasksDeleted = 0;
volatile portTickType xTickCount = 0;
unsigned portBASE_TYPE uxTopUsedPriority = tskIDLE_PRIORITY;
unsigned portBASE_TYPE uxTopReadyPriority = tskIDLE_PRIORITY;
volatile bool xSchedulerRunning = false;
volatile unsigned portBASE_TYPE uxSchedulerSuspended = 0;
volatile unsigned portBASE_TYPE uxMissedTicks = 0;
volatile bool xMissedYield = false;
volatile portBASE_TYPE xNumOfOverflows = 0;

tskTCB* prvGetTCB(xTaskHandle pxHandle) {
  return pxHandle == nullptr ? pxCurrentTCB : static_cast<tskTCB*>(pxHandle);
}

tskTCB* prvOwner(void* pvOwner) { return static_cast<tskTCB*>(pvOwner); }

void prvAddTaskToReadyQueue(tskTCB* pxTCB) {
  if (pxTCB->uxPriority > uxTopReadyPriority) uxTopReadyPriority = pxTCB->uxPriority;
  vListInsertEnd(&pxReadyTasksLists[pxTCB->uxPriority], &pxTCB->xGenericListItem);
}

void prvInitialiseTaskLists() {
  for (auto& list : pxReadyTasksLists) vListInitialise(&list);
  vListInitialise(&xDelayedTaskList1);
  vListInitialise(&xDelayedTaskList2);
  vListInitialise(&xPendingReadyList);
  vListInitialise(&xTasksWaitingTermination);
  vListInitialise(&xSuspendedTaskList);
  pxDelayedTaskList = &xDelayedTaskList1;
  pxOverflowDelayedTaskList = &xDelayedTaskList2;
}

// The caller has taken the running task off its ready list.
void prvAddCurrentTaskToDelayedList(portTickType xTimeToWake) {
  listSET_LIST_ITEM_VALUE(&pxCurrentTCB->xGenericListItem, xTimeToWake);
  if (xTimeToWake < xTickCount) {
    vListInsert(pxOverflowDelayedTaskList, &pxCurrentTCB->xGenericListItem);
  } else {
    vListInsert(pxDelayedTaskList, &pxCurrentTCB->xGenericListItem);
  }
}

void prvInitialiseTCBVariables(tskTCB* pxTCB, const signed char* pcName, unsigned portBASE_TYPE uxPriority) {
  size_t i = 0;
  for (; i + 1 < configMAX_TASK_NAME_LEN && pcName != nullptr && pcName[i] != 0; ++i) pxTCB->pcTaskName[i] = pcName[i];
  pxTCB->pcTaskName[i] = 0;
  if (uxPriority >= configMAX_PRIORITIES) uxPriority = configMAX_PRIORITIES - 1;
  pxTCB->uxPriority = uxPriority;
  pxTCB->uxBasePriority = uxPriority;
  vListInitialiseItem(&pxTCB->xGenericListItem);
  vListInitialiseItem(&pxTCB->xEventListItem);
  listSET_LIST_ITEM_OWNER(&pxTCB->xGenericListItem, pxTCB);
  listSET_LIST_ITEM_OWNER(&pxTCB->xEventListItem, pxTCB);
  // Event lists are sorted ascending, so the highest priority comes first. A priority is
  // below configMAX_PRIORITIES, so each such value (1 to configMAX_PRIORITIES) fits a tick.
  listSET_LIST_ITEM_VALUE(&pxTCB->xEventListItem, static_cast<portTickType>(configMAX_PRIORITIES - uxPriority));
}

// The stack comes from the heap unless the creator gives one (puxStackBuffer).
tskTCB* prvAllocateTCBAndStack(unsigned short usStackDepth, portSTACK_TYPE* puxStackBuffer) {
  auto* pxNewTCB = static_cast<tskTCB*>(pvPortMalloc(sizeof(tskTCB)));
  if (pxNewTCB == nullptr) return nullptr;
  pxNewTCB->xStackFromHeap = puxStackBuffer == nullptr;
  pxNewTCB->pxStack = puxStackBuffer != nullptr ? puxStackBuffer
                                                : static_cast<portSTACK_TYPE*>(pvPortMalloc(
                                                      size_t{usStackDepth} * sizeof(portSTACK_TYPE)));
  if (pxNewTCB->pxStack == nullptr) {
    vPortFree(pxNewTCB);
    return nullptr;
  }
  memset(pxNewTCB->pxStack, kStackFillByte, size_t{usStackDepth} * sizeof(portSTACK_TYPE));
  return pxNewTCB;
}

void prvCheckForStackOverflow() {
#if configCHECK_FOR_STACK_OVERFLOW > 0
  tskTCB* const pxTCB = pxCurrentTCB;
  bool overflowed = pxTCB->pxTopOfStack <= pxTCB->pxStack;
#if configCHECK_FOR_STACK_OVERFLOW > 1
  if (!overflowed) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(pxTCB->pxStack);
    for (size_t i = 0; i < kStackGuardBytes; ++i) {
      if (bytes[i] != kStackFillByte) {
        overflowed = true;
        break;
      }
    }
  }
#endif
  if (overflowed) {
    xTaskHandle xHandle = pxTCB;
    vApplicationStackOverflowHook(&xHandle, pxTCB->pcTaskName);
  }
#endif
}

void prvDeleteTCB(tskTCB* pxTCB) {
  portCLEAN_UP_TCB(pxTCB);
  if (pxTCB->xStackFromHeap) vPortFree(pxTCB->pxStack);
  vPortFree(pxTCB);
}

void prvCheckTasksWaitingTermination() {
#if INCLUDE_vTaskDelete == 1
  if (uxTasksDeleted == 0) return;
  tskTCB* pxTCB = nullptr;
  taskENTER_CRITICAL();
  if (!listLIST_IS_EMPTY(&xTasksWaitingTermination)) {
    pxTCB = prvOwner(listGET_OWNER_OF_HEAD_ENTRY(&xTasksWaitingTermination));
    vListRemove(&pxTCB->xGenericListItem);
    uxCurrentNumberOfTasks = uxCurrentNumberOfTasks - 1;
    uxTasksDeleted = uxTasksDeleted - 1;
  }
  taskEXIT_CRITICAL();
  if (pxTCB != nullptr) prvDeleteTCB(pxTCB);
#endif
}

void prvIdleTask(void*) {
  for (;;) {
    prvCheckTasksWaitingTermination();
#if configUSE_PREEMPTION == 0 || configIDLE_SHOULD_YIELD == 1
    if (listCURRENT_LIST_LENGTH(&pxReadyTasksLists[tskIDLE_PRIORITY]) > 1) taskYIELD();
#endif
#if configUSE_IDLE_HOOK == 1
    vApplicationIdleHook();
#endif
    portIDLE_WAIT();
  }
}

// Moves every task whose wake time has come from the delayed list to its ready list.
void prvCheckDelayedTasks() {
  while (!listLIST_IS_EMPTY(pxDelayedTaskList)) {
    tskTCB* const pxTCB = prvOwner(listGET_OWNER_OF_HEAD_ENTRY(pxDelayedTaskList));
    if (listGET_LIST_ITEM_VALUE(&pxTCB->xGenericListItem) > xTickCount) break;
    vListRemove(&pxTCB->xGenericListItem);
    if (pxTCB->xEventListItem.pvContainer != nullptr) vListRemove(&pxTCB->xEventListItem);
    prvAddTaskToReadyQueue(pxTCB);
  }
}

#if INCLUDE_vTaskSuspend == 1
// Suspended by vTaskSuspend, not merely waiting without a time-out on a queue.
bool prvIsTaskSuspended(const tskTCB* pxTCB) {
  return listIS_CONTAINED_WITHIN(&xSuspendedTaskList, &pxTCB->xGenericListItem) &&
         pxTCB->xEventListItem.pvContainer == nullptr;
}
#endif

}  // namespace

// Neither machine has memory protection: xRegions is accepted and ignored.
signed portBASE_TYPE xTaskGenericCreate(pdTASK_CODE pvTaskCode, const signed char* const pcName,
                                        unsigned short usStackDepth, void* pvParameters,
                                        unsigned portBASE_TYPE uxPriority, xTaskHandle* pxCreatedTask,
                                        portSTACK_TYPE* puxStackBuffer, const xMemoryRegion* const xRegions) {
  (void)xRegions;
  tskTCB* const pxNewTCB = prvAllocateTCBAndStack(usStackDepth, puxStackBuffer);
  if (pxNewTCB == nullptr) return errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY;

  auto* pxTopOfStack = pxNewTCB->pxStack + (usStackDepth - 1);
  pxTopOfStack = reinterpret_cast<portSTACK_TYPE*>(reinterpret_cast<uintptr_t>(pxTopOfStack) &
                                                   ~static_cast<uintptr_t>(portBYTE_ALIGNMENT_MASK));
  prvInitialiseTCBVariables(pxNewTCB, pcName, uxPriority & ~portPRIVILEGE_BIT);
  pxNewTCB->pxTopOfStack = pxPortInitialiseStack(pxTopOfStack, pvTaskCode, pvParameters);

  taskENTER_CRITICAL();
  uxCurrentNumberOfTasks = uxCurrentNumberOfTasks + 1;
  if (uxCurrentNumberOfTasks == 1) prvInitialiseTaskLists();
  if (pxCurrentTCB == nullptr || (!xSchedulerRunning && pxCurrentTCB->uxPriority <= pxNewTCB->uxPriority)) {
    // Before the start the running task is the highest-priority one created.
    pxCurrentTCB = pxNewTCB;
  }
  if (pxNewTCB->uxPriority > uxTopUsedPriority) uxTopUsedPriority = pxNewTCB->uxPriority;
  prvAddTaskToReadyQueue(pxNewTCB);
  taskEXIT_CRITICAL();

  if (pxCreatedTask != nullptr) *pxCreatedTask = pxNewTCB;
  if (xSchedulerRunning && pxCurrentTCB->uxPriority < pxNewTCB->uxPriority) portYIELD_WITHIN_API();
  return pdPASS;
}

#if INCLUDE_vTaskDelete == 1
void vTaskDelete(xTaskHandle pxTaskToDelete) {
  taskENTER_CRITICAL();
  tskTCB* const pxTCB = prvGetTCB(pxTaskToDelete);
  const bool deletingSelf = pxTCB == pxCurrentTCB;
  vListRemove(&pxTCB->xGenericListItem);
  if (pxTCB->xEventListItem.pvContainer != nullptr) vListRemove(&pxTCB->xEventListItem);
  // The idle task frees the memory: a task cannot free the stack it runs on.
  vListInsertEnd(&xTasksWaitingTermination, &pxTCB->xGenericListItem);
  uxTasksDeleted = uxTasksDeleted + 1;
  taskEXIT_CRITICAL();
  if (xSchedulerRunning && deletingSelf) portYIELD_WITHIN_API();
}
#endif

#if INCLUDE_vTaskDelayUntil == 1
void vTaskDelayUntil(portTickType* const pxPreviousWakeTime, portTickType xTimeIncrement) {
  bool shouldDelay = false;
  vTaskSuspendAll();
  const portTickType xTimeToWake = *pxPreviousWakeTime + xTimeIncrement;
  if (xTickCount < *pxPreviousWakeTime) {
    // The tick count wrapped since the last wake: delay only if the wake time wrapped too
    // and is still ahead.
    shouldDelay = xTimeToWake < *pxPreviousWakeTime && xTimeToWake > xTickCount;
  } else {
    shouldDelay = xTimeToWake < *pxPreviousWakeTime || xTimeToWake > xTickCount;
  }
  *pxPreviousWakeTime = xTimeToWake;
  if (shouldDelay) {
    vListRemove(&pxCurrentTCB->xGenericListItem);
    prvAddCurrentTaskToDelayedList(xTimeToWake);
  }
  if (xTaskResumeAll() == pdFALSE) portYIELD_WITHIN_API();
}
#endif

#if INCLUDE_vTaskDelay == 1
void vTaskDelay(portTickType xTicksToDelay) {
  bool alreadyYielded = false;
  if (xTicksToDelay > 0) {
    vTaskSuspendAll();
    const portTickType xTimeToWake = xTickCount + xTicksToDelay;
    vListRemove(&pxCurrentTCB->xGenericListItem);
    prvAddCurrentTaskToDelayedList(xTimeToWake);
    alreadyYielded = xTaskResumeAll() == pdTRUE;
  }
  if (!alreadyYielded) portYIELD_WITHIN_API();
}
#endif

#if INCLUDE_uxTaskPriorityGet == 1
unsigned portBASE_TYPE uxTaskPriorityGet(xTaskHandle pxTask) {
  taskENTER_CRITICAL();
  const unsigned portBASE_TYPE uxReturn = prvGetTCB(pxTask)->uxPriority;
  taskEXIT_CRITICAL();
  return uxReturn;
}
#endif

#if INCLUDE_vTaskPrioritySet == 1
void vTaskPrioritySet(xTaskHandle pxTask, unsigned portBASE_TYPE uxNewPriority) {
  bool yieldRequired = false;
  if (uxNewPriority >= configMAX_PRIORITIES) uxNewPriority = configMAX_PRIORITIES - 1;
  taskENTER_CRITICAL();
  tskTCB* const pxTCB = prvGetTCB(pxTask);
#if configUSE_MUTEXES == 1
  const unsigned portBASE_TYPE uxCurrentPriority = pxTCB->uxBasePriority;
#else
  const unsigned portBASE_TYPE uxCurrentPriority = pxTCB->uxPriority;
#endif
  if (uxCurrentPriority != uxNewPriority) {
    if (uxNewPriority > uxCurrentPriority) {
      yieldRequired = pxTCB != pxCurrentTCB;  // another task may now outrank the caller
    } else {
      yieldRequired = pxTCB == pxCurrentTCB;  // the caller may now be outranked
    }
    const unsigned portBASE_TYPE uxOldPriority = pxTCB->uxPriority;
#if configUSE_MUTEXES == 1
    // While it holds an inherited priority the task keeps it; only the base changes.
    if (pxTCB->uxBasePriority == pxTCB->uxPriority) pxTCB->uxPriority = uxNewPriority;
    pxTCB->uxBasePriority = uxNewPriority;
#else
    pxTCB->uxPriority = uxNewPriority;
#endif
    listSET_LIST_ITEM_VALUE(&pxTCB->xEventListItem,
                            static_cast<portTickType>(configMAX_PRIORITIES - pxTCB->uxPriority));
    if (listIS_CONTAINED_WITHIN(&pxReadyTasksLists[uxOldPriority], &pxTCB->xGenericListItem)) {
      vListRemove(&pxTCB->xGenericListItem);
      prvAddTaskToReadyQueue(pxTCB);
    }
    if (yieldRequired) portYIELD_WITHIN_API();
  }
  taskEXIT_CRITICAL();
}
#endif

#if INCLUDE_vTaskSuspend == 1
void vTaskSuspend(xTaskHandle pxTaskToSuspend) {
  taskENTER_CRITICAL();
  tskTCB* const pxTCB = prvGetTCB(pxTaskToSuspend);
  vListRemove(&pxTCB->xGenericListItem);
  if (pxTCB->xEventListItem.pvContainer != nullptr) vListRemove(&pxTCB->xEventListItem);
  vListInsertEnd(&xSuspendedTaskList, &pxTCB->xGenericListItem);
  taskEXIT_CRITICAL();
  if (pxTCB == pxCurrentTCB) {
    if (xSchedulerRunning) {
      portYIELD_WITHIN_API();
    } else if (listCURRENT_LIST_LENGTH(&xSuspendedTaskList) == uxCurrentNumberOfTasks) {
      pxCurrentTCB = nullptr;  // nothing else could run; the next creation sets it again
    } else {
      vTaskSwitchContext();
    }
  }
}

void vTaskResume(xTaskHandle pxTaskToResume) {
  auto* const pxTCB = static_cast<tskTCB*>(pxTaskToResume);
  if (pxTCB == nullptr || pxTCB == pxCurrentTCB) return;
  taskENTER_CRITICAL();
  if (prvIsTaskSuspended(pxTCB)) {
    vListRemove(&pxTCB->xGenericListItem);
    prvAddTaskToReadyQueue(pxTCB);
    if (pxTCB->uxPriority >= pxCurrentTCB->uxPriority) portYIELD_WITHIN_API();
  }
  taskEXIT_CRITICAL();
}

portBASE_TYPE xTaskResumeFromISR(xTaskHandle pxTaskToResume) {
  portBASE_TYPE xYieldRequired = pdFALSE;
  auto* const pxTCB = static_cast<tskTCB*>(pxTaskToResume);
  const unsigned long uxSavedMask = portSET_INTERRUPT_MASK_FROM_ISR();
  if (pxTCB != nullptr && prvIsTaskSuspended(pxTCB)) {
    if (uxSchedulerSuspended == 0) {
      xYieldRequired = pxTCB->uxPriority >= pxCurrentTCB->uxPriority ? pdTRUE : pdFALSE;
      vListRemove(&pxTCB->xGenericListItem);
      prvAddTaskToReadyQueue(pxTCB);
    } else {
      vListInsertEnd(&xPendingReadyList, &pxTCB->xEventListItem);
    }
  }
  portCLEAR_INTERRUPT_MASK_FROM_ISR(uxSavedMask);
  return xYieldRequired;
}
#endif

void vTaskStartScheduler(void) {
  if (xTaskCreate(&prvIdleTask, reinterpret_cast<const signed char*>("IDLE"), kIdleStackDepth, nullptr,
                  tskIDLE_PRIORITY | portPRIVILEGE_BIT, nullptr) != pdPASS) {
    return;
  }
  // Masked until the first task runs, so that no tick comes before the start.
  portDISABLE_INTERRUPTS();
  xSchedulerRunning = true;
  xTickCount = configINITIAL_TICK_COUNT;
  (void)xPortStartScheduler();
}

void vTaskEndScheduler(void) {
  portDISABLE_INTERRUPTS();
  xSchedulerRunning = false;
  vPortEndScheduler();
}

void vTaskSuspendAll(void) { uxSchedulerSuspended = uxSchedulerSuspended + 1; }

signed portBASE_TYPE xTaskResumeAll(void) {
  bool alreadyYielded = false;
  taskENTER_CRITICAL();
  uxSchedulerSuspended = uxSchedulerSuspended - 1;
  if (uxSchedulerSuspended == 0 && uxCurrentNumberOfTasks > 0) {
    bool yieldRequired = false;
    while (!listLIST_IS_EMPTY(&xPendingReadyList)) {
      tskTCB* const pxTCB = prvOwner(listGET_OWNER_OF_HEAD_ENTRY(&xPendingReadyList));
      vListRemove(&pxTCB->xEventListItem);
      if (pxTCB->xGenericListItem.pvContainer != nullptr) vListRemove(&pxTCB->xGenericListItem);
      prvAddTaskToReadyQueue(pxTCB);
      if (pxTCB->uxPriority >= pxCurrentTCB->uxPriority) yieldRequired = true;
    }
    // Ticks that came while suspended are counted now, so no delay loses time.
    while (uxMissedTicks > 0) {
      vTaskIncrementTick();
      uxMissedTicks = uxMissedTicks - 1;
#if configUSE_PREEMPTION == 1
      yieldRequired = true;
#endif
    }
    if (yieldRequired || xMissedYield) {
      alreadyYielded = true;
      xMissedYield = false;
      portYIELD_WITHIN_API();
    }
  }
  taskEXIT_CRITICAL();
  return alreadyYielded ? pdTRUE : pdFALSE;
}

portTickType xTaskGetTickCount(void) {
  taskENTER_CRITICAL();
  const portTickType xTicks = xTickCount;
  taskEXIT_CRITICAL();
  return xTicks;
}

portTickType xTaskGetTickCountFromISR(void) { return xTickCount; }

unsigned portBASE_TYPE uxTaskGetNumberOfTasks(void) { return uxCurrentNumberOfTasks; }

xTaskHandle xTaskGetCurrentTaskHandle(void) { return pxCurrentTCB; }

portBASE_TYPE xTaskGetSchedulerState(void) {
  if (!xSchedulerRunning) return taskSCHEDULER_NOT_STARTED;
  return uxSchedulerSuspended == 0 ? taskSCHEDULER_RUNNING : taskSCHEDULER_SUSPENDED;
}

signed char* pcTaskGetTaskName(xTaskHandle pxTask) { return prvGetTCB(pxTask)->pcTaskName; }

eTaskState eTaskGetState(xTaskHandle pxTask) {
  const tskTCB* const pxTCB = prvGetTCB(pxTask);
  if (pxTCB == pxCurrentTCB) return eRunning;
  const auto* const pxList = static_cast<const xList*>(pxTCB->xGenericListItem.pvContainer);
  if (pxList == pxDelayedTaskList || pxList == pxOverflowDelayedTaskList) return eBlocked;
  if (pxList == &xTasksWaitingTermination || pxList == nullptr) return eDeleted;
#if INCLUDE_vTaskSuspend == 1
  if (pxList == &xSuspendedTaskList) return pxTCB->xEventListItem.pvContainer == nullptr ? eSuspended : eBlocked;
#endif
  return eReady;
}

void vTaskIncrementTick(void) {
  if (uxSchedulerSuspended == 0) {
    xTickCount = xTickCount + 1;
    if (xTickCount == 0) {
      // A new tick-count period: the wake times that wrapped become current.
      xList* const pxTemp = pxDelayedTaskList;
      pxDelayedTaskList = pxOverflowDelayedTaskList;
      pxOverflowDelayedTaskList = pxTemp;
      xNumOfOverflows = xNumOfOverflows + 1;
    }
    prvCheckDelayedTasks();
#if configUSE_TICK_HOOK == 1
    // A missed tick replayed by xTaskResumeAll called the hook when it came.
    if (uxMissedTicks == 0) vApplicationTickHook();
#endif
  } else {
    uxMissedTicks = uxMissedTicks + 1;
#if configUSE_TICK_HOOK == 1
    vApplicationTickHook();
#endif
  }
}

portBASE_TYPE xTaskSwitchRequired(void) {
  tskTCB* const pxTCB = pxCurrentTCB;
  if (uxSchedulerSuspended != 0 || pxTCB == nullptr) return pdTRUE;  // the switch records a missed yield
  xList* const pxOwnList = &pxReadyTasksLists[pxTCB->uxPriority];
  if (uxTopReadyPriority != pxTCB->uxPriority || listCURRENT_LIST_LENGTH(pxOwnList) != 1 ||
      pxTCB->xGenericListItem.pvContainer != pxOwnList)
    return pdTRUE;
  void* pvSelected = nullptr;
  listGET_OWNER_OF_NEXT_ENTRY(pvSelected, pxOwnList);  // selects the running task again
  (void)pvSelected;
  return pdFALSE;
}

void vTaskSwitchContext(void) {
  if (uxSchedulerSuspended != 0) {
    xMissedYield = true;  // switched when the scheduler is resumed
    return;
  }
  if (pxCurrentTCB == nullptr) return;  // a yield before any task exists
  prvCheckForStackOverflow();
  while (listLIST_IS_EMPTY(&pxReadyTasksLists[uxTopReadyPriority])) uxTopReadyPriority = uxTopReadyPriority - 1;
  void* pvSelected = nullptr;
  listGET_OWNER_OF_NEXT_ENTRY(pvSelected, &pxReadyTasksLists[uxTopReadyPriority]);
  pxCurrentTCB = prvOwner(pvSelected);
}

void vTaskPlaceOnEventList(const xList* const pxEventList, portTickType xTicksToWait) {
  // Called with the scheduler suspended and the queue locked.
  vListInsert(const_cast<xList*>(pxEventList), &pxCurrentTCB->xEventListItem);
  vListRemove(&pxCurrentTCB->xGenericListItem);
#if INCLUDE_vTaskSuspend == 1
  if (xTicksToWait == portMAX_DELAY) {
    // No time-out: the task waits on the suspended list, where no tick reaches it.
    vListInsertEnd(&xSuspendedTaskList, &pxCurrentTCB->xGenericListItem);
    return;
  }
#endif
  prvAddCurrentTaskToDelayedList(xTickCount + xTicksToWait);
}

signed portBASE_TYPE xTaskRemoveFromEventList(const xList* const pxEventList) {
  // Called in a critical section; the event list is sorted, so its head is the
  // highest-priority waiter.
  tskTCB* const pxUnblockedTCB = prvOwner(listGET_OWNER_OF_HEAD_ENTRY(pxEventList));
  vListRemove(&pxUnblockedTCB->xEventListItem);
  if (uxSchedulerSuspended == 0) {
    vListRemove(&pxUnblockedTCB->xGenericListItem);
    prvAddTaskToReadyQueue(pxUnblockedTCB);
  } else {
    vListInsertEnd(&xPendingReadyList, &pxUnblockedTCB->xEventListItem);
  }
  return pxUnblockedTCB->uxPriority >= pxCurrentTCB->uxPriority ? pdTRUE : pdFALSE;
}

void vTaskSetTimeOutState(xTimeOutType* const pxTimeOut) {
  pxTimeOut->xOverflowCount = xNumOfOverflows;
  pxTimeOut->xTimeOnEntering = xTickCount;
}

portBASE_TYPE xTaskCheckForTimeOut(xTimeOutType* const pxTimeOut, portTickType* const pxTicksToWait) {
  portBASE_TYPE xReturn = pdTRUE;
  taskENTER_CRITICAL();
#if INCLUDE_vTaskSuspend == 1
  if (*pxTicksToWait == portMAX_DELAY) {
    taskEXIT_CRITICAL();
    return pdFALSE;
  }
#endif
  const portTickType xElapsed = xTickCount - pxTimeOut->xTimeOnEntering;
  if (xNumOfOverflows != pxTimeOut->xOverflowCount && xTickCount >= pxTimeOut->xTimeOnEntering) {
    xReturn = pdTRUE;  // a whole tick-count period has gone by
  } else if (xElapsed < *pxTicksToWait) {
    *pxTicksToWait -= xElapsed;
    vTaskSetTimeOutState(pxTimeOut);
    xReturn = pdFALSE;
  }
  taskEXIT_CRITICAL();
  return xReturn;
}

void vTaskMissedYield(void) { xMissedYield = true; }

#if configUSE_MUTEXES == 1
// The holder comes as a handle behind the interface's pointer type.
void vTaskPriorityInherit(xTaskHandle* const pxMutexHolder) {
  auto* const pxTCB = reinterpret_cast<tskTCB*>(pxMutexHolder);
  if (pxTCB == nullptr || pxTCB->uxPriority >= pxCurrentTCB->uxPriority) return;
  listSET_LIST_ITEM_VALUE(&pxTCB->xEventListItem,
                          static_cast<portTickType>(configMAX_PRIORITIES - pxCurrentTCB->uxPriority));
  if (listIS_CONTAINED_WITHIN(&pxReadyTasksLists[pxTCB->uxPriority], &pxTCB->xGenericListItem)) {
    vListRemove(&pxTCB->xGenericListItem);
    pxTCB->uxPriority = pxCurrentTCB->uxPriority;
    prvAddTaskToReadyQueue(pxTCB);
  } else {
    pxTCB->uxPriority = pxCurrentTCB->uxPriority;
  }
}

void vTaskPriorityDisinherit(xTaskHandle* const pxMutexHolder) {
  auto* const pxTCB = reinterpret_cast<tskTCB*>(pxMutexHolder);
  if (pxTCB == nullptr || pxTCB->uxPriority == pxTCB->uxBasePriority) return;
  // The holder gives, so it runs and is in its ready list; it goes back to its own.
  const bool ready = listIS_CONTAINED_WITHIN(&pxReadyTasksLists[pxTCB->uxPriority], &pxTCB->xGenericListItem);
  if (ready) vListRemove(&pxTCB->xGenericListItem);
  pxTCB->uxPriority = pxTCB->uxBasePriority;
  listSET_LIST_ITEM_VALUE(&pxTCB->xEventListItem, static_cast<portTickType>(configMAX_PRIORITIES - pxTCB->uxPriority));
  if (ready) prvAddTaskToReadyQueue(pxTCB);
}
#endif

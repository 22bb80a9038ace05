// Queues: a ring of fixed-size items copied in and out, with the tasks waiting to send and
// to receive kept in priority order. A task that blocks does so with the scheduler
// suspended and the queue locked, so interrupts may still post to the queue meanwhile:
// what they post is counted in the lock and its waiters are woken at the unlock.
// Mutexes are queues of one empty item that remember their holder.
#include <string.h>

#include "FreeRTOS.h"
#include "queue.h"
#include "task.h"

namespace {

// The two lock counts share this scale: -1 means unlocked, 0 means locked with nothing moved yet,
// and n above 0 means interrupts moved n items that still owe a wake-up.
constexpr signed portBASE_TYPE kQueueUnlocked = -1;
constexpr signed portBASE_TYPE kQueueLockedUnmodified = 0;

}  // namespace

struct QueueDefinition {
  signed char* pcHead;      // start of the storage
  signed char* pcTail;      // one byte past the last item's slot
  signed char* pcWriteTo;   // next free slot
  signed char* pcReadFrom;  // last slot read
  xList xTasksWaitingToSend;
  xList xTasksWaitingToReceive;
  // This count alone tells full from empty, because the pointers look alike in both states: with 3
  // slots, pcWriteTo is back at pcHead after three sends, just as in a new queue.
  unsigned portBASE_TYPE uxMessagesWaiting;
  unsigned portBASE_TYPE uxLength;
  unsigned portBASE_TYPE uxItemSize;
  signed portBASE_TYPE xRxLock;  // items taken out while locked, or kQueueUnlocked
  signed portBASE_TYPE xTxLock;  // items put in while locked, or kQueueUnlocked
  bool isMutex;
  // Null while the mutex is free, and also when it was taken before the scheduler ran; the inherit
  // and disinherit calls then do nothing.
  xTaskHandle pxMutexHolder;
};
typedef QueueDefinition xQUEUE;

namespace {

xQUEUE* prvQueue(xQueueHandle h) { return static_cast<xQUEUE*>(h); }

// Reads pcHead, so the caller sets that first. It resets uxMessagesWaiting and isMutex, so
// creators that need other values there set them afterwards.
void prvInitialiseQueue(xQUEUE* q, unsigned portBASE_TYPE uxLength, unsigned portBASE_TYPE uxItemSize) {
  // A mutex has no storage (pcHead NULL): its pointers stay NULL.
  q->pcTail = q->pcHead == nullptr ? nullptr : q->pcHead + uxLength * uxItemSize;
  q->pcWriteTo = q->pcHead;
  // A read advances before it copies, so the start is the last slot. With 3 slots of 4 bytes it is
  // pcHead + 8; the first read moves to pcHead + 12, which is pcTail, and wraps to pcHead.
  q->pcReadFrom = q->pcHead == nullptr ? nullptr : q->pcHead + (uxLength - 1) * uxItemSize;
  q->uxMessagesWaiting = 0;
  q->uxLength = uxLength;
  q->uxItemSize = uxItemSize;
  q->xRxLock = kQueueUnlocked;
  q->xTxLock = kQueueUnlocked;
  q->isMutex = false;
  q->pxMutexHolder = nullptr;
  vListInitialise(&q->xTasksWaitingToSend);
  vListInitialise(&q->xTasksWaitingToReceive);
}

// The caller has checked for room and keeps interrupts out, since the pointers and the count must
// change together. For items of size 0 the count is all that a send changes, apart from a mutex's
// holder.
void prvCopyDataToQueue(xQUEUE* q, const void* pvItemToQueue, portBASE_TYPE xPosition) {
  if (q->uxItemSize == 0) {
#if configUSE_MUTEXES == 1
    if (q->isMutex) {
      // The give ends the holder's borrowed priority.
      vTaskPriorityDisinherit(static_cast<xTaskHandle*>(q->pxMutexHolder));
      q->pxMutexHolder = nullptr;
    }
#endif
  } else if (xPosition == queueSEND_TO_BACK) {
    memcpy(q->pcWriteTo, pvItemToQueue, q->uxItemSize);
    q->pcWriteTo += q->uxItemSize;
    if (q->pcWriteTo >= q->pcTail) q->pcWriteTo = q->pcHead;
  } else {
    // A send to the front fills the slot read last, then steps pcReadFrom back, so the next read
    // advances onto the new item. With 3 slots of 4 bytes and pcReadFrom at offset 8, the item
    // goes to 8, pcReadFrom becomes 4 and the next read takes 8.
    memcpy(q->pcReadFrom, pvItemToQueue, q->uxItemSize);
    q->pcReadFrom -= q->uxItemSize;
    if (q->pcReadFrom < q->pcHead) q->pcReadFrom = q->pcTail - q->uxItemSize;
  }
  q->uxMessagesWaiting = q->uxMessagesWaiting + 1;
}

// Leaves uxMessagesWaiting alone, which lets a peek use the same copy; a caller that really takes
// the item lowers the count itself.
void prvCopyDataFromQueue(xQUEUE* q, void* pvBuffer) {
  if (q->uxItemSize == 0) return;
  q->pcReadFrom += q->uxItemSize;
  if (q->pcReadFrom >= q->pcTail) q->pcReadFrom = q->pcHead;
  memcpy(pvBuffer, q->pcReadFrom, q->uxItemSize);
}

// Called with the scheduler suspended and undone by prvUnlockQueue before it resumes, so no other
// task finds the queue locked. From here interrupts still move items but leave both waiting lists
// alone, so a task can be linked into one outside a critical section.
void prvLockQueue(xQUEUE* q) {
  taskENTER_CRITICAL();
  if (q->xRxLock == kQueueUnlocked) q->xRxLock = kQueueLockedUnmodified;
  if (q->xTxLock == kQueueUnlocked) q->xTxLock = kQueueLockedUnmodified;
  taskEXIT_CRITICAL();
}

// Wakes one waiter for each item that interrupts moved while the queue was locked.
void prvUnlockQueue(xQUEUE* q) {
  // The scheduler is still suspended, so woken tasks go to the pending ready list and the missed
  // yield makes xTaskResumeAll switch. Each loop also ends when nobody is left waiting: three
  // items posted for two receivers wake both, and the leftover count is dropped.
  taskENTER_CRITICAL();
  while (q->xTxLock > kQueueLockedUnmodified && !listLIST_IS_EMPTY(&q->xTasksWaitingToReceive)) {
    if (xTaskRemoveFromEventList(&q->xTasksWaitingToReceive) != pdFALSE) vTaskMissedYield();
    q->xTxLock = q->xTxLock - 1;
  }
  q->xTxLock = kQueueUnlocked;
  while (q->xRxLock > kQueueLockedUnmodified && !listLIST_IS_EMPTY(&q->xTasksWaitingToSend)) {
    if (xTaskRemoveFromEventList(&q->xTasksWaitingToSend) != pdFALSE) vTaskMissedYield();
    q->xRxLock = q->xRxLock - 1;
  }
  q->xRxLock = kQueueUnlocked;
  taskEXIT_CRITICAL();
}

// An interrupt may change the answer right after it is given. Callers ask with the queue locked,
// so such a change is counted and the unlock acts on it.
bool prvIsQueueFull(const xQUEUE* q) {
  taskENTER_CRITICAL();
  const bool full = q->uxMessagesWaiting == q->uxLength;
  taskEXIT_CRITICAL();
  return full;
}

bool prvIsQueueEmpty(const xQUEUE* q) {
  taskENTER_CRITICAL();
  const bool empty = q->uxMessagesWaiting == 0;
  taskEXIT_CRITICAL();
  return empty;
}

// Without a running scheduler nothing could wake a blocked caller.
bool prvMayBlock(portTickType xTicksToWait) {
  return xTicksToWait != 0 && xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
}

}  // namespace

xQueueHandle xQueueCreate(unsigned portBASE_TYPE uxQueueLength, unsigned portBASE_TYPE uxItemSize) {
  // Length 0 is refused; the start of pcReadFrom is computed from uxLength - 1, which would wrap
  // around.
  if (uxQueueLength == 0) return nullptr;
  auto* q = static_cast<xQUEUE*>(pvPortMalloc(sizeof(xQUEUE)));
  if (q == nullptr) return nullptr;
  // One spare byte keeps the storage non-empty for queues of empty items.
  q->pcHead = static_cast<signed char*>(pvPortMalloc(uxQueueLength * uxItemSize + 1));
  if (q->pcHead == nullptr) {
    vPortFree(q);
    return nullptr;
  }
  prvInitialiseQueue(q, uxQueueLength, uxItemSize);
  return q;
}

#if configUSE_MUTEXES == 1
// A take is a receive that brings the count from 1 to 0, and a give is a send that brings it back
// to 1.
xQueueHandle xQueueCreateMutex(void) {
  auto* q = static_cast<xQUEUE*>(pvPortMalloc(sizeof(xQUEUE)));
  if (q == nullptr) return nullptr;
  q->pcHead = nullptr;
  prvInitialiseQueue(q, 1, 0);
  q->isMutex = true;
  q->uxMessagesWaiting = 1;  // created free
  return q;
}
#endif

#if configUSE_COUNTING_SEMAPHORES == 1
// The count of waiting items is the semaphore's value. With a maximum of 5 and an initial count of
// 2, three more gives fit before a send finds it full. A maximum of 0 yields null from
// xQueueCreate.
xQueueHandle xQueueCreateCountingSemaphore(unsigned portBASE_TYPE uxCountValue, unsigned portBASE_TYPE uxInitialCount) {
  if (uxInitialCount > uxCountValue) return nullptr;
  xQueueHandle h = xQueueCreate(uxCountValue, 0);
  if (h != nullptr) prvQueue(h)->uxMessagesWaiting = uxInitialCount;
  return h;
}
#endif

// No task may still be waiting on the queue: its event item would stay linked into a list inside
// the freed memory.
void vQueueDelete(xQueueHandle pxQueue) {
  xQUEUE* const q = prvQueue(pxQueue);
  if (q->pcHead != nullptr) vPortFree(q->pcHead);
  vPortFree(q);
}

signed portBASE_TYPE xQueueGenericSend(xQueueHandle pxQueue, const void* const pvItemToQueue,
                                       portTickType xTicksToWait, portBASE_TYPE xCopyPosition) {
  xQUEUE* const q = prvQueue(pxQueue);
  bool entryTimeSet = false;
  xTimeOutType xTimeOut;
  // Being woken does not reserve a slot. The task starts over and may find that another sender
  // filled it first, in which case it waits again for the time it has left.
  for (;;) {
    taskENTER_CRITICAL();
    if (q->uxMessagesWaiting < q->uxLength) {
      prvCopyDataToQueue(q, pvItemToQueue, xCopyPosition);
      // The lock needs no test here, unlike in the interrupt versions, because a task runs this
      // only while no other task holds the queue locked.
      if (!listLIST_IS_EMPTY(&q->xTasksWaitingToReceive) &&
          xTaskRemoveFromEventList(&q->xTasksWaitingToReceive) == pdTRUE) {
        // Taken at the end of the critical section: the receiver runs before we return.
        portYIELD_WITHIN_API();
      }
      taskEXIT_CRITICAL();
      return pdPASS;
    }
    if (!prvMayBlock(xTicksToWait)) {
      taskEXIT_CRITICAL();
      return errQUEUE_FULL;
    }
    // The start is noted once; later xTaskCheckForTimeOut moves it and shortens xTicksToWait. With
    // 10 ticks to wait, a task woken after 4 that finds the queue full again waits 6 more.
    if (!entryTimeSet) {
      vTaskSetTimeOutState(&xTimeOut);
      entryTimeSet = true;
    }
    taskEXIT_CRITICAL();

    vTaskSuspendAll();
    prvLockQueue(q);
    if (xTaskCheckForTimeOut(&xTimeOut, &xTicksToWait) == pdFALSE) {
      if (prvIsQueueFull(q)) {
        // If an interrupt takes an item between the check and this insertion, xRxLock has counted
        // it, and the unlock below finds this task on the list and wakes it. Without the count
        // that wake-up would be lost.
        vTaskPlaceOnEventList(&q->xTasksWaitingToSend, xTicksToWait);
        prvUnlockQueue(q);
        // pdFALSE means that no switch was requested yet. This task is already off its ready list,
        // so it has to yield now.
        if (xTaskResumeAll() == pdFALSE) portYIELD_WITHIN_API();
      } else {
        prvUnlockQueue(q);
        (void)xTaskResumeAll();
      }
    } else {
      prvUnlockQueue(q);
      (void)xTaskResumeAll();
      // A task whose wait ran out has already tried once more at the top of the loop before it
      // gets here.
      return errQUEUE_FULL;
    }
  }
}

signed portBASE_TYPE xQueueGenericReceive(xQueueHandle pxQueue, void* const pvBuffer, portTickType xTicksToWait,
                                          portBASE_TYPE xJustPeeking) {
  xQUEUE* const q = prvQueue(pxQueue);
  bool entryTimeSet = false;
  xTimeOutType xTimeOut;
  for (;;) {
    taskENTER_CRITICAL();
    if (q->uxMessagesWaiting > 0) {
      if (xJustPeeking == pdFALSE) {
        prvCopyDataFromQueue(q, pvBuffer);
        q->uxMessagesWaiting = q->uxMessagesWaiting - 1;
#if configUSE_MUTEXES == 1
        // Before the scheduler runs there is no task to hold it.
        if (q->isMutex && xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
          // The taker records itself. A give merely wakes a waiter, which becomes the holder when
          // it comes round the loop and takes the mutex.
          q->pxMutexHolder = xTaskGetCurrentTaskHandle();
        }
#endif
        if (!listLIST_IS_EMPTY(&q->xTasksWaitingToSend) &&
            xTaskRemoveFromEventList(&q->xTasksWaitingToSend) == pdTRUE) {
          portYIELD_WITHIN_API();
        }
      } else {
        // Putting the read position back makes the next read return the same item.
        signed char* const pcOriginalReadPosition = q->pcReadFrom;
        prvCopyDataFromQueue(q, pvBuffer);
        q->pcReadFrom = pcOriginalReadPosition;
        // The item stays: another waiting reader may take it.
        if (!listLIST_IS_EMPTY(&q->xTasksWaitingToReceive) &&
            xTaskRemoveFromEventList(&q->xTasksWaitingToReceive) == pdTRUE) {
          portYIELD_WITHIN_API();
        }
      }
      taskEXIT_CRITICAL();
      return pdPASS;
    }
    if (!prvMayBlock(xTicksToWait)) {
      taskEXIT_CRITICAL();
      return errQUEUE_EMPTY;
    }
    if (!entryTimeSet) {
      vTaskSetTimeOutState(&xTimeOut);
      entryTimeSet = true;
    }
    taskEXIT_CRITICAL();

    vTaskSuspendAll();
    prvLockQueue(q);
    if (xTaskCheckForTimeOut(&xTimeOut, &xTicksToWait) == pdFALSE) {
      if (prvIsQueueEmpty(q)) {
#if configUSE_MUTEXES == 1
        if (q->isMutex) {
          taskENTER_CRITICAL();
          // Must run while the waiting task is still the current one, whose priority the holder
          // borrows. If the holder has priority 1 and the waiter 3, a task of priority 2 can no
          // longer keep the holder from running and giving the mutex back.
          vTaskPriorityInherit(static_cast<xTaskHandle*>(q->pxMutexHolder));
          taskEXIT_CRITICAL();
        }
#endif
        vTaskPlaceOnEventList(&q->xTasksWaitingToReceive, xTicksToWait);
        prvUnlockQueue(q);
        if (xTaskResumeAll() == pdFALSE) portYIELD_WITHIN_API();
      } else {
        prvUnlockQueue(q);
        (void)xTaskResumeAll();
      }
    } else {
      prvUnlockQueue(q);
      (void)xTaskResumeAll();
      return errQUEUE_EMPTY;
    }
  }
}

// Never blocks: a full queue returns errQUEUE_FULL at once. The woken flag is set to pdTRUE but
// never cleared, so the caller initialises it.
signed portBASE_TYPE xQueueGenericSendFromISR(xQueueHandle pxQueue, const void* const pvItemToQueue,
                                              signed portBASE_TYPE* pxHigherPriorityTaskWoken,
                                              portBASE_TYPE xCopyPosition) {
  xQUEUE* const q = prvQueue(pxQueue);
  signed portBASE_TYPE xReturn = errQUEUE_FULL;
  const unsigned long uxSavedMask = portSET_INTERRUPT_MASK_FROM_ISR();
  if (q->uxMessagesWaiting < q->uxLength) {
    prvCopyDataToQueue(q, pvItemToQueue, xCopyPosition);
    if (q->xTxLock == kQueueUnlocked) {
      // The null test comes last, so the receiver is woken even when the caller passes no flag.
      if (!listLIST_IS_EMPTY(&q->xTasksWaitingToReceive) &&
          xTaskRemoveFromEventList(&q->xTasksWaitingToReceive) != pdFALSE && pxHigherPriorityTaskWoken != nullptr) {
        *pxHigherPriorityTaskWoken = pdTRUE;
      }
    } else {
      q->xTxLock = q->xTxLock + 1;  // the task that holds the lock wakes the receiver
    }
    xReturn = pdPASS;
  }
  portCLEAR_INTERRUPT_MASK_FROM_ISR(uxSavedMask);
  return xReturn;
}

signed portBASE_TYPE xQueueReceiveFromISR(xQueueHandle pxQueue, void* const pvBuffer,
                                          signed portBASE_TYPE* pxTaskWoken) {
  xQUEUE* const q = prvQueue(pxQueue);
  signed portBASE_TYPE xReturn = pdFAIL;
  const unsigned long uxSavedMask = portSET_INTERRUPT_MASK_FROM_ISR();
  if (q->uxMessagesWaiting > 0) {
    prvCopyDataFromQueue(q, pvBuffer);
    q->uxMessagesWaiting = q->uxMessagesWaiting - 1;
    if (q->xRxLock == kQueueUnlocked) {
      if (!listLIST_IS_EMPTY(&q->xTasksWaitingToSend) &&
          xTaskRemoveFromEventList(&q->xTasksWaitingToSend) != pdFALSE && pxTaskWoken != nullptr) {
        *pxTaskWoken = pdTRUE;
      }
    } else {
      // Counts a freed slot, for which prvUnlockQueue later wakes a waiting sender.
      q->xRxLock = q->xRxLock + 1;
    }
    xReturn = pdPASS;
  }
  portCLEAR_INTERRUPT_MASK_FROM_ISR(uxSavedMask);
  return xReturn;
}

// A snapshot that may be out of date once the critical section ends. For a mutex, 1 means free and
// 0 means taken.
unsigned portBASE_TYPE uxQueueMessagesWaiting(const xQueueHandle pxQueue) {
  taskENTER_CRITICAL();
  const unsigned portBASE_TYPE uxReturn = prvQueue(pxQueue)->uxMessagesWaiting;
  taskEXIT_CRITICAL();
  return uxReturn;
}

signed portBASE_TYPE xQueueIsQueueEmptyFromISR(const xQueueHandle pxQueue) {
  return prvQueue(pxQueue)->uxMessagesWaiting == 0 ? pdTRUE : pdFALSE;
}

signed portBASE_TYPE xQueueIsQueueFullFromISR(const xQueueHandle pxQueue) {
  const xQUEUE* const q = prvQueue(pxQueue);
  return q->uxMessagesWaiting == q->uxLength ? pdTRUE : pdFALSE;
}

unsigned portBASE_TYPE uxQueueMessagesWaitingFromISR(const xQueueHandle pxQueue) {
  return prvQueue(pxQueue)->uxMessagesWaiting;
}

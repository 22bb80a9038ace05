// What the ports (and tests of the host port) take from this kernel core beyond the
// V6.1.1 interface of kernel/include. A kernel built from that release's sources has
// none of it, so nothing outside kernel/ and the host's tests may use it.
#ifndef KERNEL_PORT_H
#define KERNEL_PORT_H

#include "FreeRTOS.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tskTaskControlBlock;

// The running task's control block; its first member is the task's saved stack pointer
// (portSTACK_TYPE *), which is all a port may read or write of it.
extern struct tskTaskControlBlock *volatile pxCurrentTCB;

// The port's exception handlers, bound by name in the vector table.
void vPortSVCHandler(void);
void xPortPendSVHandler(void);
void xPortSysTickHandler(void);

// For a port's tick: pdTRUE when a switch may now select another task (one of higher
// priority is ready, or round robin applies); pdFALSE after doing the ready list's
// round-robin step itself, so that skipping the switch leaves the lists as it would.
portBASE_TYPE xTaskSwitchRequired(void);

// The tick count without a critical section, for an interrupt handler.
portTickType xTaskGetTickCountFromISR(void);

// The name a task was created with (NULL: the calling task).
signed char *pcTaskGetTaskName(xTaskHandle pxTask);

// What a task is doing, for the host port's trace of every switch.
typedef enum { eRunning = 0, eReady, eBlocked, eSuspended, eDeleted } eTaskState;
eTaskState eTaskGetState(xTaskHandle pxTask);

#ifdef __cplusplus
}

// The saved stack pointer of a task's control block (its first member).
inline portSTACK_TYPE *volatile &pxPortTopOfStack(tskTaskControlBlock *pxTCB) {
  return *reinterpret_cast<portSTACK_TYPE *volatile *>(pxTCB);
}
#endif

#endif

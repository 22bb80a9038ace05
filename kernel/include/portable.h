// The seam between the kernel core and the port of each machine. The core is the same on
// both machines; the build puts the port's directory (one per machine under kernel/port/)
// on the include path, and this header pulls in its portmacro.h.
//
// A port's portmacro.h defines:
//   types      portCHAR, portSHORT, portLONG, portFLOAT, portDOUBLE, portSTACK_TYPE (one
//              32-bit stack word), portBASE_TYPE (long), portTickType (32-bit unsigned),
//              portMAX_DELAY (0xffffffff)
//   constants  portSTACK_GROWTH (-1), portTICK_RATE_MS, portBYTE_ALIGNMENT (8)
//   switching  portYIELD() (pend the context switch), optionally portYIELD_WITHIN_API(),
//              portEND_SWITCHING_ISR(x) and portYIELD_FROM_ISR(x)
//   masking    portDISABLE_INTERRUPTS()/portENABLE_INTERRUPTS() (BASEPRI to
//              configMAX_SYSCALL_INTERRUPT_PRIORITY and back to 0, no nesting),
//              portSET_INTERRUPT_MASK_FROM_ISR()/portCLEAR_INTERRUPT_MASK_FROM_ISR(x),
//              portENTER_CRITICAL()/portEXIT_CRITICAL() (vPortEnterCritical/
//              vPortExitCritical: nested, the count starts non-zero and is cleared by
//              xPortStartScheduler, so the mask stays raised from the first kernel call
//              until the first task runs)
//   optional   portIDLE_WAIT() (spent on each pass of the idle task), portCLEAN_UP_TCB(pxTCB)
//              (a deleted task's control block is about to be freed), portNOP()
//
// A port defines the functions below and the three exception handlers vPortSVCHandler
// (starts the first task), xPortPendSVHandler (saves the running task's context, stores
// its stack pointer in the first member of the running task's control block, calls
// vTaskSwitchContext and restores the context of the new one) and xPortSysTickHandler
// (raises the mask, calls vTaskIncrementTick, pends PendSV when preemption is on).
// What the ports take from the core beyond this interface is in kernel/port/
// kernel_port.h.
#ifndef PORTABLE_H
#define PORTABLE_H

#include <stddef.h>

#include "portmacro.h"

#if portBYTE_ALIGNMENT == 8
#define portBYTE_ALIGNMENT_MASK (0x0007)
#else
#error the kernel is built for an 8-byte stack and heap alignment
#endif

// No memory protection on either machine: a task takes no regions of its own.
#ifndef portNUM_CONFIGURABLE_REGIONS
#define portNUM_CONFIGURABLE_REGIONS 1
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Lays out the task's first context below pxTopOfStack as an exception return would pop
// it, so that the task starts in pxCode with pvParameters; returns the new top of stack.
portSTACK_TYPE *pxPortInitialiseStack(portSTACK_TYPE *pxTopOfStack, pdTASK_CODE pxCode, void *pvParameters);

// The kernel heap (heap_2).
void *pvPortMalloc(size_t xSize);
void vPortFree(void *pv);
void vPortInitialiseBlocks(void);
size_t xPortGetFreeHeapSize(void);

// Sets up the tick and the switch priorities, clears the critical nesting and starts the
// task the scheduler chose. Returns only on failure.
portBASE_TYPE xPortStartScheduler(void);
void vPortEndScheduler(void);

#ifdef __cplusplus
}
#endif

#endif

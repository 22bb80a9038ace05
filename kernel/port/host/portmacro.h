// Kernel port for the host machine: the types of the Cortex-M3 port (32-bit stack words
// and tick), with masking and switching done through the machine model's registers.
// Valid C and C++, like the kernel's headers.
#ifndef PORTMACRO_H
#define PORTMACRO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define portCHAR char
#define portFLOAT float
#define portDOUBLE double
#define portLONG long
#define portSHORT short
#define portSTACK_TYPE uint32_t
#define portBASE_TYPE long

typedef uint32_t portTickType;
#define portMAX_DELAY ((portTickType)0xffffffff)

#define portSTACK_GROWTH (-1)
#define portTICK_RATE_MS ((portTickType)1000 / configTICK_RATE_HZ)
#define portBYTE_ALIGNMENT 8

// Pends PendSV through ICSR; it is taken at once unless masked.
void vPortYield(void);
#define portYIELD() vPortYield()
#define portEND_SWITCHING_ISR(xSwitchRequired) \
  do {                                         \
    if ((xSwitchRequired) != 0) vPortYield();  \
  } while (0)
#define portYIELD_FROM_ISR(x) portEND_SWITCHING_ISR(x)

// BASEPRI to configMAX_SYSCALL_INTERRUPT_PRIORITY; returns the previous value to restore.
unsigned long ulPortSetInterruptMask(void);
void vPortClearInterruptMask(unsigned long ulNewMask);
#define portSET_INTERRUPT_MASK_FROM_ISR() ulPortSetInterruptMask()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortClearInterruptMask(x)
#define portDISABLE_INTERRUPTS() ((void)ulPortSetInterruptMask())
#define portENABLE_INTERRUPTS() vPortClearInterruptMask(0)

void vPortEnterCritical(void);
void vPortExitCritical(void);
#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()

#define portNOP()

#define portTASK_FUNCTION_PROTO(vFunction, pvParameters) void vFunction(void* pvParameters)
#define portTASK_FUNCTION(vFunction, pvParameters) void vFunction(void* pvParameters)

// The idle task spends CPU time, or virtual time would stand still while it runs.
void vPortIdleWait(void);
#define portIDLE_WAIT() vPortIdleWait()

// A deleted task's host stack goes back to the pool before its control block is freed.
void vPortReleaseTaskStack(portSTACK_TYPE* pxTopOfStack);
#define portCLEAN_UP_TCB(pxTCB) vPortReleaseTaskStack((pxTCB)->pxTopOfStack)

#ifdef __cplusplus
}
#endif

#endif

// Kernel port for the Cortex-M3: the types the kernel core is built on and the macros
// through which it masks interrupts and asks for a context switch. Critical sections
// raise BASEPRI to the system-call ceiling, so interrupts above it (the serial ports at
// priority 0) are never held off. Valid C and C++, like the kernel's headers.
#ifndef PORTMACRO_H
#define PORTMACRO_H

#include <stdint.h>

#include "FreeRTOSConfig.h"

#ifdef __cplusplus
extern "C" {
#endif

#define portCHAR char
#define portFLOAT float
#define portDOUBLE double
#define portLONG long
#define portSHORT short
#define portSTACK_TYPE unsigned portLONG
#define portBASE_TYPE long

#if configUSE_16_BIT_TICKS == 1
typedef unsigned portSHORT portTickType;
#define portMAX_DELAY (portTickType)0xffff
#else
typedef unsigned portLONG portTickType;
#define portMAX_DELAY (portTickType)0xffffffff
#endif

#define portSTACK_GROWTH (-1)
#define portTICK_RATE_MS ((portTickType)1000 / configTICK_RATE_HZ)
#define portBYTE_ALIGNMENT 8

// The Interrupt Control and State Register: writing PENDSVSET pends the switch, which
// runs as soon as no critical section and no more urgent exception holds it off.
#define portNVIC_INT_CTRL (*(volatile uint32_t *)0xE000ED04UL)
#define portNVIC_PENDSVSET (1UL << 28)

static inline __attribute__((always_inline)) void vPortYield(void) {
  portNVIC_INT_CTRL = portNVIC_PENDSVSET;
  // Make the pend visible before the next instruction, so a task that yields outside a
  // critical section switches here and not a few instructions later.
  __asm volatile("dsb\n\tisb" ::: "memory");
}

#define portYIELD() vPortYield()
#define portYIELD_WITHIN_API() vPortYield()
#define portEND_SWITCHING_ISR(xSwitchRequired) \
  do {                                         \
    if ((xSwitchRequired) != 0) vPortYield();  \
  } while (0)
#define portYIELD_FROM_ISR(x) portEND_SWITCHING_ISR(x)

// BASEPRI: 0 masks nothing; a non-zero value masks every exception whose priority value
// is that or more (the less urgent ones).
static inline __attribute__((always_inline)) unsigned long ulPortRaiseBASEPRI(void) {
  unsigned long previous;
  unsigned long ceiling = configMAX_SYSCALL_INTERRUPT_PRIORITY;
  __asm volatile(
      "mrs %0, basepri\n\t"
      "msr basepri, %1\n\t"
      "isb"
      : "=&r"(previous)
      : "r"(ceiling)
      : "memory");
  return previous;
}

static inline __attribute__((always_inline)) void vPortSetBASEPRI(unsigned long value) {
  __asm volatile("msr basepri, %0" ::"r"(value) : "memory");
}

#define portDISABLE_INTERRUPTS() ((void)ulPortRaiseBASEPRI())
#define portENABLE_INTERRUPTS() vPortSetBASEPRI(0)

// From an interrupt the previous mask is kept and restored, so a kernel call from an
// interrupt that itself runs inside a masked section does not unmask it. (The V6.1.1
// release's own port returns 0 here and its clear writes 0.)
#define portSET_INTERRUPT_MASK_FROM_ISR() ulPortRaiseBASEPRI()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(uxSavedStatusValue) vPortSetBASEPRI(uxSavedStatusValue)

void vPortEnterCritical(void);
void vPortExitCritical(void);
#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()

#define portTASK_FUNCTION_PROTO(vFunction, pvParameters) void vFunction(void *pvParameters)
#define portTASK_FUNCTION(vFunction, pvParameters) void vFunction(void *pvParameters)

#define portNOP() __asm volatile("nop")

#ifdef __cplusplus
}
#endif

#endif

// The kernel's root header: the shared definitions, the configuration of this firmware
// and the port of the machine being built, with defaults for every switch left unset.
#ifndef INC_FREERTOS_H
#define INC_FREERTOS_H

#include <stddef.h>
#include <stdint.h>

#include "projdefs.h"
#include "FreeRTOSConfig.h"
#include "portable.h"

#ifndef configUSE_PREEMPTION
#error configUSE_PREEMPTION must be defined in FreeRTOSConfig.h
#endif
#ifndef configMAX_PRIORITIES
#error configMAX_PRIORITIES must be defined in FreeRTOSConfig.h
#endif
#ifndef configMINIMAL_STACK_SIZE
#error configMINIMAL_STACK_SIZE must be defined in FreeRTOSConfig.h
#endif
#ifndef configTOTAL_HEAP_SIZE
#error configTOTAL_HEAP_SIZE must be defined in FreeRTOSConfig.h
#endif
#ifndef configMAX_TASK_NAME_LEN
#error configMAX_TASK_NAME_LEN must be defined in FreeRTOSConfig.h
#endif

#ifndef configUSE_IDLE_HOOK
#define configUSE_IDLE_HOOK 0
#endif
#ifndef configUSE_TICK_HOOK
#define configUSE_TICK_HOOK 0
#endif
#ifndef configUSE_MUTEXES
#define configUSE_MUTEXES 0
#endif
#ifndef configUSE_COUNTING_SEMAPHORES
#define configUSE_COUNTING_SEMAPHORES 0
#endif
#ifndef configUSE_MALLOC_FAILED_HOOK
#define configUSE_MALLOC_FAILED_HOOK 0
#endif
#ifndef configCHECK_FOR_STACK_OVERFLOW
#define configCHECK_FOR_STACK_OVERFLOW 0
#endif
#ifndef configIDLE_SHOULD_YIELD
#define configIDLE_SHOULD_YIELD 1
#endif
#ifndef configUSE_16_BIT_TICKS
#define configUSE_16_BIT_TICKS 0
#endif
// Tick count at the scheduler's start; a test build moves it near the wrap.
#ifndef configINITIAL_TICK_COUNT
#define configINITIAL_TICK_COUNT 0
#endif

#ifndef INCLUDE_vTaskPrioritySet
#define INCLUDE_vTaskPrioritySet 0
#endif
#ifndef INCLUDE_uxTaskPriorityGet
#define INCLUDE_uxTaskPriorityGet 0
#endif
#ifndef INCLUDE_vTaskDelete
#define INCLUDE_vTaskDelete 0
#endif
#ifndef INCLUDE_vTaskSuspend
#define INCLUDE_vTaskSuspend 0
#endif
#ifndef INCLUDE_vTaskDelayUntil
#define INCLUDE_vTaskDelayUntil 0
#endif
#ifndef INCLUDE_vTaskDelay
#define INCLUDE_vTaskDelay 0
#endif

#if configUSE_16_BIT_TICKS != 0
#error this kernel keeps a 32-bit tick count only
#endif

// Port hooks a port may leave out.
#ifndef portYIELD_WITHIN_API
#define portYIELD_WITHIN_API portYIELD
#endif
#ifndef portIDLE_WAIT
#define portIDLE_WAIT()
#endif
#ifndef portCLEAN_UP_TCB
#define portCLEAN_UP_TCB(pxTCB) (void)(pxTCB)
#endif
#ifndef portPRIVILEGE_BIT
#define portPRIVILEGE_BIT ((unsigned portBASE_TYPE)0)
#endif

#endif

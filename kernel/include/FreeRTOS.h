// The kernel's root header: the shared definitions, the configuration of this firmware
// and the port of the machine being built, with defaults for every switch left unset.
// Every kernel header is valid C and C++; the interface has C linkage, so C callers and
// a kernel built as C link with the same objects.
#ifndef INC_FREERTOS_H
#define INC_FREERTOS_H

#include <stddef.h>

#include "projdefs.h"
#include "FreeRTOSConfig.h"
#include "portable.h"

// The switches a configuration header must set, as the V6.1.1 interface requires, so
// that the same FreeRTOSConfig.h serves a kernel built from that release's sources.
#ifndef configUSE_PREEMPTION
#error configUSE_PREEMPTION must be defined in FreeRTOSConfig.h (1 or 0)
#endif
#ifndef configUSE_IDLE_HOOK
#error configUSE_IDLE_HOOK must be defined in FreeRTOSConfig.h (1 or 0)
#endif
#ifndef configUSE_TICK_HOOK
#error configUSE_TICK_HOOK must be defined in FreeRTOSConfig.h (1 or 0)
#endif
#ifndef configUSE_CO_ROUTINES
#error configUSE_CO_ROUTINES must be defined in FreeRTOSConfig.h (1 or 0)
#endif
#ifndef configUSE_16_BIT_TICKS
#error configUSE_16_BIT_TICKS must be defined in FreeRTOSConfig.h (1 or 0)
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
#ifndef INCLUDE_vTaskPrioritySet
#error INCLUDE_vTaskPrioritySet must be defined in FreeRTOSConfig.h (1 or 0)
#endif
#ifndef INCLUDE_uxTaskPriorityGet
#error INCLUDE_uxTaskPriorityGet must be defined in FreeRTOSConfig.h (1 or 0)
#endif
#ifndef INCLUDE_vTaskDelete
#error INCLUDE_vTaskDelete must be defined in FreeRTOSConfig.h (1 or 0)
#endif
#ifndef INCLUDE_vTaskCleanUpResources
#error INCLUDE_vTaskCleanUpResources must be defined in FreeRTOSConfig.h (1 or 0)
#endif
#ifndef INCLUDE_vTaskSuspend
#error INCLUDE_vTaskSuspend must be defined in FreeRTOSConfig.h (1 or 0)
#endif
#ifndef INCLUDE_vTaskDelayUntil
#error INCLUDE_vTaskDelayUntil must be defined in FreeRTOSConfig.h (1 or 0)
#endif
#ifndef INCLUDE_vTaskDelay
#error INCLUDE_vTaskDelay must be defined in FreeRTOSConfig.h (1 or 0)
#endif

#ifndef configMAX_TASK_NAME_LEN
#define configMAX_TASK_NAME_LEN 16
#endif
#ifndef configUSE_MUTEXES
#define configUSE_MUTEXES 0
#endif
#ifndef configUSE_RECURSIVE_MUTEXES
#define configUSE_RECURSIVE_MUTEXES 0
#endif
#ifndef configUSE_COUNTING_SEMAPHORES
#define configUSE_COUNTING_SEMAPHORES 0
#endif
#ifndef configUSE_ALTERNATIVE_API
#define configUSE_ALTERNATIVE_API 0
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
#ifndef configQUEUE_REGISTRY_SIZE
#define configQUEUE_REGISTRY_SIZE 0
#endif
#ifndef configUSE_APPLICATION_TASK_TAG
#define configUSE_APPLICATION_TASK_TAG 0
#endif
#ifndef INCLUDE_xTaskGetSchedulerState
#define INCLUDE_xTaskGetSchedulerState 0
#endif
#ifndef INCLUDE_xTaskGetCurrentTaskHandle
#define INCLUDE_xTaskGetCurrentTaskHandle 0
#endif
#ifndef INCLUDE_uxTaskGetStackHighWaterMark
#define INCLUDE_uxTaskGetStackHighWaterMark 0
#endif

#if configUSE_16_BIT_TICKS != 0
#error this kernel keeps a 32-bit tick count only
#endif
#if configUSE_CO_ROUTINES != 0
#error this kernel has no co-routines: set configUSE_CO_ROUTINES to 0
#endif
#if configUSE_RECURSIVE_MUTEXES != 0 || configUSE_ALTERNATIVE_API != 0 || configUSE_APPLICATION_TASK_TAG != 0
#error this kernel has no recursive mutexes, alternative queue API or task tags: set their switches to 0
#endif
#if configQUEUE_REGISTRY_SIZE > 0
#error this kernel has no queue registry: set configQUEUE_REGISTRY_SIZE to 0
#endif

// The queue registry is configured out: registering names nothing.
#define vQueueAddToRegistry(xQueue, pcName) ((void)(xQueue), (void)(pcName))
#define vQueueUnregisterQueue(xQueue) ((void)(xQueue))

// Port hooks a port may leave out.
#ifndef portYIELD_WITHIN_API
#define portYIELD_WITHIN_API portYIELD
#endif
#ifndef portCLEAN_UP_TCB
#define portCLEAN_UP_TCB(pxTCB) (void)(pxTCB)
#endif
#ifndef portPRIVILEGE_BIT
#define portPRIVILEGE_BIT ((unsigned portBASE_TYPE)0)
#endif

#endif

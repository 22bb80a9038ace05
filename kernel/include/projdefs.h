// Definitions every kernel module and every task shares: the task function type and the
// result values of the kernel's calls.
#ifndef PROJDEFS_H
#define PROJDEFS_H

// A task's body: takes the parameter given to xTaskCreate and never returns.
typedef void (*pdTASK_CODE)(void*);

#define pdTRUE (1)
#define pdFALSE (0)

#define pdPASS (1)
#define pdFAIL (0)
#define errQUEUE_EMPTY (0)
#define errQUEUE_FULL (0)

#define errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY (-1)
#define errNO_TASK_TO_RUN (-2)
#define errQUEUE_BLOCKED (-4)
#define errQUEUE_YIELD (-5)

#endif

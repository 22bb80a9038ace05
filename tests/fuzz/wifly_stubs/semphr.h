/*
 * Mutex calls that succeed at once and lock nothing.
 */
#pragma once

typedef void *xSemaphoreHandle;
/* Non-null means created; never dereference it. */
inline xSemaphoreHandle xSemaphoreCreateMutex() { return reinterpret_cast<xSemaphoreHandle>(1); }
inline long xSemaphoreTake(xSemaphoreHandle, unsigned) { return 1; }
inline long xSemaphoreGive(xSemaphoreHandle) { return 1; }

// Console output: opens the console port once and prints whole texts on it, one at a
// time, under the mutex xMutexPrint. Adds nothing to the caller's text.
#ifndef PRINTF_H
#define PRINTF_H

#include <cstdint>

#include "FreeRTOS.h"
#include "semphr.h"

extern xSemaphoreHandle xMutexPrint;

uint32_t PrintInit(int UartPort, int BaudRate);
uint32_t PrintText(int UartPort, const char *TextOut);

#endif

// Console output. The text is measured and sent while the mutex is held, so texts from
// the start-up sequence and the two tasks go out whole, one after another.
#include "printf.h"

#include <cstring>

#include "uart.h"

xSemaphoreHandle xMutexPrint = NULL;

uint32_t PrintInit(int UartPort, int BaudRate) {
  UARTInit(static_cast<uint32_t>(UartPort), static_cast<uint32_t>(BaudRate));
  xMutexPrint = xSemaphoreCreateMutex();
  return 0;
}

uint32_t PrintText(int UartPort, const char *TextOut) {
  xSemaphoreTake(xMutexPrint, portMAX_DELAY);
  UART3Count = 0;
  UARTSend(static_cast<uint32_t>(UartPort), reinterpret_cast<const uint8_t *>(TextOut),
           static_cast<uint32_t>(strlen(TextOut)));
  xSemaphoreGive(xMutexPrint);
  return 0;
}

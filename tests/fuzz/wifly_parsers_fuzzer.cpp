// libFuzzer target: the WiFly driver's and the coverage client's reply parsers and log
// lines fed with arbitrary module replies. The harness plays port 0 and the console: every
// receive window gets the fuzz input as the module's reply, stored as the port's interrupt
// handler stores it (wrapping at 320). AddressSanitizer finds any write past a buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LPC17xx.h"
#include "printf.h"
#include "telvora.h"
#include "uart.h"
#include "wifly.h"

FuzzRegisters fuzz_registers;
volatile uint8_t UART0Buffer[BUFSIZE];
volatile uint32_t UART0Count;
xSemaphoreHandle xMutexPrint;

namespace {

const uint8_t *g_reply = nullptr;
size_t g_reply_size = 0;
std::string g_console;

}  // namespace

uint32_t UARTInit(uint32_t, uint32_t) { return 1; }
void UARTSend(uint32_t, const uint8_t *, uint32_t) {}

uint32_t PrintText(int, const char *TextOut) {
  const size_t n = strlen(TextOut);
  if (n >= BUFSIZE) std::abort();  // every printed text comes from a BUFSIZE buffer or a constant
  g_console.append(TextOut, n);
  return 0;
}

// A window's wait: the module's reply arrives while reception is open.
void PlatformSpin(uint32_t passes) {
  if (passes == 0 || fuzz_registers.IER != 7) return;
  for (size_t i = 0; i < g_reply_size; ++i) {
    UART0Buffer[UART0Count] = g_reply[i];
    UART0Count = UART0Count + 1 == BUFSIZE ? 0 : UART0Count + 1;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  g_reply = data + 1;
  g_reply_size = size - 1;
  g_console.clear();
  switch (data[0] % 5) {
    case 0: WiflyRssi(); break;
    case 1: TelvoraGetDato(); break;
    case 2: WiflyLogResponse(1000, 3); break;
    case 3: WiflyCanal(); break;
    default: WiflyIp(); break;
  }
  for (const char *b : {buffTx, buffRx, buffLog}) {
    if (b[BUFSIZE - 1] != '\0' && data[0] % 5 != 2) std::abort();  // cleared at the end of a dialogue
  }
  return 0;
}

#include "module_port_harness.h"

#include <cstdlib>
#include <cstring>

#include "LPC17xx.h"
#include "printf.h"
#include "uart.h"

FuzzRegisters fuzz_registers;
volatile uint8_t UART0Buffer[BUFSIZE];
volatile uint32_t UART0Count;
xSemaphoreHandle xMutexPrint;

namespace fuzz_harness {
namespace {

const std::uint8_t* g_reply = nullptr;
std::size_t g_reply_size = 0;

}  // namespace

void set_reply(const std::uint8_t* reply, std::size_t size) {
  g_reply = reply;
  g_reply_size = size;
}

std::string& console() {
  static std::string text;
  return text;
}

}  // namespace fuzz_harness

uint32_t UARTInit(uint32_t, uint32_t) { return 1; }
void UARTSend(uint32_t, const uint8_t*, uint32_t) {}

uint32_t PrintText(int, const char* TextOut) {
  const std::size_t n = std::strlen(TextOut);
  if (n >= BUFSIZE) std::abort();  // every printed text comes from a BUFSIZE buffer or a constant
  fuzz_harness::console().append(TextOut, n);
  return 0;
}

// A window's wait: the module's reply arrives while reception is open.
void PlatformSpin(uint32_t passes) {
  if (passes == 0 || fuzz_registers.IER != 7) return;
  for (std::size_t i = 0; i < fuzz_harness::g_reply_size; ++i) {
    UART0Buffer[UART0Count] = fuzz_harness::g_reply[i];
    UART0Count = UART0Count + 1 == BUFSIZE ? 0 : UART0Count + 1;
  }
}

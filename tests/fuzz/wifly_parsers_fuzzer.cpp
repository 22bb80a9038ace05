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
// Where the console stood after the passphrase's window was logged: everything printed
// after it comes from the join's window.
size_t g_after_passphrase = std::string::npos;

constexpr char kPassphrase[] = "Q7#Z9@L2!V8%J4&W";
constexpr char kMaskedPassphraseLine[] =
    "******** LOG Respuesta WiFly ******** : Hemos recibido 8 chars con: ******** \n";

// Whether three or more consecutive passphrase characters show in `text`.
bool ShowsPassphrase(const std::string &text) {
  const std::string passphrase = kPassphrase;
  for (size_t i = 0; i + 3 <= passphrase.size(); ++i) {
    if (text.find(passphrase.substr(i, 3)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

uint32_t UARTInit(uint32_t, uint32_t) { return 1; }
void UARTSend(uint32_t, const uint8_t *, uint32_t) {}

uint32_t PrintText(int, const char *TextOut) {
  const size_t n = strlen(TextOut);
  if (n >= BUFSIZE) std::abort();  // every printed text comes from a BUFSIZE buffer or a constant
  g_console.append(TextOut, n);
  if (strcmp(TextOut, kMaskedPassphraseLine) == 0) g_after_passphrase = g_console.size();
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
  g_after_passphrase = std::string::npos;
  switch (data[0] % 6) {
    case 0: WiflyRssi(); break;
    case 1: TelvoraGetDato(); break;
    case 2: WiflyLogResponse(1000, 3); break;
    case 3: WiflyCanal(); break;
    case 4: WiflyIp(); break;
    default: {
      // The join with the reply in each of its three windows: the module could not know the
      // passphrase in the first, but from the passphrase's window on none of it may show.
      char password[] = "Q7#Z9@L2!V8%J4&W";
      char red[] = "TestNet";
      WiflyConect(password, red);
      if (g_after_passphrase == std::string::npos) std::abort();  // the passphrase's window shows the mask alone
      if (ShowsPassphrase(g_console.substr(g_after_passphrase))) std::abort();
      break;
    }
  }
  for (const char *b : {buffTx, buffRx, buffLog}) {
    if (b[BUFSIZE - 1] != '\0' && data[0] % 6 != 2 && data[0] % 6 != 5) std::abort();  // cleared at the end of a dialogue
  }
  return 0;
}

// WiFly driver: reset and command channel of the Wi-Fi module on port 0, the network join,
// the RSSI reading and the diagnostic dialogues. Every wait is a busy wait so that a
// dialogue is never interleaved with another task's; the module's replies are captured in
// fixed receive windows and logged on the console.
#include "wifly.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "LPC17xx.h"
#include "platform_spin.h"
#include "printf.h"

char buffTx[BUFSIZE];
char buffRx[BUFSIZE];
char buffLog[BUFSIZE];
uint32_t sizeAsk;

char str_ln[3] = "\r\n";
xSemaphoreHandle xMutexWifly;

namespace {

// Delay-loop passes of one millisecond at the 100 MHz core clock.
constexpr uint32_t WiflyPassesPerMs = 0x1BE4;
static_assert(WiflyPassesPerMs == 7140);

constexpr uint32_t WiflyResetPin = 1u << 22;  // P0.22 drives the module's reset line
constexpr uint32_t WiflyResetPinSelMask = 0x3000;  // PINSEL1 bits 13:12, 00 is GPIO
constexpr int WiflyLogPort = 3;
constexpr int WiflyModulePort = 0;

// A command's capture opens before the command is sent: the module echoes each character as
// it arrives, and with reception closed during the send the echo of a command longer than
// the 16-byte receive FIFO overran it, which of its bytes were lost depending on the
// module's timing within a character. The capture after the command goes on from there.
bool capturaAbierta = false;

void AbrirCaptura() {
  UART0Count = 0;
  LPC_UART0->IER = IER_THRE | IER_RLS | IER_RBR;
}

// The passphrase while the join's capture is logged; nothing else is masked.
const char *secretoOculto = nullptr;
size_t largoSecreto = 0;
constexpr size_t LargoMascara = sizeof WiflyPassphraseMask - 1;
// The fixed part of the passphrase command. An echo of that command that reached the join's
// capture late or in pieces would not be found by a search for the whole passphrase: any
// piece of the command is enough.
constexpr char TextoComandoSecreto[] = "set wlan phrase ";
// Shortest pieces that count: three characters of the passphrase, four of the fixed text
// (three would also catch the "ase" of the module's "lease=" line).
constexpr size_t TrozoSecreto = 3;
constexpr size_t TrozoComando = 4;

size_t LargoAcotado(const char *texto, size_t limite) {
  size_t n = 0;
  while (n < limite && texto[n] != '\0') ++n;
  return n;
}

// Whether the `largo` characters at `texto` occur, in that order, somewhere in `donde`.
bool EsTrozoDe(const char *texto, size_t largo, const char *donde, size_t largoDonde) {
  for (size_t i = 0; i + largo <= largoDonde; ++i) {
    if (strncmp(texto, donde + i, largo) == 0) return true;
  }
  return false;
}

// Whether a piece of the passphrase command begins at `texto`.
bool EmpiezaTrozoSecreto(const char *texto) {
  const size_t minimo = largoSecreto < TrozoSecreto ? largoSecreto : TrozoSecreto;
  if (LargoAcotado(texto, minimo) == minimo && EsTrozoDe(texto, minimo, secretoOculto, largoSecreto)) return true;
  return LargoAcotado(texto, TrozoComando) == TrozoComando &&
         EsTrozoDe(texto, TrozoComando, TextoComandoSecreto, sizeof TextoComandoSecreto - 1);
}

// Appends one character to the line in buffLog, printing what it holds when it is full.
void LogPut(int UartLog, size_t &largo, char c) {
  if (largo == BUFSIZE - 1) {
    buffLog[largo] = '\0';
    PrintText(UartLog, buffLog);
    largo = 0;
  }
  buffLog[largo++] = c;
}

void LogPutTexto(int UartLog, size_t &largo, const char *texto) {
  while (*texto != '\0') LogPut(UartLog, largo, *texto++);
}

// Walks `texto` as the log shows it, handing each shown piece to `emitir`: while the join
// is logged, from every piece of the passphrase command to the end of its line becomes
// the mask.
template <typename Emitir>
void RecorrerOculto(const char *texto, Emitir &&emitir) {
  const char *p = texto;
  while (*p != '\0') {
    if (largoSecreto > 0 && EmpiezaTrozoSecreto(p)) {
      emitir(WiflyPassphraseMask, LargoMascara);
      p += strcspn(p, "\r\n");
    } else {
      emitir(p, 1);
      ++p;
    }
  }
}

// The window after the passphrase command: its capture is the module's echo of the
// passphrase, whole or in pieces, after anything else that came first. None of it is
// read or shown; the log line holds the mask alone, whatever the capture's length.
void LogCapturaSecreta(int TiempoEspera, int UartLog) {
  sizeAsk = WiflyUART0scanf(buffRx, static_cast<uint32_t>(TiempoEspera));
  memset(buffRx, 0, BUFSIZE);
  snprintf(buffLog, BUFSIZE, "******** LOG Respuesta WiFly ******** : Hemos recibido %d chars con: %s \n",
           static_cast<int>(LargoMascara), WiflyPassphraseMask);
  PrintText(UartLog, buffLog);
}

// Cuts `texto` as strtok with `cortes` does to its buffer: leading delimiters stay, the
// first delimiter after them ends the text.
void CortarComoStrtok(char *texto, const char *cortes) {
  char *token = texto + strspn(texto, cortes);
  token[strcspn(token, cortes)] = '\0';
}

// The text `salto` characters after the first occurrence of `prefijo` in the capture, or
// nullptr when the capture has no such occurrence. Past the end of the capture the text is
// empty.
const char *TextoTrasMarca(const char *captura, std::string_view prefijo, size_t salto) {
  const std::string_view texto(captura, LargoAcotado(captura, BUFSIZE - 1));
  const size_t pos = texto.find(prefijo);
  if (pos == std::string_view::npos) return nullptr;
  return pos + salto <= texto.size() ? captura + pos + salto : captura + texto.size();
}

// One diagnostic reading in the pattern of the RSSI reading: banner, command, a 1000 ms
// window, the value cut out after its marker, and one result line. Returns the value as
// a number (0 when it has no digits or no reading came).
int LecturaDiagnostico(const char *Banner, const char *Comando, std::string_view Prefijo, size_t Salto,
                       const char *Cortes, const char *Cabecera) {
  char BuffParser[BUFSIZE];
  if (Banner != nullptr) PrintText(WiflyLogPort, Banner);
  snprintf(buffTx, BUFSIZE, "%s", Comando);
  WiflyComand(WiflyModulePort, buffTx);
  sizeAsk = WiflyUART0scanf(buffRx, 1000);
  const char *valor = TextoTrasMarca(buffRx, Prefijo, Salto);
  if (valor == nullptr) {
    PrintText(WiflyLogPort, "No hemos recibido ninguna lectura del Wifly\n");
    WiflyCleanBuffers();
    return 0;
  }
  snprintf(BuffParser, BUFSIZE, "%s", valor);
  CortarComoStrtok(BuffParser, Cortes);
  const int dato = WiflyLeerEntero(BuffParser);
  snprintf(buffLog, BUFSIZE, "%s", Cabecera);
  WiflyLogLine(WiflyLogPort, BuffParser, " \n");
  WiflyCleanBuffers();
  return dato;
}

}  // namespace

void WiflyDelayMs(int ms) { PlatformSpin(static_cast<uint32_t>(ms) * WiflyPassesPerMs); }

void WiflyReset(void) {
  // Read-modify-writes spelled out: compound assignment to a volatile register is
  // deprecated in C++20.
  LPC_PINCON->PINSEL1 = LPC_PINCON->PINSEL1 & ~WiflyResetPinSelMask;
  LPC_GPIO0->FIODIR = LPC_GPIO0->FIODIR | WiflyResetPin;
  LPC_GPIO0->FIOCLR = WiflyResetPin;
  WiflyDelayMs(1);
  LPC_GPIO0->FIOSET = WiflyResetPin;
}

void WiflyCleanBuffers(void) {
  memset(buffRx, 0, BUFSIZE);
  memset(buffTx, 0, BUFSIZE);
  memset(buffLog, 0, BUFSIZE);
}

uint32_t WiflyUART0scanf(char *String, uint32_t Timeout) {
  int oldCount = 0;
  int newCount = 0;
  if (!capturaAbierta) AbrirCaptura();
  capturaAbierta = false;
  WiflyDelayMs(static_cast<int>(Timeout));
  do {
    oldCount = newCount;
    WiflyDelayMs(0);
    newCount = static_cast<int>(UART0Count);
  } while (oldCount != newCount);
  LPC_UART0->IER = IER_THRE | IER_RLS;
  // strncpy from the volatile port buffer: stops at a NUL byte, pads with NULs.
  const auto cuenta = static_cast<uint32_t>(newCount);
  uint32_t i = 0;
  for (; i < cuenta && UART0Buffer[i] != 0; ++i) String[i] = static_cast<char>(UART0Buffer[i]);
  for (; i < cuenta; ++i) String[i] = '\0';
  String[cuenta] = '\0';
  return cuenta;
}

uint32_t WiflyLogLine(int UartLog, const char *Texto, const char *Cola) {
  size_t largo = LargoAcotado(buffLog, BUFSIZE - 1);
  RecorrerOculto(Texto, [&](const char *trozo, size_t n) {
    for (size_t i = 0; i < n; ++i) LogPut(UartLog, largo, trozo[i]);
  });
  LogPutTexto(UartLog, largo, Cola);
  buffLog[largo] = '\0';
  if (largo > 0) PrintText(UartLog, buffLog);
  return 0;
}

int WiflyLeerEntero(const char *Texto) {
  const long valor = strtol(Texto, nullptr, 10);
  if (valor > INT_MAX) return INT_MAX;
  if (valor < INT_MIN) return INT_MIN;
  return static_cast<int>(valor);
}

uint32_t WiflyLogResponse(int TiempoEspera, int UartLog) {
  sizeAsk = WiflyUART0scanf(buffRx, static_cast<uint32_t>(TiempoEspera));
  // The count shown is that of the text shown, so a masked passphrase does not give its
  // length away; sizeAsk keeps the real count.
  size_t mostrados = sizeAsk - LargoAcotado(buffRx, BUFSIZE - 1);
  RecorrerOculto(buffRx, [&](const char *, size_t n) { mostrados += n; });
  snprintf(buffLog, BUFSIZE, "******** LOG Respuesta WiFly ******** : Hemos recibido %d chars con: ",
           static_cast<int>(mostrados));
  WiflyLogLine(UartLog, buffRx, " \n");
  return 0;
}

uint32_t WiflyConsola(int UartPort) {
  xSemaphoreTake(xMutexWifly, portMAX_DELAY);
  snprintf(buffTx, BUFSIZE, "$$$");
  UARTSend(static_cast<uint32_t>(UartPort), reinterpret_cast<uint8_t *>(buffTx), static_cast<uint32_t>(strlen(buffTx)));
  WiflyCleanBuffers();
  xSemaphoreGive(xMutexWifly);
  return 0;
}

bool WiflyConexionAbierta(const char *Captura) {
  return strstr(Captura, "*OPEN*") != nullptr || strstr(Captura, "Connect FAILED") == nullptr;
}

void WiflyVolverAModoComando(int UartPort, bool Abierta) {
  if (Abierta) {
    WiflyConsola(UartPort);
    return;
  }
  xSemaphoreTake(xMutexWifly, portMAX_DELAY);
  WiflyCleanBuffers();
  xSemaphoreGive(xMutexWifly);
}

uint32_t WiflyComand(int UartPort, char *Comando) {
  xSemaphoreTake(xMutexWifly, portMAX_DELAY);
  // Comando is a BUFSIZE buffer: a longer text is cut so that CR LF and the NUL still fit.
  if (LargoAcotado(Comando, WiflyMaxComand + 1) > WiflyMaxComand) Comando[WiflyMaxComand] = '\0';
  strncat(Comando, str_ln, 3);
  if (UartPort == WiflyModulePort) {
    AbrirCaptura();
    capturaAbierta = true;
  }
  UARTSend(static_cast<uint32_t>(UartPort), reinterpret_cast<uint8_t *>(Comando),
           static_cast<uint32_t>(strlen(Comando)));
  WiflyCleanBuffers();
  xSemaphoreGive(xMutexWifly);
  return 0;
}

uint32_t WiflyInit([[maybe_unused]] int UartPort, [[maybe_unused]] int BaudRate) {
  xMutexWifly = xSemaphoreCreateMutex();
  UARTInit(0, 9600);
  WiflyDelayMs(3000);
  PrintText(WiflyLogPort, "********** ARRANQUE DEL SISTEMA **********\r\n");
  PrintText(WiflyLogPort, "Realizamos reset al Wifly: \r\n");
  WiflyCleanBuffers();
  WiflyReset();
  WiflyUART0scanf(buffRx, 3000);
  PrintText(WiflyLogPort, buffRx);
  return 0;
}

uint32_t WiflyConect(char *Password, char *Red) {
  WiflyConsola(WiflyModulePort);
  WiflyLogResponse(1000, WiflyLogPort);
  snprintf(buffTx, BUFSIZE, "set wlan phrase %s", Password);
  WiflyComand(WiflyModulePort, buffTx);
  LogCapturaSecreta(1000, WiflyLogPort);
  // A slow echo of the passphrase command can spill into the join's capture.
  secretoOculto = Password;
  largoSecreto = LargoAcotado(Password, BUFSIZE);
  snprintf(buffTx, BUFSIZE, "join %s", Red);
  WiflyComand(WiflyModulePort, buffTx);
  WiflyLogResponse(1000, WiflyLogPort);
  secretoOculto = nullptr;
  largoSecreto = 0;
  return 0;
}

uint32_t WiflyRssi(void) {
  const char PrefixRssi[2] = {'R', 'S'};
  char BuffParser[BUFSIZE];
  int rssi = 0;
  PrintText(WiflyLogPort, "\r\n********** RSSI **********\r\n");
  snprintf(buffTx, BUFSIZE, "show rssi");
  WiflyComand(WiflyModulePort, buffTx);
  sizeAsk = WiflyUART0scanf(buffRx, 1000);
  // The marker is the first character of the capture that is one of PrefixRssi's two.
  const std::string_view captura(buffRx, LargoAcotado(buffRx, BUFSIZE - 1));
  const size_t marca = captura.find_first_of(std::string_view(PrefixRssi, sizeof PrefixRssi));
  if (marca == std::string_view::npos) {
    // No report came: 0 counts as good coverage, so a missing reading moves nothing.
    PrintText(WiflyLogPort, "No hemos recibido ninguna lectura del RSSI\n");
    WiflyCleanBuffers();
    return 0;
  }
  const size_t inicio = marca + 6 <= captura.size() ? marca + 6 : captura.size();
  snprintf(BuffParser, BUFSIZE, "%s", buffRx + inicio);
  CortarComoStrtok(BuffParser, ")");
  rssi = WiflyLeerEntero(BuffParser);
  snprintf(buffLog, BUFSIZE, "El RSSI es: ");
  WiflyLogLine(WiflyLogPort, BuffParser, "\n");
  WiflyCleanBuffers();
  return static_cast<uint32_t>(rssi);
}

uint32_t WiflyPing(char *Ip) {
  PrintText(WiflyLogPort, "\r\n********** Hacemos PING **********\r\n");
  snprintf(buffTx, BUFSIZE, "ping %s", Ip);
  WiflyComand(WiflyModulePort, buffTx);
  // The echo replies follow the prompt; a longer window catches them.
  WiflyLogResponse(3000, WiflyLogPort);
  return 0;
}

uint32_t WiflyIp(void) {
  const char PrefixIp[2] = {'I', 'P'};  // the "IP=" line of the reply
  LecturaDiagnostico("\r\n********** IP asignada **********\r\n", "get ip",
                     std::string_view(PrefixIp, sizeof PrefixIp), 3, ":", "La direccion asignada es: ");
  return 0;
}

uint32_t WiflyCanal(void) {
  const char PrefixCanal[3] = {'h', 'a', 'n'};  // the "Chan=" line of the reply
  return static_cast<uint32_t>(LecturaDiagnostico("\r\n********** Canal asignado **********\r\n", "get wlan",
                                                   std::string_view(PrefixCanal, sizeof PrefixCanal), 4, "\r\n",
                                                   "El canal asignado es: "));
}

uint32_t WiflyTimePower(void) {
  const char Prefixtime[4] = {'U', 'p', 'T', 'i'};  // the "UpTime=" line of the reply
  return static_cast<uint32_t>(LecturaDiagnostico("\r\n********** Tiempo de encendido Wifly **********\r\n",
                                                   "show time", std::string_view(Prefixtime, sizeof Prefixtime), 7,
                                                   "\r\n", "El tiempo es de: "));
}

namespace {

// The transmit power as "get wlan" reports it ("TxPower=<n>").
int LecturaPotenciaTx(const char *Banner) {
  const char PrefixPowerTx[4] = {'T', 'x', 'P', 'o'};
  return LecturaDiagnostico(Banner, "get wlan", std::string_view(PrefixPowerTx, sizeof PrefixPowerTx), 8, "\r\n",
                            "La potencia de Tx es: ");
}

}  // namespace

uint32_t WiflyPowerTx(void) {
  return static_cast<uint32_t>(LecturaPotenciaTx("\r\n********** Ver potencia Tx **********\r\n"));
}

uint32_t WiflyChangePowerTx(uint32_t Potencia) {
  PrintText(WiflyLogPort, "\r\n********** Cambiamos la potencia Tx **********\r\n");
  snprintf(buffTx, BUFSIZE, "set wlan tx %d", static_cast<int>(Potencia));
  WiflyComand(WiflyModulePort, buffTx);
  WiflyLogResponse(1000, WiflyLogPort);
  LecturaPotenciaTx("\r\n********** La nueva potencia Tx es: **********\r\n");
  return 0;
}

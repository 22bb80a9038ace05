// Telemetry service client: the HTTP client set-up and the two exchanges with the REST
// service, each the path command, "open", the fetch's reply parse and the return to
// command mode with "$$$". Every wait is a receive window of the WiFly driver.
#include "ostrand.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "printf.h"
#include "wifly.h"

#if !defined(OSTRAND_NID) || !defined(OSTRAND_IP)
#error "OSTRAND_NID and OSTRAND_IP are build settings of ostrand: the build defines them"
#endif

namespace {

constexpr int kModulePort = 0;
constexpr int kLogPort = 3;
constexpr int kCommandWindowMs = 1000;
constexpr int kOpenWindowMs = 10000;
// The value stands this many characters after the start of the service's marker.
constexpr std::size_t kValueOffset = 26;
// A command keeps room in buffTx for the CR LF that WiflyComand appends.
constexpr std::size_t kCommandRoom = WiflyMaxComand + 1;
constexpr std::size_t kLongestInt = 11;  // "-2147483648"

constexpr char kReportCommand[] = "set com remote GET$/rest/stats?nid=" OSTRAND_NID "&ip=" OSTRAND_IP
                                  "&app=qeltun&data=%d";
static_assert(sizeof(kReportCommand) - 1 - 2 + kLongestInt <= WiflyMaxComand,
              "OSTRAND_NID and OSTRAND_IP make the report command too long for the module");

// One setting: sent, then its reply captured and logged by the driver.
void SendSetting() {
  WiflyComand(kModulePort, buffTx);
  WiflyLogResponse(kCommandWindowMs, kLogPort);
}

void Print(const char* text) { PrintText(kLogPort, text); }

// One receive window into buffRx, its count into sizeAsk, logged with this client's line
// (the driver prints a long capture in pieces rather than cut it).
void CaptureAndLog(int windowMs) {
  sizeAsk = WiflyUART0scanf(buffRx, static_cast<uint32_t>(windowMs));
  std::snprintf(buffLog, sizeof(buffLog), "hemos recibido %d chars con: ", static_cast<int>(sizeAsk));
  WiflyLogLine(kLogPort, buffRx, " \n");
}

// Steps 1 and 2 of an exchange: the path command already formatted in buffTx, then "open";
// the service's answer is left in buffRx. Returns whether the connection opened.
bool SendPathAndOpen() {
  WiflyComand(kModulePort, buffTx);
  CaptureAndLog(kCommandWindowMs);
  std::snprintf(buffTx, kCommandRoom, "open");
  WiflyComand(kModulePort, buffTx);
  CaptureAndLog(kOpenWindowMs);
  return WiflyConexionAbierta(buffRx);
}

// Steps 4 and 5: "$$$" brings the module back to command mode after a connection; after
// an "open" that failed it never left it, and the "$$$" would join its command line.
void ReturnToCommandMode(bool opened) {
  Print("\r\n********** Entrando en modo comando.... **********\r\n");
  WiflyVolverAModoComando(kModulePort, opened);
  CaptureAndLog(kCommandWindowMs);
}

}  // namespace

uint32_t OstrandConfig(char* Dnsname, int Port) {
  Print("\r\n********** Comandos GET via http **********\r\n");
  std::snprintf(buffTx, kCommandRoom, "set ip proto 18");
  SendSetting();
  std::snprintf(buffTx, kCommandRoom, "set dns name %s", Dnsname);
  SendSetting();
  std::snprintf(buffTx, kCommandRoom, "set ip host 0");
  SendSetting();
  std::snprintf(buffTx, kCommandRoom, "set ip remote %d", Port);
  SendSetting();
  std::snprintf(buffTx, kCommandRoom, "set option format 1");
  SendSetting();
  return 0;
}

long OstrandGetDato(void) {
  char PrefixCorte[4] = "Ca";
  char BuffParser[sizeof(buffRx)];
  int Dato = 0;

  std::snprintf(buffTx, kCommandRoom, "set com remote GET$/rest/feed");
  const bool opened = SendPathAndOpen();

  const char* marker = std::strstr(buffRx, PrefixCorte);
  if (marker == nullptr) {
    // No marker, no value: every int is a value the service may send, so none is kept
    // free to say so; the result is 0, as for any reply without a number, and the log
    // tells this case apart.
    std::snprintf(buffLog, sizeof(buffLog), "No hemos recibido ningun dato, devolvemos: %d \n", Dato);
  } else {
    const std::size_t start = static_cast<std::size_t>(marker - buffRx) + kValueOffset;
    const char* value = start <= std::strlen(buffRx) ? buffRx + start : "";
    std::snprintf(BuffParser, sizeof(BuffParser), "%s", value);
    // Only the cut matters: the value is read from the start of BuffParser.
    std::strtok(BuffParser, "*CLOS*");
    Dato = WiflyLeerEntero(BuffParser);
    std::snprintf(buffLog, sizeof(buffLog), "El dato recibido es: %d \n", Dato);
  }
  Print(buffLog);

  ReturnToCommandMode(opened);
  return Dato;
}

uint32_t OstrandSendDato(uint32_t Dato) {
  std::snprintf(buffTx, kCommandRoom, kReportCommand, static_cast<int>(Dato));
  const bool opened = SendPathAndOpen();
  ReturnToCommandMode(opened);
  return 0;
}

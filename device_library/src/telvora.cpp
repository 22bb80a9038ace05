// Coverage server client. Each exchange is one GET that the WiFly module makes on our
// behalf: the path goes into the module's remote string, "open" makes the request, the
// answer is captured in a 10 s window, and "$$$" brings the module back to command mode.
#include "telvora.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "printf.h"
#include "protocol/command_code.h"
#include "protocol/firmware_paths.h"
#include "wifly.h"

namespace {

constexpr int TelvoraModulePort = 0;
constexpr int TelvoraLogPort = 3;

// One receive window into buffRx, logged with this client's short line.
void CapturaYLog(uint32_t Timeout) {
  sizeAsk = WiflyUART0scanf(buffRx, Timeout);
  snprintf(buffLog, BUFSIZE, "hemos recibido %d chars con: ", static_cast<int>(sizeAsk));
  WiflyLogLine(TelvoraLogPort, buffRx, " \n");
}

// The command code right after the first "1>" of the captured answer.
long LeerDato() {
  const char PrefixCorte[4] = ROVER_PROTOCOL_COMMAND_MARKER;
  char BuffParser[BUFSIZE];
  const char *marca = strstr(buffRx, PrefixCorte);
  if (marca == nullptr) {
    PrintText(TelvoraLogPort, "No hemos recibido ningun dato \n");
    return TelvoraSinDato;
  }
  snprintf(BuffParser, BUFSIZE, "%s", marca + protocol::kCommandMarker.size());
  const int Dato = WiflyLeerEntero(BuffParser);
  snprintf(buffLog, BUFSIZE, "El dato recibido es: %d \n", Dato);
  PrintText(TelvoraLogPort, buffLog);
  return Dato;
}

// Runs the five steps of an exchange; the first command is already formatted in buffTx.
long Intercambio(bool conDato) {
  long Dato = 0;
  WiflyComand(TelvoraModulePort, buffTx);
  CapturaYLog(1000);
  snprintf(buffTx, BUFSIZE, "open");
  WiflyComand(TelvoraModulePort, buffTx);
  CapturaYLog(10000);
  const bool abierta = WiflyConexionAbierta(buffRx);
  if (conDato) Dato = LeerDato();
  PrintText(TelvoraLogPort, "\r\n********** Entrando en modo comando.... **********\r\n");
  WiflyVolverAModoComando(TelvoraModulePort, abierta);
  CapturaYLog(1000);
  return Dato;
}

void ComandoConLog(const char *texto) {
  snprintf(buffTx, BUFSIZE, "%s", texto);
  WiflyComand(TelvoraModulePort, buffTx);
  WiflyLogResponse(1000, TelvoraLogPort);
}

}  // namespace

uint32_t TelvoraConfig(char *Dnsname, int Port) {
  PrintText(TelvoraLogPort, "\r\n********** Comandos GET via http **********\r\n");
  ComandoConLog("set ip proto 18");
  snprintf(buffTx, BUFSIZE, "set dns name %s", Dnsname);
  WiflyComand(TelvoraModulePort, buffTx);
  WiflyLogResponse(1000, TelvoraLogPort);
  ComandoConLog("set ip host 0");
  snprintf(buffTx, BUFSIZE, "set ip remote %d", Port);
  WiflyComand(TelvoraModulePort, buffTx);
  WiflyLogResponse(1000, TelvoraLogPort);
  ComandoConLog("set option format 1");
  return 0;
}

long TelvoraGetDato(void) {
  snprintf(buffTx, BUFSIZE, "set com remote GET$" ROVER_PROTOCOL_COMMAND_PAGE_PATH);
  return Intercambio(true);
}

uint32_t TelvoraSendStatus(uint32_t Control) {
  snprintf(buffTx, BUFSIZE,
           "set com remote GET$" ROVER_PROTOCOL_STATUS_REPORT_PATH "?" ROVER_PROTOCOL_STATUS_REPORT_QUERY "=%d",
           static_cast<int>(Control));
  Intercambio(false);
  return 0;
}

uint32_t TelvoraSendRssi(uint32_t Dato) {
  snprintf(buffTx, BUFSIZE,
           "set com remote GET$" ROVER_PROTOCOL_RSSI_REPORT_PATH "?" ROVER_PROTOCOL_RSSI_REPORT_QUERY "=%d",
           static_cast<int>(Dato));
  Intercambio(false);
  return 0;
}

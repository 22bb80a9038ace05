// WiFly driver: the only code that talks to the Wi-Fi module on serial port 0. It resets
// the module, sends command lines, captures replies in fixed receive windows, joins the
// network and reads the signal strength. It also owns the exchange buffers that every
// client of the module and the motor controller driver share.
#ifndef WIFLY_H
#define WIFLY_H

#include <cstdint>

#include "FreeRTOS.h"
#include "semphr.h"
#include "uart.h"

// Exchange buffers shared by the WiFly driver, the motor controller driver and both HTTP
// clients; every send of either driver zeroes all three afterwards.
extern char buffTx[BUFSIZE];
extern char buffRx[BUFSIZE];
extern char buffLog[BUFSIZE];
extern uint32_t sizeAsk;

extern char str_ln[3];
extern xSemaphoreHandle xMutexWifly;

// Longest command text that still fits into a BUFSIZE buffer with CR LF and its NUL.
inline constexpr uint32_t WiflyMaxComand = BUFSIZE - 3;
// Run of asterisks that stands for the network passphrase wherever a capture echoes it.
inline constexpr char WiflyPassphraseMask[] = "********";

// Command channel.
uint32_t WiflyInit(int UartPort, int BaudRate);
void WiflyReset(void);
void WiflyDelayMs(int ms);
uint32_t WiflyUART0scanf(char *String, uint32_t Timeout);
uint32_t WiflyLogResponse(int TiempoEspera, int UartLog);
uint32_t WiflyConsola(int UartPort);
// Whether an "open" capture may have taken the module out of command mode: false only when
// it shows the connection failed ("Connect FAILED", no "*OPEN*"). The module is then still
// in command mode, where "$$$" is not recognised: it joins the command line, and the next
// command fails with "ERR: ?-Cmd". A capture that shows neither (a long answer that wrapped
// the buffer, a late reply) counts as opened, so "$$$" goes as before.
bool WiflyConexionAbierta(const char *Captura);
// The return to command mode after an exchange's "open": "$$$" only when the capture shows
// the connection opened; otherwise the buffers are cleared as "$$$" would leave them.
void WiflyVolverAModoComando(int UartPort, bool Abierta);
uint32_t WiflyComand(int UartPort, char *Comando);
void WiflyCleanBuffers(void);

// Prints one log line on UartLog: the head already formatted into buffLog, then Texto,
// then Cola. A line that fits is printed at once from buffLog; a longer one goes out in
// consecutive pieces of up to BUFSIZE - 1 characters, so no text is ever cut.
uint32_t WiflyLogLine(int UartLog, const char *Texto, const char *Cola);

// Reads a number from a reply as atoi does (white space, a sign, digits), except that a
// number an int cannot hold saturates instead of being undefined: the text comes from
// outside the system.
int WiflyLeerEntero(const char *Texto);

// Network join and signal strength.
uint32_t WiflyConect(char *Password, char *Red);
uint32_t WiflyRssi(void);

// Diagnostic dialogues; nothing in the running system calls them.
uint32_t WiflyPing(char *Ip);
uint32_t WiflyIp(void);
uint32_t WiflyCanal(void);
uint32_t WiflyTimePower(void);
uint32_t WiflyPowerTx(void);
uint32_t WiflyChangePowerTx(uint32_t Potencia);

#endif

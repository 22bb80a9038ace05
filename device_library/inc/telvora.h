// Coverage server client: sets up the WiFly module's HTTP client once and makes the three
// exchanges with the web application through it: fetch a command code, report the motor
// status, report an RSSI reading.
#ifndef TELVORA_H
#define TELVORA_H

#include <cstdint>

// What TelvoraGetDato returns when the server's answer carries no command code: a value
// outside 0 to 4, so nothing moves and no motor status is reported.
inline constexpr long TelvoraSinDato = -1;

uint32_t TelvoraConfig(char *Dnsname, int Port);
long TelvoraGetDato(void);
uint32_t TelvoraSendStatus(uint32_t Control);
uint32_t TelvoraSendRssi(uint32_t Dato);

#endif

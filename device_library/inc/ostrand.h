// Client of the REST telemetry service, through the WiFly module's HTTP client: fetch
// one integer ("/rest/feed") and report one ("/rest/stats"), in the same exchange on
// port 0 as the coverage server client. The robot's firmware does not call it.
#pragma once

#include <cstdint>

// Sets up the module's HTTP client for the service; the module must be in command mode
// (after the network join). Always 0.
uint32_t OstrandConfig(char* Dnsname, int Port);

// Fetches the service's value: the number 26 characters after the first "Ca" of the
// reply, cut at the first of '*', 'C', 'L', 'O', 'S'. A reply without "Ca" gives 0.
long OstrandGetDato(void);

// Reports `Dato` (sent as a signed decimal) with the node id and address. Always 0.
uint32_t OstrandSendDato(uint32_t Dato);

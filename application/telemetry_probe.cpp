// Telemetry probe: a second firmware that exercises the telemetry service client on its
// own. It starts as the robot does up to the network join, points the module's HTTP
// client at the telemetry service, then fetches a value and reports it plus one, round
// after round. The kernel's hooks are the robot's (main).
#include <cstdint>

#include "firmware_settings.h"
#include "ostrand.h"
#include "printf.h"
#include "wifly.h"

namespace {

constexpr int kConsolePort = 3;
constexpr int kConsoleBaud = 115200;
constexpr int kModulePort = 0;
constexpr int kModuleBaud = 9600;
constexpr int kRoundPauseMs = 3000;

char Password[] = ROVER_SETTING_WPA_PASSPHRASE;
char Red[] = ROVER_SETTING_WIFI_SSID;
char TelemetryDnsname[] = TELEMETRY_DNS_NAME;
constexpr int kTelemetryPort = TELEMETRY_PORT;
static_assert(sizeof("set dns name ") - 1 + sizeof(TelemetryDnsname) - 1 <= WiflyMaxComand,
              "the telemetry service's name is too long for the module's command line");

}  // namespace

int main(void) {
  PrintInit(kConsolePort, kConsoleBaud);
  WiflyInit(kModulePort, kModuleBaud);
  WiflyConect(Password, Red);
  OstrandConfig(TelemetryDnsname, kTelemetryPort);
  for (;;) {
    const long Dato = OstrandGetDato();
    // Unsigned, so that the largest value wraps instead of overflowing.
    OstrandSendDato(static_cast<uint32_t>(Dato) + 1u);
    WiflyDelayMs(kRoundPauseMs);
  }
}

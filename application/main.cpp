// The firmware's entry: the fixed start-up sequence that runs before any task exists,
// the application's globals and settings, and the hooks the kernel configuration requires.
#include <cstddef>

#include "FreeRTOS.h"
#include "firmware_settings.h"
#include "platform_spin.h"
#include "printf.h"
#include "queue.h"
#include "task.h"
#include "telvora.h"
#include "wifly.h"

char log[320];
int Rssi;
int LimitRssi;
xQueueHandle xQueue;

namespace {

// The module takes command lines of at most this many characters (before "\r\n").
constexpr std::size_t kWiflyCommandLimit = 317;

[[maybe_unused]] char Password[] = ROVER_SETTING_WPA_PASSPHRASE;
[[maybe_unused]] char Red[] = ROVER_SETTING_WIFI_SSID;
[[maybe_unused]] char Dnsname[] = ROVER_SETTING_SERVER_DNS_NAME;

static_assert(sizeof("set wlan phrase ") - 1 + sizeof(Password) - 1 <= kWiflyCommandLimit,
              "the WPA passphrase is too long for the module's command line");
static_assert(sizeof("join ") - 1 + sizeof(Red) - 1 <= kWiflyCommandLimit,
              "the network name is too long for the module's command line");
static_assert(sizeof("set dns name ") - 1 + sizeof(Dnsname) - 1 <= kWiflyCommandLimit,
              "the server name is too long for the module's command line");

// One millisecond of the 100 MHz core per pass of the endless loops.
constexpr uint32_t kStopSpinPasses = 7140;

}  // namespace

int main(void) {
  xQueue = xQueueCreate(4, 4);
  PrintInit(3, 115200);
  WiflyInit(0, 9600);
  // MotorInit(1, 115200) goes here.
  WiflyConect(Password, Red);
  TelvoraConfig(Dnsname, 80);
  LimitRssi = -50;
  // The two tasks and the scheduler start here when xQueue is not NULL.
  for (;;) PlatformSpin(kStopSpinPasses);
}

extern "C" void vApplicationMallocFailedHook(void) {
  for (;;) PlatformSpin(kStopSpinPasses);
}

extern "C" void vApplicationStackOverflowHook(xTaskHandle *pxTask, signed char *pcTaskName) {
  (void)pxTask;
  (void)pcTaskName;
  for (;;) PlatformSpin(kStopSpinPasses);
}

extern "C" void vApplicationIdleHook(void) {}

extern "C" void vApplicationTickHook(void) {}

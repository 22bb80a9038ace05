// The firmware's entry: the fixed start-up sequence that runs before any task exists,
// the application's globals and settings, and the hooks the kernel configuration requires.
#include <array>
#include <cstddef>
#include <cstdio>

#include "FreeRTOS.h"
#include "firmware_settings.h"
#include "motor.h"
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

namespace {

constexpr int kConsolePort = 3;
// 12000 ticks: 12 s at the 1 kHz tick.
constexpr portTickType xTicksToWait = 12000;

constexpr char kFullQueueLine[] =
    "********************************  LOG ControlTelvora: No se pudo enviar a la cola por que esta llena.\r\n";
constexpr char kNotEmptyLine[] = "********************************  LOG StatusTelvora: La cola debe estar vacia!\r\n";
constexpr char kHandledFormat[] = "********************************  LOG StatusTelvora: Dato %d enviado!\r\n";
constexpr char kTimeoutLine[] =
    "********************************  LOG StatusTelvora: No se pudo recibir datos de la cola.\r\n";
static_assert(sizeof kFullQueueLine - 1 == 103);

// What the console shows once a code's motion is over, by code.
constexpr std::array<const char *, 5> kMotionTexts = {
    "Motor parado\r", "Motor movido hacia adelante\r", "Motor movido hacia la derecha\r",
    "Motor movido hacia la izquierda\r", "Motor movido atras\r"};

// Fetches command codes from the web application, one after another, and hands each to
// the Status task without waiting; a code that finds the queue full is dropped.
void GetControlTelvora(void *pvParameters) {
  (void)pvParameters;
  long lValueToSend;
  long xStatus;
  for (;;) {
    lValueToSend = TelvoraGetDato();
    xStatus = xQueueSend(xQueue, &lValueToSend, 0);
    if (xStatus != pdPASS) {
      snprintf(log, sizeof log, "%s", kFullQueueLine);
      PrintText(kConsolePort, log);
    }
    taskYIELD();
  }
}

// Executes each code as it arrives, reports it, reads and reports the coverage, and
// searches for better coverage when it is poor. It never blocks inside that work, which
// keeps the Control task off the module until the code is handled.
void MakeControlAndStatusTelvora(void *pvParameters) {
  (void)pvParameters;
  long lReceivedValue;
  long xStatus;
  for (;;) {
    if (uxQueueMessagesWaiting(xQueue) != 0) {
      snprintf(log, sizeof log, "%s", kNotEmptyLine);
      PrintText(kConsolePort, log);
    }
    xStatus = xQueueReceive(xQueue, &lReceivedValue, xTicksToWait);
    if (xStatus == pdPASS) {
      MotorControl(static_cast<int>(lReceivedValue));
      if (lReceivedValue >= 0 && lReceivedValue < static_cast<long>(kMotionTexts.size())) {
        PrintText(kConsolePort, kMotionTexts[static_cast<std::size_t>(lReceivedValue)]);
        TelvoraSendStatus(static_cast<uint32_t>(lReceivedValue));
      }
      Rssi = static_cast<int>(WiflyRssi());
      if (Rssi > LimitRssi) {
        PrintText(kConsolePort, "Buena calidad\r");
        TelvoraSendRssi(static_cast<uint32_t>(Rssi));
      } else {
        PrintText(kConsolePort, "Mala calidad\r");
        TelvoraSendRssi(static_cast<uint32_t>(Rssi));
        MotorCobertura(Rssi, LimitRssi);
      }
      snprintf(log, sizeof log, kHandledFormat, static_cast<int>(lReceivedValue));
      PrintText(kConsolePort, log);
    } else {
      snprintf(log, sizeof log, "%s", kTimeoutLine);
      PrintText(kConsolePort, log);
    }
  }
}

}  // namespace

int main(void) {
  // One long command code per item: 4 bytes on the chip; the host's long is wider.
  xQueue = xQueueCreate(4, sizeof(long));
  PrintInit(3, 115200);
  WiflyInit(0, 9600);
  MotorInit(1, 115200);
  WiflyConect(Password, Red);
  TelvoraConfig(Dnsname, 80);
  LimitRssi = -50;
  if (xQueue != nullptr) {
    // The kernel interface names a task with a signed char string; C++ converts no
    // string literal to one, hence the cast.
    xTaskCreate(GetControlTelvora, reinterpret_cast<const signed char *>("Control"), 240, nullptr, 1, nullptr);
    xTaskCreate(MakeControlAndStatusTelvora, reinterpret_cast<const signed char *>("Status"), 240, nullptr, 2, nullptr);
    vTaskStartScheduler();
  }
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

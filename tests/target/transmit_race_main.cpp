// The serial send's race in the shape the robot's firmware has it, with its own driver
// (uart, printf) and kernel: the Control task (priority 1) sends a command to the module on
// port 0 at 9600 baud, then busy-waits 100 ms as the firmware's receive windows do; the
// Status task (priority 2) waits on a queue that is never sent to, with the firmware's 12 s
// time-out, and prints the firmware's time-out line on the console (port 3) each time it
// runs out: about 8 ms of printing, longer than one character on port 0. Built twice, with
// the driver's stores in the old order and as they are: the instruction-level chip's
// exploration lands the time-out's tick on every instruction of Control's send.
#include "FreeRTOS.h"
#include "platform_spin.h"
#include "printf.h"
#include "protocol/firmware_paths.h"
#include "queue.h"
#include "task.h"
#include "uart.h"

namespace {

constexpr int kModulePort = 0;
constexpr int kConsolePort = 3;
constexpr portTickType kTimeOut = 12000;
constexpr uint32_t kPassesPerMs = 7140;
constexpr uint32_t kPauseMs = 100;
constexpr uint32_t kStopSpinPasses = kPassesPerMs;
constexpr char kCommand[] = "set com remote GET$" ROVER_PROTOCOL_COMMAND_PAGE_PATH "\r\n";
constexpr char kTimeoutLine[] =
    "********************************  LOG StatusTelvora: No se pudo recibir datos de la cola.\r\n";

xQueueHandle queue;

void Control(void *) {
  for (;;) {
    UARTSend(kModulePort, reinterpret_cast<const uint8_t *>(kCommand), sizeof kCommand - 1);
    PlatformSpin(kPauseMs * kPassesPerMs);
  }
}

void Status(void *) {
  long value;
  for (;;) {
    if (xQueueReceive(queue, &value, kTimeOut) != pdPASS) PrintText(kConsolePort, kTimeoutLine);
  }
}

}  // namespace

int main(void) {
  queue = xQueueCreate(4, sizeof(long));
  PrintInit(kConsolePort, 115200);
  UARTInit(kModulePort, 9600);
  xTaskCreate(Control, reinterpret_cast<const signed char *>("Control"), 240, nullptr, 1, nullptr);
  xTaskCreate(Status, reinterpret_cast<const signed char *>("Status"), 240, nullptr, 2, nullptr);
  vTaskStartScheduler();
  for (;;) PlatformSpin(kStopSpinPasses);
}

extern "C" void vApplicationMallocFailedHook(void) {
  for (;;) PlatformSpin(kStopSpinPasses);
}

extern "C" void vApplicationStackOverflowHook(xTaskHandle *, signed char *) {
  for (;;) PlatformSpin(kStopSpinPasses);
}

extern "C" void vApplicationIdleHook(void) {}

extern "C" void vApplicationTickHook(void) {}

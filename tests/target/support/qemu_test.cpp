// The board support of the target tests: on QEMU's mps2-an385 the clocks are fixed, so the
// clock set-up has nothing to do (built for the LPC1768, the chip's own set-up is linked);
// the kernel's hooks end a run that trips them.
#include "qemu_test.h"

#include <cstdio>
#include <cstring>

#include "FreeRTOS.h"
#include "semihost.h"
#include "task.h"

#ifndef ROVER_TEST_CHIP_CLOCKS
// QEMU's board: fixed clocks. Built for the LPC1768, the images link the chip's own set-up.
std::uint32_t SystemCoreClock = 100000000;

extern "C" void SystemInit(void) {}
#endif

void TestPrint(const char* text) { __write(1, text, std::strlen(text)); }

void TestPrintNumber(const char* label, std::uint32_t value) {
  char line[64];
  std::snprintf(line, sizeof line, "%s %lu\n", label, static_cast<unsigned long>(value));
  TestPrint(line);
}

void TestPass() {
  TestPrint("PASS\n");
  SemihostExit(0);
}

void TestFail(const char* file, int line, const char* what) {
  char text[160];
  std::snprintf(text, sizeof text, "FAIL %s:%d: %s\n", file, line, what);
  TestPrint(text);
  SemihostExit(1);
}

extern "C" __attribute__((weak)) void vApplicationMallocFailedHook(void) {
  TestFail(__FILE__, __LINE__, "kernel heap exhausted");
}

extern "C" __attribute__((weak)) void vApplicationStackOverflowHook(xTaskHandle*, signed char* pcTaskName) {
  TestPrint("stack overflow in task ");
  TestPrint(reinterpret_cast<const char*>(pcTaskName));
  TestPrint("\n");
  SemihostExit(3);
}

extern "C" __attribute__((weak)) void vApplicationIdleHook(void) {}
extern "C" __attribute__((weak)) void vApplicationTickHook(void) {}

// A fault in a test is a failure, not a silent hang until the time-out.
extern "C" void HardFault_Handler(void) {
  TestPrint("FAIL hard fault\n");
  SemihostExit(4);
}

// Critical sections on a Cortex-M3: the kernel's mask (BASEPRI at the system-call
// ceiling) holds off the tick and less urgent interrupts but never an interrupt at
// priority 0, not even while main sets up before the scheduler, when the mask stays
// raised from the first kernel call on.
#include <cstdint>

#include "FreeRTOS.h"
#include "platform_spin.h"
#include "qemu_test.h"
#include "queue.h"
#include "task.h"

namespace {

constexpr int kUrgentIrq = 0;    // priority 0, like the serial ports
constexpr int kLowlyIrq = 1;     // the lowest priority, below the ceiling
volatile int g_urgent_taken = 0;
volatile int g_lowly_taken = 0;
volatile std::uint32_t g_basepri_in_urgent = 0xFF;

void Pend(int irq) {
  NvicIspr0() = 1u << irq;
  __asm volatile("dsb\n\tisb" ::: "memory");
}

void Task(void*) {
  TEST_CHECK(TestBasepri() == 0);
  // The tick and the switch run at the kernel's priority, the lowest; the tick reloads
  // for 1 kHz at 100 MHz.
  const std::uint32_t shpr3 = *reinterpret_cast<volatile std::uint32_t*>(0xE000ED20UL);
  TEST_CHECK(((shpr3 >> 16) & 0xFF) == configKERNEL_INTERRUPT_PRIORITY);  // PendSV
  TEST_CHECK(((shpr3 >> 24) & 0xFF) == configKERNEL_INTERRUPT_PRIORITY);  // SysTick
  TEST_CHECK(*reinterpret_cast<volatile std::uint32_t*>(0xE000E014UL) == 99999);
  TEST_CHECK((*reinterpret_cast<volatile std::uint32_t*>(0xE000E010UL) & 0x7) == 0x7);
  TEST_CHECK(g_lowly_taken == 1);  // held off until the first task ran unmasked

  taskENTER_CRITICAL();
  TEST_CHECK(TestBasepri() == configMAX_SYSCALL_INTERRUPT_PRIORITY);
  taskENTER_CRITICAL();
  Pend(kUrgentIrq);
  TEST_CHECK(g_urgent_taken == 2);
  TEST_CHECK(g_basepri_in_urgent == configMAX_SYSCALL_INTERRUPT_PRIORITY);
  Pend(kLowlyIrq);
  const portTickType ticks = xTaskGetTickCount();
  PlatformSpin(7140 * 50);  // tens of ticks of busy time
  TEST_CHECK(g_lowly_taken == 1);
  TEST_CHECK(xTaskGetTickCount() == ticks);  // the tick waits too
  taskEXIT_CRITICAL();
  TEST_CHECK(g_lowly_taken == 1);  // still nested
  TEST_CHECK(TestBasepri() == configMAX_SYSCALL_INTERRUPT_PRIORITY);
  taskEXIT_CRITICAL();
  TEST_CHECK(TestBasepri() == 0);
  TEST_CHECK(g_lowly_taken == 2);
  const portTickType before = xTaskGetTickCount();
  while (xTaskGetTickCount() == before) {
  }
  TestPass();
}

}  // namespace

extern "C" void WDT_IRQHandler(void) {  // interrupt 0
  g_basepri_in_urgent = TestBasepri();
  g_urgent_taken = g_urgent_taken + 1;
}

extern "C" void TIMER0_IRQHandler(void) {  // interrupt 1
  g_lowly_taken = g_lowly_taken + 1;
}

int main() {
  NvicPriority(kUrgentIrq) = 0;
  NvicPriority(kLowlyIrq) = 0xF8;
  NvicIser0() = (1u << kUrgentIrq) | (1u << kLowlyIrq);
  TEST_CHECK(TestBasepri() == 0);

  // The first kernel call raises the mask, and it stays raised until the scheduler runs.
  xQueueHandle queue = xQueueCreate(4, 4);
  TEST_CHECK(queue != nullptr);
  TEST_CHECK(TestBasepri() == configMAX_SYSCALL_INTERRUPT_PRIORITY);
  Pend(kUrgentIrq);
  TEST_CHECK(g_urgent_taken == 1);
  TEST_CHECK(g_basepri_in_urgent == configMAX_SYSCALL_INTERRUPT_PRIORITY);
  Pend(kLowlyIrq);
  TEST_CHECK(g_lowly_taken == 0);

  TEST_CHECK(xTaskCreate(Task, TaskName("Crit"), 200, nullptr, 1, nullptr) == pdPASS);
  TEST_CHECK(TestBasepri() == configMAX_SYSCALL_INTERRUPT_PRIORITY);
  vTaskStartScheduler();
  TestFail(__FILE__, __LINE__, "the scheduler returned");
}

// The interrupt-side mask of our Cortex-M3 port keeps the BASEPRI it finds and gives it
// back: a kernel call's mask inside a critical section, or in an interrupt that came
// into one, leaves the section masked. This test depends on our safer interrupt-mask
// macros. The V6.1.1 release's port does otherwise (portSET_INTERRUPT_MASK_FROM_ISR
// returns 0 and its clear writes 0), so the build does not run it against a kernel tree
// given by ROVER_KERNEL_SOURCE.
#include <cstdint>

#include "FreeRTOS.h"
#include "platform_spin.h"
#include "qemu_test.h"
#include "task.h"

namespace {

constexpr int kUrgentIrq = 0;  // priority 0, above the ceiling
constexpr int kLowlyIrq = 1;   // the lowest priority, below it
volatile int g_lowly_taken = 0;
volatile std::uint32_t g_saved_in_urgent = 0xFF;
volatile std::uint32_t g_basepri_after_clear_in_urgent = 0xFF;

void Pend(int irq) {
  NvicIspr0() = 1u << irq;
  __asm volatile("dsb\n\tisb" ::: "memory");
}

struct MaskCase {
  bool in_critical;
  std::uint32_t saved;       // what the mask returns
  std::uint32_t after_clear; // BASEPRI once the saved value is given back
};

void Task(void*) {
  constexpr std::uint32_t kCeiling = configMAX_SYSCALL_INTERRUPT_PRIORITY;
  const MaskCase cases[] = {
      {false, 0, 0},               // unmasked: masks, then unmasks
      {true, kCeiling, kCeiling},  // inside a critical section: the section stays masked
  };
  for (const MaskCase& c : cases) {
    if (c.in_critical) taskENTER_CRITICAL();
    const unsigned long saved = portSET_INTERRUPT_MASK_FROM_ISR();
    TEST_CHECK(TestBasepri() == kCeiling);
    portCLEAR_INTERRUPT_MASK_FROM_ISR(saved);
    TEST_CHECK(saved == c.saved);
    TEST_CHECK(TestBasepri() == c.after_clear);
    if (c.in_critical) taskEXIT_CRITICAL();
    TEST_CHECK(TestBasepri() == 0);
  }

  // An urgent interrupt that masks and unmasks inside a critical section: the less urgent
  // interrupt pended meanwhile waits for the section's end.
  taskENTER_CRITICAL();
  Pend(kLowlyIrq);
  Pend(kUrgentIrq);
  TEST_CHECK(g_saved_in_urgent == kCeiling);
  TEST_CHECK(g_basepri_after_clear_in_urgent == kCeiling);
  TEST_CHECK(TestBasepri() == kCeiling);
  PlatformSpin(7140);
  TEST_CHECK(g_lowly_taken == 0);
  taskEXIT_CRITICAL();
  TEST_CHECK(g_lowly_taken == 1);
  TestPrint("the interrupt mask gives back the mask it found\n");
  TestPass();
}

}  // namespace

extern "C" void WDT_IRQHandler(void) {  // interrupt 0
  const unsigned long saved = portSET_INTERRUPT_MASK_FROM_ISR();
  g_saved_in_urgent = saved;
  portCLEAR_INTERRUPT_MASK_FROM_ISR(saved);
  g_basepri_after_clear_in_urgent = TestBasepri();
}

extern "C" void TIMER0_IRQHandler(void) {  // interrupt 1
  g_lowly_taken = g_lowly_taken + 1;
}

int main() {
  NvicPriority(kUrgentIrq) = 0;
  NvicPriority(kLowlyIrq) = 0xF8;
  NvicIser0() = (1u << kUrgentIrq) | (1u << kLowlyIrq);
  TEST_CHECK(xTaskCreate(Task, TaskName("Mask"), 200, nullptr, 1, nullptr) == pdPASS);
  vTaskStartScheduler();
  TestFail(__FILE__, __LINE__, "the scheduler returned");
}

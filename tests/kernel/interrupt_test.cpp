// Masking: the kernel's critical sections and its start-up mask hold off the tick and
// every interrupt of priority value 40 or more, never those of priority 0.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_port.h"  // xTaskGetTickCountFromISR, the host port's own
#include "kernel_test_support.h"

// Two interrupts a test device raises: TIMER0 at priority 0 (above the kernel's ceiling),
// TIMER1 at priority 64 (below it).
constexpr int kUrgentIrq = 1;
constexpr int kMaskableIrq = 2;

extern "C" void TIMER0_IRQHandler(void) {
  rover::test::report_at("urgent irq, tick %u", static_cast<unsigned>(xTaskGetTickCountFromISR()));
}

extern "C" void TIMER1_IRQHandler(void) {
  rover::test::report_at("maskable irq, tick %u", static_cast<unsigned>(xTaskGetTickCountFromISR()));
}

namespace kernel_test {
namespace {

using rover::test::ends_at;
using rover::test::power_on;
using rover::test::report_at;
using Lines = std::vector<std::string>;

xQueueHandle g_queue_for_masking = nullptr;

void enable_test_interrupts(sim::Machine& m) {
  m.set_irq_enabled(kUrgentIrq, true);
  m.set_irq_enabled(kMaskableIrq, true);
  m.set_priority(sim::kFirstIrqException + kMaskableIrq, 64);
}

TEST(Masking, UrgentInterruptRunsInsideACriticalSectionWhileTheTickWaits) {
  const auto r = power_on(ends_at(8 * kMs).with_setup(enable_test_interrupts), [] {
    xTaskCreate(
        [](void*) {
          vTaskDelay(1);
          raise_irq_at(sim::machine().now() + 1500 * kUs, kUrgentIrq);
          raise_irq_at(sim::machine().now() + 1500 * kUs, kMaskableIrq);
          taskENTER_CRITICAL();
          report_at("critical, tick %u", static_cast<unsigned>(xTaskGetTickCountFromISR()));
          spin_ms(3);
          report_at("leaving, tick %u", static_cast<unsigned>(xTaskGetTickCountFromISR()));
          taskEXIT_CRITICAL();
          report_at("left, tick %u", static_cast<unsigned>(xTaskGetTickCountFromISR()));
          park();
        },
        task_name("Critical"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  // The three ticks due inside the section leave one pending SysTick, taken at the exit
  // after the maskable interrupt, which outranks it.
  EXPECT_EQ(r.reports, (Lines{at(1 * kMs, "critical, tick 1"), at(2500 * kUs, "urgent irq, tick 1"),
                              at(4 * kMs, "leaving, tick 1"), at(4 * kMs, "maskable irq, tick 1"),
                              at(4 * kMs, "left, tick 2")}));
}

TEST(Masking, FromTheFirstKernelCallUntilTheStartOnlyUrgentInterruptsRun) {
  const auto r = power_on(ends_at(6 * kMs).with_setup(enable_test_interrupts), [] {
    raise_irq_at(1 * kMs, kMaskableIrq);
    raise_irq_at(1 * kMs, kUrgentIrq);
    spin_ms(2);  // no kernel call yet: both run, in the order they are raised
    report_at("main spun, no kernel call");
    g_queue_for_masking = xQueueCreate(1, sizeof(long));
    raise_irq_at(3 * kMs, kMaskableIrq);
    raise_irq_at(3 * kMs, kUrgentIrq);
    spin_ms(2);
    report_at("main spun after a kernel call");
    xTaskCreate(
        [](void*) {
          report_at("task runs");
          park();
        },
        task_name("Task"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  EXPECT_EQ(r.reports,
            (Lines{at(1 * kMs, "maskable irq, tick 0"), at(1 * kMs, "urgent irq, tick 0"),
                   at(2 * kMs, "main spun, no kernel call"), at(3 * kMs, "urgent irq, tick 0"),
                   at(4 * kMs, "main spun after a kernel call"), at(4 * kMs, "maskable irq, tick 0"),
                   at(4 * kMs, "task runs")}));
  // The tick starts with the scheduler: the first one comes a millisecond after it.
  const auto irqs = r.records("irq");
  std::vector<sim::Nanos> ticks;
  for (const auto& rec : irqs)
    if (rec.fields == "\"n\":15") ticks.push_back(rec.t);
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.front(), 5 * kMs);
}

}  // namespace
}  // namespace kernel_test

// An interrupt that may call the kernel (priority 40 or more) posts to a queue; the task it
// wakes outranks the interrupted one and runs on the interrupt's return, not at the tick.
xQueueHandle g_isr_queue = nullptr;

extern "C" void TIMER2_IRQHandler(void) {
  const long v = 5;
  signed portBASE_TYPE woken = pdFALSE;
  xQueueSendFromISR(g_isr_queue, &v, &woken);
  rover::test::report_at("isr sent, woken %ld", static_cast<long>(woken));
  portEND_SWITCHING_ISR(woken);
}

namespace kernel_test {
namespace {

TEST(Masking, TaskWokenByAnInterruptPreemptsOnTheInterruptsReturn) {
  constexpr int kPostingIrq = 3;  // TIMER2
  const auto setup = [](sim::Machine& m) {
    m.set_irq_enabled(kPostingIrq, true);
    m.set_priority(sim::kFirstIrqException + kPostingIrq, 64);
    raise_irq_at(2300 * kUs, kPostingIrq);
  };
  const auto r = rover::test::power_on(rover::test::ends_at(5 * kMs).with_setup(setup), [] {
    g_isr_queue = xQueueCreate(1, sizeof(long));
    xTaskCreate(
        [](void*) {
          long v = 0;
          const long status = xQueueReceive(g_isr_queue, &v, portMAX_DELAY);
          rover::test::report_at("waiter got %ld status %ld", v, status);
          park();
        },
        task_name("Waiter"), 200, nullptr, 2, nullptr);
    xTaskCreate(
        [](void*) {
          spin_ms(4);
          rover::test::report_at("spinner done");
          park();
        },
        task_name("Spinner"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  EXPECT_EQ(r.reports, (std::vector<std::string>{at(2300 * kUs, "isr sent, woken 1"),
                                                 at(2300 * kUs, "waiter got 5 status 1"),
                                                 at(4 * kMs, "spinner done")}));
}

}  // namespace
}  // namespace kernel_test

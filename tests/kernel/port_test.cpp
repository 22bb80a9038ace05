// The host port as the chip sees it: the tick and switch registers it programs, the mask
// of its critical sections, the task records it traces at each switch, and a start that
// fails when the idle task cannot be created.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_test_support.h"

namespace kernel_test {
namespace {

using rover::test::ends_at;
using rover::test::power_on;
using rover::test::report;
using rover::test::report_at;
using Lines = std::vector<std::string>;

// Formats v as eight upper-case hex digits with leading zeros. Eight digits and the terminator
// take 9 of the 16 bytes.
std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

// The probe runs as a task, so the scheduler has already started when the registers are sampled.
TEST(HostPort, ProgramsTickAndSwitchPrioritiesAndMasksAtTheSyscallCeiling) {
  const auto r = power_on(ends_at(2 * kMs), [] {
    xTaskCreate(
        [](void*) {
          sim::Machine& m = sim::machine();
          // The top two bytes of SHPR3 hold the SysTick and PendSV priorities, F8 for both here.
          // SysTick counts from LOAD down to zero, so 99999 makes a period of 100000 clocks. The
          // mask 7 keeps the enable, interrupt and clock-source bits of CTRL and drops the count
          // flag, which depends on when it is read.
          report("SHPR3 " + hex(m.bus_read(0xE000ED20, 4)) + " LOAD " + std::to_string(m.bus_read(0xE000E014, 4)) +
                 " CTRL " + std::to_string(m.bus_read(0xE000E010, 4) & 7));
          report("basepri outside " + std::to_string(m.basepri()));
          taskENTER_CRITICAL();
          taskENTER_CRITICAL();
          // Critical sections nest: the inner exit must leave BASEPRI at 40 (decimal), and only
          // the outer exit brings it back to 0.
          report("basepri nested " + std::to_string(m.basepri()));
          taskEXIT_CRITICAL();
          report("basepri inner exit " + std::to_string(m.basepri()));
          taskEXIT_CRITICAL();
          report("basepri outer exit " + std::to_string(m.basepri()));
          park();
        },
        task_name("Probe"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  EXPECT_EQ(r.reports, (Lines{"SHPR3 F8F80000 LOAD 99999 CTRL 7", "basepri outside 0", "basepri nested 40",
                              "basepri inner exit 40", "basepri outer exit 0"}));
}

// Rx outranks Tx, so it runs first and blocks on the empty queue. The send at 1 ms turns Tx from
// running to ready in mid-call; Rx takes the item and blocks again, and Tx then resumes and
// suspends itself, which leaves the idle task.
TEST(HostPort, TracesTheStateOfBothTasksAtEachSwitch) {
  static xQueueHandle queue = nullptr;
  const auto r = power_on(ends_at(3 * kMs).only_events({"task"}), [] {
    queue = xQueueCreate(1, sizeof(long));
    xTaskCreate(
        [](void*) {
          long v = 0;
          for (;;) xQueueReceive(queue, &v, portMAX_DELAY);
        },
        task_name("Rx"), 200, nullptr, 2, nullptr);
    xTaskCreate(
        [](void*) {
          spin_ms(1);
          const long v = 1;
          xQueueSend(queue, &v, 0);
          park();
        },
        task_name("Tx"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  // Builds the expected record; the field text must match the trace character for character,
  // including the order of name and state.
  auto rec = [](sim::Nanos t, const char* name, const char* state) {
    return rover::test::TraceRecord{t, "task", std::string("\"name\":\"") + name + "\",\"state\":\"" + state + "\""};
  };
  EXPECT_EQ(r.trace, (std::vector<rover::test::TraceRecord>{
                         rec(0, "Rx", "running"), rec(0, "Rx", "blocked"), rec(0, "Tx", "running"),
                         rec(1 * kMs, "Tx", "ready"), rec(1 * kMs, "Rx", "running"), rec(1 * kMs, "Rx", "blocked"),
                         rec(1 * kMs, "Tx", "running"), rec(1 * kMs, "Tx", "suspended"), rec(1 * kMs, "IDLE", "running")}));
}

TEST(HostPort, TickHookRunsOnEveryTickAndIdleHookOnEveryIdlePass) {
  const auto r = power_on(ends_at(20 * kMs).without_trace(), [] {
    xTaskCreate(
        [](void*) {
          // Busy outranks the idle task and does not block here, so the idle count is still 0 at
          // 10 ms.
          spin_ms(10);
          report_at("ticks %u, tick hooks %lu, idle passes %lu", static_cast<unsigned>(xTaskGetTickCount()),
                    g_tick_hooks, g_idle_passes);
          vTaskDelay(5);
          report_at("ticks %u, tick hooks %lu, idle passes %lu", static_cast<unsigned>(xTaskGetTickCount()),
                    g_tick_hooks, g_idle_passes);
          park();
        },
        task_name("Busy"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  // The idle task spends a millisecond of CPU time per pass: five passes in the delay.
  EXPECT_EQ(r.reports, (Lines{at(10 * kMs, "ticks 10, tick hooks 10, idle passes 0"),
                              at(15 * kMs, "ticks 15, tick hooks 15, idle passes 5")}));
}

TEST(HostPort, StartReturnsWhenTheIdleTaskCannotBeCreated) {
  const auto r = power_on(ends_at(2 * kMs).without_trace(), [] {
    // Must be set before the heap runs out, or the hook would loop for ever and the start could
    // not return.
    g_malloc_failed_hook_returns = true;
    xTaskCreate([](void*) { park(); }, task_name("Task"), 200, nullptr, 1, nullptr);
    // Leave less than the idle task's 100-word stack needs.
    while (xPortGetFreeHeapSize() > 300) pvPortMalloc(200);
    vTaskStartScheduler();
    report_at("start returned");
  });
  // The run has to end because its body returned, not because it reached the 2 ms limit.
  ASSERT_TRUE(r.body_returned()) << r.describe();
  ASSERT_FALSE(r.reports.empty());
  EXPECT_EQ(r.reports.back(), "t=0 start returned");
  // A match at position 0 is a prefix test, so the number of free bytes in the report is left
  // open.
  EXPECT_EQ(r.reports.front().rfind("t=0 malloc-failed", 0), 0u);
}

}  // namespace
}  // namespace kernel_test

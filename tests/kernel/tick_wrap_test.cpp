// The tick count wrapping: this program's kernel starts six ticks before the count wraps
// to 0, and delays, periodic wakes and receive time-outs that span the wrap still end at
// their exact virtual times.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_test_support.h"

namespace kernel_test {
namespace {

using rover::test::ends_at;
using rover::test::power_on;
using rover::test::report_at;
using Lines = std::vector<std::string>;

// Global because the task lambdas become plain function pointers and so cannot capture it. Nothing
// here sends to the queue, so the receive can end only by its time-out.
xQueueHandle g_queue = nullptr;

void report_tick(const char* who) { report_at("%s tick %x", who, static_cast<unsigned>(xTaskGetTickCount())); }

TEST(TickWrap, DelaysPeriodsAndTimeOutsAcrossTheWrapEndOnTime) {
  const auto r = power_on(ends_at(15 * kMs).without_trace(), [] {
    g_queue = xQueueCreate(1, sizeof(long));
    xTaskCreate(
        [](void*) {
          // vTaskDelayUntil moves this variable on by 4 at each call, so the wakes count from the
          // first reading and do not drift: fffffffa, fffffffe, 2, 6.
          portTickType last = xTaskGetTickCount();
          for (int i = 0; i < 3; ++i) {
            vTaskDelayUntil(&last, 4);
            report_tick("periodic");
          }
          park();
        },
        task_name("Periodic"), 200, nullptr, 4, nullptr);
    xTaskCreate(
        [](void*) {
          // This first delay ends before the wrap, at fffffffd; the second, 5 ticks more, ends
          // after it, at 2.
          vTaskDelay(3);
          report_tick("short");
          vTaskDelay(5);
          report_tick("short");
          park();
        },
        task_name("Short"), 200, nullptr, 3, nullptr);
    xTaskCreate(
        [](void*) {
          vTaskDelay(10);
          report_tick("long");
          park();
        },
        task_name("Long"), 200, nullptr, 2, nullptr);
    xTaskCreate(
        [](void*) {
          // Waiting one tick first makes the receive block at fffffffb, so its 10 ticks run out at
          // tick 5, which is 11 ms.
          vTaskDelay(1);
          const sim::Nanos start = sim::machine().now();
          long v = 0;
          const long status = xQueueReceive(g_queue, &v, 10);
          report_at("receive status %ld after %llu ns", status,
                    static_cast<unsigned long long>(sim::machine().now() - start));
          park();
        },
        task_name("Receiver"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  // Tick fffffffa is 0 ms and a tick lasts 1 ms. Two tasks wake at 8 ms; the periodic one reports
  // first because its priority is 4 against 3.
  EXPECT_EQ(r.reports, (Lines{at(3 * kMs, "short tick fffffffd"), at(4 * kMs, "periodic tick fffffffe"),
                              at(8 * kMs, "periodic tick 2"), at(8 * kMs, "short tick 2"),
                              at(10 * kMs, "long tick 4"), at(11 * kMs, "receive status 0 after 10000000 ns"),
                              at(12 * kMs, "periodic tick 6")}));
}

}  // namespace
}  // namespace kernel_test

// Mutexes: a free mutex is taken and given before the scheduler starts; a higher-priority
// task blocking on a held mutex lends its priority to the holder until the give, which
// hands the mutex over at once.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_test_support.h"

namespace kernel_test {
namespace {

using rover::test::ends_at;
using rover::test::power_on;
using rover::test::report_at;
using Lines = std::vector<std::string>;

xSemaphoreHandle g_mutex = nullptr;

TEST(Mutex, HolderRunsAtTheWaitersPriorityUntilItsGive) {
  const auto r = power_on(ends_at(20 * kMs), [] {
    g_mutex = xSemaphoreCreateMutex();
    xTaskCreate(
        [](void*) {
          xSemaphoreTake(g_mutex, portMAX_DELAY);
          report_at("low took at %lu", uxTaskPriorityGet(nullptr));
          spin_ms(5);
          report_at("low gives at %lu", uxTaskPriorityGet(nullptr));
          xSemaphoreGive(g_mutex);
          report_at("low gave, back at %lu", uxTaskPriorityGet(nullptr));
          park();
        },
        task_name("Low"), 200, nullptr, 1, nullptr);
    xTaskCreate(
        [](void*) {
          vTaskDelay(3);  // ready while Low holds the mutex at priority 3
          report_at("middle runs");
          spin_ms(1);
          park();
        },
        task_name("Middle"), 200, nullptr, 2, nullptr);
    xTaskCreate(
        [](void*) {
          vTaskDelay(2);
          report_at("high takes");
          const long status = xSemaphoreTake(g_mutex, portMAX_DELAY);
          report_at("high took %ld", status);
          xSemaphoreGive(g_mutex);
          park();
        },
        task_name("High"), 200, nullptr, 3, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  EXPECT_EQ(r.reports, (Lines{at(0, "low took at 1"), at(2 * kMs, "high takes"), at(5 * kMs, "low gives at 3"),
                              at(5 * kMs, "high took 1"), at(5 * kMs, "middle runs"),
                              at(6 * kMs, "low gave, back at 1")}));
}

TEST(Mutex, FreeMutexIsTakenAndGivenBeforeTheSchedulerStarts) {
  const auto r = power_on(ends_at(3 * kMs), [] {
    g_mutex = xSemaphoreCreateMutex();
    // Tasks exist already, as in the firmware's start-up; none of them holds the mutex.
    xTaskCreate(
        [](void*) {
          report_at("task takes %ld", xSemaphoreTake(g_mutex, 0));
          park();
        },
        task_name("Task"), 200, nullptr, 2, nullptr);
    for (int i = 0; i < 3; ++i) {
      const long take = xSemaphoreTake(g_mutex, portMAX_DELAY);
      const long give = xSemaphoreGive(g_mutex);
      report_at("main take %ld give %ld", take, give);
    }
    // Taken and not given: a second take cannot wait without a scheduler and fails.
    const long take = xSemaphoreTake(g_mutex, portMAX_DELAY);
    const long take_again = xSemaphoreTake(g_mutex, 10);
    report_at("main take %ld, again %ld", take, take_again);
    const long give = xSemaphoreGive(g_mutex);
    const long give_again = xSemaphoreGive(g_mutex);
    report_at("main give %ld, again %ld", give, give_again);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  EXPECT_EQ(r.reports, (Lines{at(0, "main take 1 give 1"), at(0, "main take 1 give 1"), at(0, "main take 1 give 1"),
                              at(0, "main take 1, again 0"), at(0, "main give 1, again 0"), at(0, "task takes 1")}));
}

}  // namespace
}  // namespace kernel_test

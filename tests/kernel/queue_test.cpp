// Queues: a send that wakes a higher-priority receiver hands over the processor inside the
// send; receives time out after exactly their ticks; full queues refuse at once; items are
// copied and kept in order.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "kernel_test_support.h"

namespace kernel_test {
namespace {

using rover::test::ends_at;
using rover::test::power_on;
using rover::test::report_at;
using Lines = std::vector<std::string>;

// The task bodies are lambdas without captures, as a plain function pointer requires, so they
// reach the queue through this global. Each test body creates its own queue before it starts the
// scheduler.
xQueueHandle g_queue = nullptr;

// The receiver blocks at time 0. The send at 2.5 ms wakes it, and it reports 42 and blocks again
// before the sender continues, which is why the sender then counts 0 waiting items.
TEST(Queue, SendWakingAHigherPriorityReceiverRunsItBeforeTheSendReturns) {
  const auto r = power_on(ends_at(10 * kMs), [] {
    g_queue = xQueueCreate(4, sizeof(long));
    xTaskCreate(
        [](void*) {
          long v = 0;
          for (;;) {
            const long status = xQueueReceive(g_queue, &v, portMAX_DELAY);
            report_at("receiver got %ld status %ld", v, status);
          }
        },
        task_name("Receiver"), 200, nullptr, 2, nullptr);
    xTaskCreate(
        [](void*) {
          spin_us(2500);
          const long v = 42;
          report_at("sender sends");
          const long status = xQueueSend(g_queue, &v, 0);
          report_at("send returned %ld, waiting %lu", status, uxQueueMessagesWaiting(g_queue));
          park();
        },
        task_name("Sender"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  EXPECT_EQ(r.reports, (Lines{at(2500 * kUs, "sender sends"), at(2500 * kUs, "receiver got 42 status 1"),
                              at(2500 * kUs, "send returned 1, waiting 0")}));
}

// One wait length for the parameterised test, in ticks.
struct TimeoutCase {
  portTickType ticks;
};

// GoogleTest finds this overload through the namespace of TimeoutCase and uses it to print the
// parameter.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.ticks << " ticks"; }

class ReceiveTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// Carries the test parameter into the power-on body and the waiter task, neither of which can
// capture it.
portTickType g_ticks_to_wait = 0;

// With 5 ticks, the waiter starts its receive at 1 ms and reports at 6 ms that 5 ms went by. The
// run lasts 10 ms, so it ends 4 ms after the expected report.
TEST_P(ReceiveTimeout, FailsAfterExactlyItsTicksWhileALowerTaskSpins) {
  // Has to be set before power_on, since both the end time and the tasks read it.
  g_ticks_to_wait = GetParam().ticks;
  const auto r = power_on(ends_at((g_ticks_to_wait + 5) * kMs), [] {
    g_queue = xQueueCreate(1, sizeof(long));
    xTaskCreate(
        [](void*) {
          vTaskDelay(1);  // start on a tick
          // Sampled right after waking on a tick. A wait begun between two ticks would lose part
          // of its first tick and come out shorter than the expected whole number of milliseconds.
          const sim::Nanos start = sim::machine().now();
          long v = 0;
          const long status = xQueueReceive(g_queue, &v, g_ticks_to_wait);
          report_at("status %ld after %llu ns", status,
                    static_cast<unsigned long long>(sim::machine().now() - start));
          park();
        },
        task_name("Waiter"), 200, nullptr, 2, nullptr);
    // Keeps the processor busy, so the waiter can only get back in by preempting a running task,
    // not an idle one.
    xTaskCreate([](void*) { for (;;) spin_ms(50); }, task_name("Spinner"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  const sim::Nanos expected = g_ticks_to_wait * kMs;
  EXPECT_EQ(r.reports, (Lines{at((1 + g_ticks_to_wait) * kMs,
                                 "status 0 after " + std::to_string(expected) + " ns")}));
}

// The name generator gives each case its own suffix, such as 25Ticks; names within a suite must be
// unique.
INSTANTIATE_TEST_SUITE_P(Ticks, ReceiveTimeout,
                         ::testing::Values(TimeoutCase{1}, TimeoutCase{5}, TimeoutCase{25}, TimeoutCase{12000}),
                         [](const auto& param_info) { return std::to_string(param_info.param.ticks) + "Ticks"; });

TEST(Queue, ReceiveWithoutTimeOutWaitsUntilASendHoweverLate) {
  const auto r = power_on(ends_at(80 * kMs), [] {
    g_queue = xQueueCreate(1, sizeof(long));
    xTaskCreate(
        [](void*) {
          long v = 0;
          const long status = xQueueReceive(g_queue, &v, portMAX_DELAY);
          report_at("got %ld status %ld", v, status);
          park();
        },
        task_name("Waiter"), 200, nullptr, 2, nullptr);
    xTaskCreate(
        [](void*) {
          // The send comes at 70 ms, 10 ms before the run ends, so a receive that gave up early
          // would show as a report with status 0.
          spin_ms(70);
          const long v = 7;
          xQueueSend(g_queue, &v, 0);
          park();
        },
        task_name("Late"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  EXPECT_EQ(r.reports, (Lines{at(70 * kMs, "got 7 status 1")}));
}

// Items 1 and 2 go to the back and 0 to the front, which fills the three places in the order 0, 1,
// 2. The 9 is refused and must not turn up in the drained text.
TEST(Queue, ItemsAreCopiedKeptInOrderAndAFullQueueRefusesAtOnce) {
  const auto r = power_on(ends_at(5 * kMs), [] {
    g_queue = xQueueCreate(3, sizeof(long));
    xTaskCreate(
        [](void*) {
          long v = 1;
          xQueueSend(g_queue, &v, 0);
          v = 2;  // the queue holds a copy: changing the source changes nothing queued
          xQueueSend(g_queue, &v, 0);
          v = 0;
          xQueueSendToFront(g_queue, &v, 0);
          v = 9;
          const long full = xQueueSend(g_queue, &v, 0);
          report_at("full send %ld (errQUEUE_FULL %d), waiting %lu", full, errQUEUE_FULL,
                    uxQueueMessagesWaiting(g_queue));
          long peeked = -1;
          // A peek leaves the item in place; had it removed the 0, the drain below would yield 12
          // instead of 012.
          xQueuePeek(g_queue, &peeked, 0);
          std::string got;
          // The receive in the loop condition fetches each item into out, and the loop ends at the
          // first receive that finds the queue empty, as it waits 0 ticks.
          for (long out = -1; xQueueReceive(g_queue, &out, 0) == pdPASS;) got += std::to_string(out);
          report_at("peek %ld then %s", peeked, got.c_str());
          park();
        },
        task_name("Solo"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  EXPECT_EQ(r.reports, (Lines{at(0, "full send 0 (errQUEUE_FULL 0), waiting 3"), at(0, "peek 0 then 012")}));
}

TEST(Queue, SenderBlockedOnAFullQueueTimesOutOrIsWokenByAReceive) {
  const auto r = power_on(ends_at(20 * kMs), [] {
    g_queue = xQueueCreate(1, sizeof(long));
    xTaskCreate(
        [](void*) {
          long v = 1;
          xQueueSend(g_queue, &v, 0);
          // The send blocks while the argument is evaluated, so the report carries the time at
          // which the wait ended: 4 ms, with status 0.
          report_at("second send %ld", xQueueSend(g_queue, &v, 4));
          // Waits from 4 ms until Drain frees the only place at 10 ms.
          report_at("third send %ld", xQueueSend(g_queue, &v, portMAX_DELAY));
          park();
        },
        task_name("Sender"), 200, nullptr, 2, nullptr);
    xTaskCreate(
        [](void*) {
          spin_ms(10);
          long v = 0;
          // The receive wakes the higher-priority sender, which fills the place again and reports
          // before this call returns. That puts "third send" ahead of "drained one".
          xQueueReceive(g_queue, &v, 0);
          report_at("drained one");
          park();
        },
        task_name("Drain"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  EXPECT_EQ(r.reports, (Lines{at(4 * kMs, "second send 0"), at(10 * kMs, "third send 1"), at(10 * kMs, "drained one")}));
}

}  // namespace
}  // namespace kernel_test

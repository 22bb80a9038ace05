// Scheduling: preemption by the tick inside a spin, round robin among equal priorities,
// the first task to run, delays, suspension, priority changes and a repeatable schedule.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_test_support.h"

namespace kernel_test {
namespace {

using rover::test::ends_at;
using rover::test::power_on;
using rover::test::report_at;
using Lines = std::vector<std::string>;

// Low outranks nothing but the idle task, so each wake of High has to interrupt its spin. Reports
// take no virtual time, which is why the spin still ends at exactly 10 ms.
TEST(Scheduler, TickInsideASpinPreemptsTheLowerPriorityTask) {
  const auto r = power_on(ends_at(20 * kMs), [] {
    xTaskCreate(
        [](void*) {
          report_at("low spin starts");
          spin_ms(10);
          report_at("low spin ends");
          park();
        },
        task_name("Low"), 200, nullptr, 1, nullptr);
    xTaskCreate(
        [](void*) {
          for (int i = 0; i < 3; ++i) {
            // The delay counts from the moment of the call. High does no timed work in between, so
            // its wakes stay on ticks 3, 6 and 9.
            vTaskDelay(3);
            report_at("high wakes at tick %u", static_cast<unsigned>(xTaskGetTickCount()));
          }
          park();
        },
        task_name("High"), 200, nullptr, 2, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  // The high task runs at each third tick, in the middle of the low task's spin, which
  // still gets its full 10 ms of CPU time.
  EXPECT_EQ(r.reports, (Lines{at(0, "low spin starts"), at(3 * kMs, "high wakes at tick 3"),
                              at(6 * kMs, "high wakes at tick 6"), at(9 * kMs, "high wakes at tick 9"),
                              at(10 * kMs, "low spin ends")}));
}

// Each pass takes half a tick, so a task reports twice per turn. The second spin ends just as the
// tick arrives, and the switch comes before a third report: B reports at 0 and 0.5 ms, then A at 1
// ms.
TEST(Scheduler, EqualPrioritiesTakeTurnsAtEachTick) {
  const auto r = power_on(ends_at(4 * kMs), [] {
    auto body = [](void* name) {
      for (;;) {
        report_at("%s", static_cast<const char*>(name));
        spin_us(500);
      }
    };
    // The name doubles as the task parameter. The cast only removes const for the void pointer;
    // the body reads the text and does not write to it.
    xTaskCreate(body, task_name("A"), 200, const_cast<char*>("A"), 1, nullptr);
    xTaskCreate(body, task_name("B"), 200, const_cast<char*>("B"), 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  // B, created last among equals, starts; each tick hands the processor to the other one.
  EXPECT_EQ(r.reports, (Lines{at(0, "B"), at(500 * kUs, "B"), at(1 * kMs, "A"), at(1500 * kUs, "A"),
                              at(2 * kMs, "B"), at(2500 * kUs, "B"), at(3 * kMs, "A"), at(3500 * kUs, "A")}));
}

// Wait delays from tick 0, becomes ready at tick 5 and runs at tick 6. Its receive then starts at
// tick 6, times out at tick 12006 and returns to the task at tick 12007, so each wait measures one
// tick more than was asked for.
TEST(Scheduler, ATaskMadeReadyBesideARunningOneOfItsPriorityWaitsForItsTurn) {
  static xQueueHandle queue = nullptr;
  const auto r = power_on(ends_at(12010 * kMs).without_trace(), [] {
    queue = xQueueCreate(1, sizeof(long));
    xTaskCreate(
        [](void*) {
          for (;;) spin_ms(1);
        },
        task_name("Spin"), 200, nullptr, 1, nullptr);
    xTaskCreate(
        [](void*) {
          // Elapsed time is measured in ticks around each wait, so it includes the extra turn that
          // the spinner takes.
          portTickType before = xTaskGetTickCount();
          vTaskDelay(5);
          report_at("vTaskDelay(5) resumed after %u ticks", static_cast<unsigned>(xTaskGetTickCount() - before));
          long value = -1;
          before = xTaskGetTickCount();
          const long status = xQueueReceive(queue, &value, 12000);
          report_at("xQueueReceive(12000) gave %ld after %u ticks", status,
                    static_cast<unsigned>(xTaskGetTickCount() - before));
          park();
        },
        task_name("Wait"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  // Woken at the tick its wait ends, it goes after the spinner in the round robin: that
  // tick's switch selects the spinner, the next one the waiter.
  EXPECT_EQ(r.reports, (Lines{at(6 * kMs, "vTaskDelay(5) resumed after 6 ticks"),
                              at(12007 * kMs, "xQueueReceive(12000) gave 0 after 12001 ticks")}));
}

// Status is created between the other two, so neither first nor last place explains why it starts.
// Each body parks at once, so the whole order is settled at time 0 without a tick.
TEST(Scheduler, HighestPriorityCreatedRunsFirstWhateverTheOrder) {
  const auto r = power_on(ends_at(2 * kMs), [] {
    auto body = [](void* name) {
      report_at("%s runs", static_cast<const char*>(name));
      park();
    };
    xTaskCreate(body, task_name("Control"), 240, const_cast<char*>("Control"), 1, nullptr);
    xTaskCreate(body, task_name("Status"), 240, const_cast<char*>("Status"), 2, nullptr);
    xTaskCreate(body, task_name("Other"), 240, const_cast<char*>("Other"), 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  // Equal priorities then run in the order they were created.
  EXPECT_EQ(r.reports, (Lines{at(0, "Status runs"), at(0, "Control runs"), at(0, "Other runs")}));
}

// Work of 1 to 4 ms stays below the period of 5, so the next wake always lies ahead. A plain
// vTaskDelay(5) would count from the end of the work and give ticks 5, 11, 18 and 26.
TEST(Scheduler, DelayUntilKeepsAFixedPeriodWhateverTheWork) {
  const auto r = power_on(ends_at(30 * kMs), [] {
    xTaskCreate(
        [](void*) {
          portTickType last = xTaskGetTickCount();
          for (unsigned work = 1; work <= 4; ++work) {
            // The call moves last forward by 5 each time. It is therefore set once before the
            // loop; reading the tick count again on each pass would bring the drift back.
            vTaskDelayUntil(&last, 5);
            report_at("period tick %u", static_cast<unsigned>(xTaskGetTickCount()));
            spin_ms(work);  // work of varying length must not shift the next wake
          }
          park();
        },
        task_name("Periodic"), 200, nullptr, 2, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  EXPECT_EQ(r.reports, (Lines{at(5 * kMs, "period tick 5"), at(10 * kMs, "period tick 10"),
                              at(15 * kMs, "period tick 15"), at(20 * kMs, "period tick 20")}));
}

// Handle of the task that another one resumes, raises or deletes. Each test that uses it has
// xTaskCreate fill it in before the scheduler starts.
xTaskHandle g_worker = nullptr;

// Worker runs first because of its higher priority, then gives way to Boss by suspending itself.
TEST(Scheduler, SuspendStopsATaskAndResumeOfAHigherOnePreemptsAtOnce) {
  const auto r = power_on(ends_at(10 * kMs), [] {
    xTaskCreate(
        [](void*) {
          report_at("worker suspends itself");
          vTaskSuspend(nullptr);
          report_at("worker resumed");
          park();
        },
        task_name("Worker"), 200, nullptr, 2, &g_worker);
    xTaskCreate(
        [](void*) {
          spin_ms(3);
          report_at("resuming worker");
          // Worker runs inside this call and parks before it returns, so "worker resumed" comes
          // before "resume returned" at the same 3 ms.
          vTaskResume(g_worker);
          report_at("resume returned");
          park();
        },
        task_name("Boss"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  EXPECT_EQ(r.reports, (Lines{at(0, "worker suspends itself"), at(3 * kMs, "resuming worker"),
                              at(3 * kMs, "worker resumed"), at(3 * kMs, "resume returned")}));
}

// Each of the three priority changes causes a switch at time 0: Main raises Other to 3, Other
// drops itself to 1, and Main drops itself to 0.
TEST(Scheduler, APriorityChangeThatPutsAnotherTaskAboveSwitchesAtOnce) {
  const auto r = power_on(ends_at(10 * kMs), [] {
    xTaskCreate(
        [](void*) {
          for (;;) {
            const unsigned long priority = uxTaskPriorityGet(nullptr);
            report_at("other runs at %lu", priority);
            if (priority == 3) {
              // Main, at 2, takes over inside this call. When Other gets the processor back it
              // goes round the loop, reads 1 and spins until the run ends.
              vTaskPrioritySet(nullptr, 1);
            } else {
              spin_ms(10);
            }
          }
        },
        task_name("Other"), 200, nullptr, 1, &g_worker);
    xTaskCreate(
        [](void*) {
          report_at("main raises other");
          vTaskPrioritySet(g_worker, 3);
          report_at("main back at %lu, lowers itself", uxTaskPriorityGet(nullptr));
          // Other is ready at 1, so the processor goes to it here. The report after this line is
          // there to show up if Main wrongly got to run again.
          vTaskPrioritySet(nullptr, 0);
          report_at("main runs again");
          park();
        },
        task_name("Main"), 200, nullptr, 2, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  // Main lowered below Other never runs again, since Other never blocks.
  EXPECT_EQ(r.reports, (Lines{at(0, "main raises other"), at(0, "other runs at 3"),
                              at(0, "main back at 2, lowers itself"), at(0, "other runs at 1")}));
}

// Killer runs first but delays at once, so Victim reports at time 0 and is deleted at 2 ms, in the
// middle of its 100 ms spin.
TEST(Scheduler, DeletedTaskNeverRunsAgainAndIdleFreesItsMemory) {
  const auto r = power_on(ends_at(10 * kMs), [] {
    xTaskCreate(
        [](void*) {
          report_at("victim runs");
          spin_ms(100);
        },
        task_name("Victim"), 200, nullptr, 1, &g_worker);
    xTaskCreate(
        [](void*) {
          vTaskDelay(2);
          // Read before the deletion, so that memory given back at any point after it counts as
          // freed.
          const size_t before = xPortGetFreeHeapSize();
          vTaskDelete(g_worker);
          // The count is still 3 (Victim, Killer and the idle task), because a deleted task is
          // counted until the idle task has cleaned it up.
          report_at("deleted, tasks=%lu", uxTaskGetNumberOfTasks());
          vTaskDelay(2);  // the idle task runs meanwhile and frees the victim
          report_at("freed=%d tasks=%lu", xPortGetFreeHeapSize() > before, uxTaskGetNumberOfTasks());
          // Killer deletes itself too, so the last trace record must show the idle task running.
          vTaskDelete(nullptr);
        },
        task_name("Killer"), 200, nullptr, 2, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  EXPECT_EQ(r.reports, (Lines{at(0, "victim runs"), at(2 * kMs, "deleted, tasks=3"), at(4 * kMs, "freed=1 tasks=2")}));
  // After both deletions only the idle task is left running.
  const auto tasks = r.records("task");
  ASSERT_FALSE(tasks.empty());
  EXPECT_EQ(tasks.back().fields, "\"name\":\"IDLE\",\"state\":\"running\"");
}

// Three tasks meeting on a queue and a mutex, with delays and interrupts of the tick.
void busy_scenario() {
  // Static, so that the task lambdas can use the queue and the mutex without capturing them.
  static xQueueHandle queue = xQueueCreate(2, sizeof(long));
  static xSemaphoreHandle mutex = xSemaphoreCreateMutex();
  xTaskCreate(
      [](void*) {
        for (long n = 0;; ++n) {
          // Held for 700 us of each 1 ms pass, so Consumer often finds it taken and then lends
          // Producer its priority 2.
          xSemaphoreTake(mutex, portMAX_DELAY);
          spin_us(700);
          xSemaphoreGive(mutex);
          // Waits 0 ticks: when both places are taken the number is dropped and Producer carries
          // on without blocking.
          xQueueSend(queue, &n, 0);
          spin_us(300);
        }
      },
      task_name("Producer"), 200, nullptr, 1, nullptr);
  xTaskCreate(
      [](void*) {
        long v = 0;
        for (;;) {
          // A timeout after 3 ticks just starts another wait; the mutex is taken only for an item
          // that arrived.
          if (xQueueReceive(queue, &v, 3) == pdPASS) {
            xSemaphoreTake(mutex, portMAX_DELAY);
            spin_us(200);
            xSemaphoreGive(mutex);
          }
        }
      },
      task_name("Consumer"), 200, nullptr, 2, nullptr);
  xTaskCreate(
      [](void*) {
        for (;;) {
          // The delay counts from the end of the work, so wakes are more than 7 ticks apart.
          // Ticker wakes at 7 ms, spins until 8.5 ms, delays from tick 8 and wakes again at 15 ms.
          // At priority 3 it can interrupt either of the others, even one that holds the mutex.
          vTaskDelay(7);
          spin_us(1500);
        }
      },
      task_name("Ticker"), 200, nullptr, 3, nullptr);
  vTaskStartScheduler();
}

// Both runs get the same options and body, so any difference in the text of their traces means
// that the schedule is not repeatable.
TEST(Scheduler, TheSameRunTwiceGivesTheSameTrace) {
  const auto options = ends_at(60 * kMs);
  const auto first = power_on(options, busy_scenario);
  const auto second = power_on(options, busy_scenario);
  ASSERT_TRUE(first.reached_end_time()) << first.describe();
  ASSERT_TRUE(second.reached_end_time()) << second.describe();
  // Two empty or very short traces would also be equal; more than 50 task records show that there
  // was a real schedule to compare.
  EXPECT_GT(first.records("task").size(), 50u);
  EXPECT_EQ(first.trace_text, second.trace_text);
}

}  // namespace
}  // namespace kernel_test

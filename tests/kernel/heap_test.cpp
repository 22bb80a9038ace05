// heap_2: best fit from a list sorted by size, freed blocks never merged, 8-byte aligned
// blocks, and exhaustion reported through the malloc-failed hook. Each case runs in a
// fresh process, so the heap starts untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernel_test_support.h"

namespace kernel_test {
namespace {

using rover::test::ends_at;
using rover::test::power_on;
using rover::test::report;
using rover::test::report_at;
using Lines = std::vector<std::string>;

rover::test::PowerOnResult run_heap_case(void (*body)()) {
  static void (*s_body)() = nullptr;
  s_body = body;
  return power_on(ends_at(1 * kMs).without_trace(), [] {
    g_malloc_failed_hook_returns = true;
    s_body();
  });
}

std::string yes(bool b) { return b ? "yes" : "no"; }

TEST(Heap2, EveryBlockIsEightByteAligned) {
  const auto r = run_heap_case([] {
    int misaligned = 0;
    int allocated = 0;
    for (size_t size = 1; size <= 40; ++size) {
      void* p = pvPortMalloc(size);
      if (p != nullptr) ++allocated;
      if (reinterpret_cast<std::uintptr_t>(p) % 8 != 0) ++misaligned;
    }
    report("allocated " + std::to_string(allocated) + " misaligned " + std::to_string(misaligned));
  });
  ASSERT_TRUE(r.body_returned()) << r.describe();
  EXPECT_EQ(r.reports, (Lines{"allocated 40 misaligned 0"}));
}

TEST(Heap2, TakesTheSmallestFreeBlockThatFits) {
  const auto r = run_heap_case([] {
    void* big = pvPortMalloc(200);
    void* sep1 = pvPortMalloc(8);
    void* small = pvPortMalloc(100);
    void* sep2 = pvPortMalloc(8);
    vPortFree(small);
    vPortFree(big);
    // The 200-byte block comes first in memory and was freed last; the 100-byte one fits
    // better.
    void* p = pvPortMalloc(80);
    void* q = pvPortMalloc(150);
    report("80 in small: " + yes(p == small) + ", 150 in big: " + yes(q == big) +
           ", separators kept: " + yes(sep1 != nullptr && sep2 != nullptr));
  });
  ASSERT_TRUE(r.body_returned()) << r.describe();
  EXPECT_EQ(r.reports, (Lines{"80 in small: yes, 150 in big: yes, separators kept: yes"}));
}

TEST(Heap2, AdjacentFreedBlocksAreNotMerged) {
  const auto r = run_heap_case([] {
    void* a = pvPortMalloc(64);
    void* b = pvPortMalloc(64);
    // Take the whole rest, so that only a and b can serve what follows.
    const size_t rest = xPortGetFreeHeapSize();
    void* filler = pvPortMalloc(rest - 16);
    report("rest taken: " + yes(filler != nullptr && xPortGetFreeHeapSize() == 0));
    vPortFree(a);
    vPortFree(b);
    report("free after frees " + std::to_string(xPortGetFreeHeapSize()));
    void* both = pvPortMalloc(120);  // would fit a merged block of a and b
    void* one = pvPortMalloc(64);
    report("120 bytes: " + yes(both != nullptr) + ", 64 bytes reuse a or b: " + yes(one == a || one == b));
  });
  ASSERT_TRUE(r.body_returned()) << r.describe();
  // Each 64-byte block carries a 16-byte header on this machine's 64-bit pointers.
  EXPECT_EQ(r.reports, (Lines{"rest taken: yes", "free after frees 160", "t=0 malloc-failed free=160",
                              "120 bytes: no, 64 bytes reuse a or b: yes"}));
}

TEST(Heap2, ExhaustionReturnsNullThroughTheHook) {
  const auto r = run_heap_case([] {
    report("initially free " + std::to_string(xPortGetFreeHeapSize()));
    report("whole heap: " + yes(pvPortMalloc(configTOTAL_HEAP_SIZE) != nullptr));
    report("zero bytes: " + yes(pvPortMalloc(0) != nullptr));
    size_t total = 0;
    int blocks = 0;
    while (pvPortMalloc(500) != nullptr) {
      total += 500;
      ++blocks;
    }
    report(std::to_string(blocks) + " blocks, " + std::to_string(total) + " bytes, left " +
           std::to_string(xPortGetFreeHeapSize()));
  });
  ASSERT_TRUE(r.body_returned()) << r.describe();
  // A block of 500 bytes takes 520 with its 16-byte header, rounded to 8: 19 fit, 360 left.
  EXPECT_EQ(r.reports,
            (Lines{"initially free 10240", "t=0 malloc-failed free=10240", "whole heap: no",
                   "t=0 malloc-failed free=10240", "zero bytes: no", "t=0 malloc-failed free=360",
                   "19 blocks, 9500 bytes, left 360"}));
}

TEST(Heap2, ABlockMustBeSmallerThanTheWholeHeap) {
  // A block is the request and its header (a pointer and a size: 16 bytes here, 8 on the
  // chip), rounded up to 8 bytes.
  constexpr size_t kHeader = sizeof(void*) + sizeof(size_t);
  static constexpr size_t kRequests[] = {
      configTOTAL_HEAP_SIZE - kHeader,      // the block is the whole heap
      configTOTAL_HEAP_SIZE - kHeader - 7,  // rounds up to the same block
      configTOTAL_HEAP_SIZE - kHeader - 8,  // one block of 8 less: the largest served
  };
  const auto r = run_heap_case([] {
    for (const size_t request : kRequests) {
      void* block = pvPortMalloc(request);
      report(std::to_string(request) + (block != nullptr ? " served" : " refused") + ", free " +
             std::to_string(xPortGetFreeHeapSize()));
      vPortFree(block);
    }
  });
  ASSERT_TRUE(r.body_returned()) << r.describe();
  // The block served takes the whole heap: the 8 bytes left could not be a block.
  EXPECT_EQ(r.reports, (Lines{"t=0 malloc-failed free=10240", "10224 refused, free 10240",
                              "t=0 malloc-failed free=10240", "10217 refused, free 10240", "10216 served, free 0"}));
}

TEST(Heap2, ATaskGivenItsOwnStackTakesOnlyItsControlBlockFromTheHeap) {
  const auto r = power_on(ends_at(5 * kMs).without_trace(), [] {
    alignas(8) static portSTACK_TYPE stack[100];
    static const xTaskParameters kOwnStack = {
        [](void*) {
          report("own-stack task runs");
          vTaskDelete(nullptr);
        },
        task_name("Own"), 100, nullptr, 2, stack, {{nullptr, 0, 0}}};
    size_t before = xPortGetFreeHeapSize();
    xTaskCreate([](void*) { park(); }, task_name("Heap"), 100, nullptr, 1, nullptr);
    report("heap stack: taken " + std::to_string(before - xPortGetFreeHeapSize()));
    before = xPortGetFreeHeapSize();
    xTaskCreateRestricted(&kOwnStack, nullptr);
    report("own stack: taken " + std::to_string(before - xPortGetFreeHeapSize()));
    xTaskCreate(
        [](void*) {
          // The own-stack task has deleted itself; the idle task frees it during the delay.
          const size_t deleted = xPortGetFreeHeapSize();
          vTaskDelay(2);
          report("freed " + std::to_string(xPortGetFreeHeapSize() - deleted));
          park();
        },
        task_name("Watch"), 200, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  ASSERT_EQ(r.reports.size(), 4u) << r.describe();
  const auto figure = [&](size_t i) { return std::stoul(r.reports[i].substr(r.reports[i].rfind(' ') + 1)); };
  EXPECT_EQ(r.reports[2], "own-stack task runs");
  // The 400-byte stack block (with its 16-byte header) is all the difference, and only
  // the control block goes back to the heap.
  EXPECT_EQ(figure(0) - figure(1), 400u + 16u) << r.describe();
  EXPECT_EQ(figure(3), figure(1)) << r.describe();
}

TEST(Heap2, CreatingTasksUntilTheHeapIsExhaustedCallsTheMallocFailedHook) {
  const auto r = power_on(ends_at(2 * kMs).without_trace(), [] {
    // The firmware's hook: report, then loop for ever.
    for (int i = 1; i <= 64; ++i) {
      const long status = xTaskCreate([](void*) { park(); }, task_name("T"), 100, nullptr, 1, nullptr);
      report_at("task %d status %ld free %zu", i, status, xPortGetFreeHeapSize());
    }
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  ASSERT_GE(r.reports.size(), 3u);
  // Every creation takes the same amount; the hook fires when less than that is left.
  std::vector<size_t> free_after;
  for (size_t i = 0; i + 1 < r.reports.size(); ++i) {
    const auto& line = r.reports[i];
    EXPECT_NE(line.find("status 1 "), std::string::npos) << line;
    free_after.push_back(std::stoul(line.substr(line.rfind(' ') + 1)));
  }
  const size_t per_task = configTOTAL_HEAP_SIZE - free_after[0];
  for (size_t i = 1; i < free_after.size(); ++i) EXPECT_EQ(free_after[i - 1] - free_after[i], per_task);
  EXPECT_GE(per_task, 100u * 4);
  const auto& last = r.reports.back();
  ASSERT_EQ(last.rfind("t=0 malloc-failed free=", 0), 0u) << last;
  EXPECT_LT(std::stoul(last.substr(last.find('=', 4) + 1)), per_task);
  EXPECT_EQ(free_after.size(), configTOTAL_HEAP_SIZE / per_task);
}

TEST(Heap2, TheFirmwaresObjectsFitTheHeapWithRoomToSpare) {
  const auto r = power_on(ends_at(2 * kMs).without_trace(), [] {
    // What the firmware allocates: the command queue, three mutexes, two tasks of 240
    // words and, at the start, the idle task.
    const bool queue = xQueueCreate(4, 4) != nullptr;
    int mutexes = 0;
    for (int i = 0; i < 3; ++i) mutexes += xSemaphoreCreateMutex() != nullptr;
    const long control = xTaskCreate([](void*) { for (;;) spin_ms(1); }, task_name("Control"), 240, nullptr, 1, nullptr);
    const long status = xTaskCreate(
        [](void*) {
          report_at("running, free %zu", xPortGetFreeHeapSize());
          park();
        },
        task_name("Status"), 240, nullptr, 2, nullptr);
    report_at("queue %d mutexes %d control %ld status %ld", queue, mutexes, control, status);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  ASSERT_EQ(r.reports.size(), 2u) << r.describe();
  EXPECT_EQ(r.reports[0], "t=0 queue 1 mutexes 3 control 1 status 1");
  const size_t free_running = std::stoul(r.reports[1].substr(r.reports[1].rfind(' ') + 1));
  // Stacks alone take 2 * 960 + 400 bytes; control blocks and queues the rest.
  EXPECT_LT(free_running, configTOTAL_HEAP_SIZE - 2u * 960 - 400);
  EXPECT_GT(free_running, configTOTAL_HEAP_SIZE / 2);
}

TEST(Heap2, QueueTooBigForTheHeapIsNullAndCallsTheHook) {
  const auto r = run_heap_case([] {
    const xQueueHandle q = xQueueCreate(1000, 20);
    report("queue " + std::string(q == nullptr ? "NULL" : "created"));
  });
  ASSERT_TRUE(r.body_returned()) << r.describe();
  ASSERT_EQ(r.reports.size(), 2u);
  EXPECT_EQ(r.reports[0].rfind("t=0 malloc-failed", 0), 0u);
  EXPECT_EQ(r.reports[1], "queue NULL");
}

}  // namespace
}  // namespace kernel_test

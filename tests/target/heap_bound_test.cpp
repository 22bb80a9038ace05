// heap_2's bound on a Cortex-M3: a block (the request, its 8-byte header, rounded up to
// 8 bytes) must be smaller than the whole heap. The largest request a fresh heap serves
// is therefore configTOTAL_HEAP_SIZE - 16; one of configTOTAL_HEAP_SIZE - 8, whose block
// is exactly the heap, is refused through the malloc-failed hook.
#include <cstddef>

#include "FreeRTOS.h"
#include "qemu_test.h"
#include "task.h"

namespace {

volatile int g_failed_allocations = 0;

struct BoundCase {
  std::size_t request;
  bool served;
};

}  // namespace

extern "C" void vApplicationMallocFailedHook(void) { g_failed_allocations = g_failed_allocations + 1; }

int main() {
  constexpr std::size_t kHeap = configTOTAL_HEAP_SIZE;
  const BoundCase cases[] = {
      {kHeap, false},       // more than the heap
      {kHeap - 1, false},   // its block rounds up past the heap
      {kHeap - 8, false},   // its block is the whole heap
      {kHeap - 15, false},  // rounds up to the same block
      {kHeap - 16, true},   // one block of 8 less
  };
  int expected_failures = 0;
  for (const BoundCase& c : cases) {
    void* block = pvPortMalloc(c.request);
    TestPrintNumber(block != nullptr ? "served" : "refused", static_cast<std::uint32_t>(c.request));
    TEST_CHECK((block != nullptr) == c.served);
    if (!c.served) expected_failures = expected_failures + 1;
    TEST_CHECK(g_failed_allocations == expected_failures);
    if (block != nullptr) {
      TEST_CHECK(xPortGetFreeHeapSize() == 0);
      vPortFree(block);
    }
    TEST_CHECK(xPortGetFreeHeapSize() == kHeap);
  }
  TestPass();
}

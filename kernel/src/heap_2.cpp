// The kernel heap, scheme 2: one static array of configTOTAL_HEAP_SIZE bytes, free blocks
// kept in a list sorted by size and taken best fit, a block split when the rest is worth
// keeping, freed blocks never merged. Every block starts 8-byte aligned.
#include "FreeRTOS.h"
#include "task.h"

extern "C" void vApplicationMallocFailedHook(void);

namespace {

struct BlockLink {
  BlockLink* pxNextFreeBlock;
  size_t xBlockSize;  // including this header
};

constexpr size_t prvAlignUp(size_t x) { return (x + portBYTE_ALIGNMENT_MASK) & ~size_t{portBYTE_ALIGNMENT_MASK}; }

constexpr size_t kHeapStructSize = prvAlignUp(sizeof(BlockLink));
// A split leaves a free block only if it can hold a header and a little more.
constexpr size_t kMinimumBlockSize = kHeapStructSize * 2;

alignas(portBYTE_ALIGNMENT) unsigned char ucHeap[configTOTAL_HEAP_SIZE];
static_assert(configTOTAL_HEAP_SIZE % portBYTE_ALIGNMENT == 0, "the heap holds whole aligned blocks");

// xStart heads the size-ordered free list; xEnd (size configTOTAL_HEAP_SIZE) ends it.
BlockLink xStart;
BlockLink xEnd;
bool heapInitialised = false;
size_t xFreeBytesRemaining = configTOTAL_HEAP_SIZE;

void prvInsertBlockIntoFreeList(BlockLink* pxBlockToInsert) {
  BlockLink* pxIterator = &xStart;
  while (pxIterator->pxNextFreeBlock->xBlockSize < pxBlockToInsert->xBlockSize) pxIterator = pxIterator->pxNextFreeBlock;
  pxBlockToInsert->pxNextFreeBlock = pxIterator->pxNextFreeBlock;
  pxIterator->pxNextFreeBlock = pxBlockToInsert;
}

void prvHeapInit() {
  xStart.pxNextFreeBlock = reinterpret_cast<BlockLink*>(ucHeap);
  xStart.xBlockSize = 0;
  xEnd.xBlockSize = configTOTAL_HEAP_SIZE;
  xEnd.pxNextFreeBlock = nullptr;
  auto* pxFirstFreeBlock = reinterpret_cast<BlockLink*>(ucHeap);
  pxFirstFreeBlock->xBlockSize = configTOTAL_HEAP_SIZE;
  pxFirstFreeBlock->pxNextFreeBlock = &xEnd;
  xFreeBytesRemaining = configTOTAL_HEAP_SIZE;
  heapInitialised = true;
}

}  // namespace

void* pvPortMalloc(size_t xWantedSize) {
  void* pvReturn = nullptr;
  vTaskSuspendAll();
  if (!heapInitialised) prvHeapInit();
  // A request of 0 bytes fails, and so does one whose block (header included, aligned)
  // is not smaller than the whole heap: a block of exactly the heap's size is refused.
  if (xWantedSize > 0 && xWantedSize < configTOTAL_HEAP_SIZE) {
    xWantedSize = prvAlignUp(xWantedSize + kHeapStructSize);
    if (xWantedSize < configTOTAL_HEAP_SIZE) {
      BlockLink* pxPreviousBlock = &xStart;
      BlockLink* pxBlock = xStart.pxNextFreeBlock;
      // Sorted by size: the first block big enough is the best fit.
      while (pxBlock->xBlockSize < xWantedSize && pxBlock->pxNextFreeBlock != nullptr) {
        pxPreviousBlock = pxBlock;
        pxBlock = pxBlock->pxNextFreeBlock;
      }
      if (pxBlock != &xEnd) {
        pvReturn = reinterpret_cast<unsigned char*>(pxBlock) + kHeapStructSize;
        pxPreviousBlock->pxNextFreeBlock = pxBlock->pxNextFreeBlock;
        if (pxBlock->xBlockSize - xWantedSize > kMinimumBlockSize) {
          auto* pxNewBlockLink = reinterpret_cast<BlockLink*>(reinterpret_cast<unsigned char*>(pxBlock) + xWantedSize);
          pxNewBlockLink->xBlockSize = pxBlock->xBlockSize - xWantedSize;
          pxBlock->xBlockSize = xWantedSize;
          prvInsertBlockIntoFreeList(pxNewBlockLink);
        }
        xFreeBytesRemaining -= pxBlock->xBlockSize;
      }
    }
  }
  (void)xTaskResumeAll();
#if configUSE_MALLOC_FAILED_HOOK == 1
  if (pvReturn == nullptr) vApplicationMallocFailedHook();
#endif
  return pvReturn;
}

void vPortFree(void* pv) {
  if (pv == nullptr) return;
  auto* pxLink = reinterpret_cast<BlockLink*>(static_cast<unsigned char*>(pv) - kHeapStructSize);
  vTaskSuspendAll();
  prvInsertBlockIntoFreeList(pxLink);
  xFreeBytesRemaining += pxLink->xBlockSize;
  (void)xTaskResumeAll();
}

size_t xPortGetFreeHeapSize(void) { return xFreeBytesRemaining; }

void vPortInitialiseBlocks(void) {
  // The heap sets itself up on the first allocation; nothing to do.
}

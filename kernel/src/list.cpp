// The kernel's list: insertion sorted or round robin, removal in constant time.
#include "FreeRTOS.h"
#include "list.h"

namespace {

void prvLinkAfter(xListItem* pxPosition, xListItem* pxNewListItem) {
  pxNewListItem->pxPrevious = pxPosition;
  pxNewListItem->pxNext = pxPosition->pxNext;
  pxPosition->pxNext->pxPrevious = pxNewListItem;
  pxPosition->pxNext = pxNewListItem;
}

void prvAdopt(xList* pxList, xListItem* pxNewListItem) {
  pxNewListItem->pvContainer = pxList;
  pxList->uxNumberOfItems = pxList->uxNumberOfItems + 1;
}

}  // namespace

void vListInitialise(xList* pxList) {
  pxList->xListEnd.xItemValue = portMAX_DELAY;
  pxList->xListEnd.pxNext = &pxList->xListEnd;
  pxList->xListEnd.pxPrevious = &pxList->xListEnd;
  pxList->xListEnd.pvOwner = nullptr;
  pxList->xListEnd.pvContainer = nullptr;
  pxList->pxIndex = &pxList->xListEnd;
  pxList->uxNumberOfItems = 0;
}

void vListInitialiseItem(xListItem* pxItem) { pxItem->pvContainer = nullptr; }

void vListInsertEnd(xList* pxList, xListItem* pxNewListItem) {
  // The index is the item selected last. The new one goes right after it and becomes the
  // index, so the next selections take the items after it first and the new one last.
  prvLinkAfter(pxList->pxIndex, pxNewListItem);
  pxList->pxIndex = pxNewListItem;
  prvAdopt(pxList, pxNewListItem);
}

void vListInsert(xList* pxList, xListItem* pxNewListItem) {
  const portTickType xValue = pxNewListItem->xItemValue;
  // The end marker holds portMAX_DELAY: an item of that value goes last, before it.
  xListItem* pxPosition = pxList->xListEnd.pxPrevious;
  if (xValue != portMAX_DELAY) {
    pxPosition = &pxList->xListEnd;
    while (pxPosition->pxNext->xItemValue <= xValue) pxPosition = pxPosition->pxNext;
  }
  prvLinkAfter(pxPosition, pxNewListItem);
  prvAdopt(pxList, pxNewListItem);
}

void vListRemove(xListItem* pxItemToRemove) {
  auto* const pxList = static_cast<xList*>(pxItemToRemove->pvContainer);
  pxItemToRemove->pxNext->pxPrevious = pxItemToRemove->pxPrevious;
  pxItemToRemove->pxPrevious->pxNext = pxItemToRemove->pxNext;
  // Keep the round robin where it was: the index moves back to the item before.
  if (pxList->pxIndex == pxItemToRemove) pxList->pxIndex = pxItemToRemove->pxPrevious;
  pxItemToRemove->pvContainer = nullptr;
  pxList->uxNumberOfItems = pxList->uxNumberOfItems - 1;
}

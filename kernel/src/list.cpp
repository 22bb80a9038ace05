// The kernel's list: insertion sorted or round robin, removal in constant time.
#include "list.h"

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

static void prvLinkBefore(xListItem* pxPosition, xListItem* pxNewListItem) {
  pxNewListItem->pxNext = pxPosition;
  pxNewListItem->pxPrevious = pxPosition->pxPrevious;
  pxPosition->pxPrevious->pxNext = pxNewListItem;
  pxPosition->pxPrevious = pxNewListItem;
}

void vListInsertEnd(xList* pxList, xListItem* pxNewListItem) {
  // The index is the item selected last; placing the new one just before it makes the
  // new one the last to be selected among the others.
  prvLinkBefore(pxList->pxIndex, pxNewListItem);
  pxNewListItem->pvContainer = pxList;
  pxList->uxNumberOfItems = pxList->uxNumberOfItems + 1;
}

void vListInsert(xList* pxList, xListItem* pxNewListItem) {
  const portTickType xValue = pxNewListItem->xItemValue;
  xListItem* pxPosition = &pxList->xListEnd;
  // The end marker holds portMAX_DELAY: an item of that value goes last, before it.
  if (xValue != portMAX_DELAY) {
    pxPosition = pxList->xListEnd.pxNext;
    while (pxPosition->xItemValue <= xValue) pxPosition = pxPosition->pxNext;
  }
  prvLinkBefore(pxPosition, pxNewListItem);
  pxNewListItem->pvContainer = pxList;
  pxList->uxNumberOfItems = pxList->uxNumberOfItems + 1;
}

void vListRemove(xListItem* pxItemToRemove) {
  xList* const pxList = pxItemToRemove->pvContainer;
  pxItemToRemove->pxNext->pxPrevious = pxItemToRemove->pxPrevious;
  pxItemToRemove->pxPrevious->pxNext = pxItemToRemove->pxNext;
  // Keep the round robin where it was: the index moves back to the item before.
  if (pxList->pxIndex == pxItemToRemove) pxList->pxIndex = pxItemToRemove->pxPrevious;
  pxItemToRemove->pvContainer = nullptr;
  pxList->uxNumberOfItems = pxList->uxNumberOfItems - 1;
}

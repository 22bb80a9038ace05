// The kernel's one container: a circular doubly linked list with an end marker, either
// sorted by item value (delayed tasks by wake time, waiting tasks by priority) or walked
// round robin through its index (the ready tasks of one priority). Kernel-internal.
#ifndef LIST_H
#define LIST_H

#include "FreeRTOS.h"

struct xLIST;

struct xLIST_ITEM {
  portTickType xItemValue;      // sort key
  xLIST_ITEM* pxNext;
  xLIST_ITEM* pxPrevious;
  void* pvOwner;                // the task control block the item belongs to
  xLIST* pvContainer;           // the list the item is in, NULL when in none
};
typedef xLIST_ITEM xListItem;

struct xLIST {
  unsigned portBASE_TYPE uxNumberOfItems;
  xListItem* pxIndex;           // the item last returned by listGET_OWNER_OF_NEXT_ENTRY
  xListItem xListEnd;           // end marker, value portMAX_DELAY
};
typedef xLIST xList;

void vListInitialise(xList* pxList);
void vListInitialiseItem(xListItem* pxItem);
// Inserts the item where the round robin reaches it last.
void vListInsertEnd(xList* pxList, xListItem* pxNewListItem);
// Inserts the item in ascending order of value, after the items of equal value.
void vListInsert(xList* pxList, xListItem* pxNewListItem);
void vListRemove(xListItem* pxItemToRemove);

inline bool listLIST_IS_EMPTY(const xList* pxList) { return pxList->uxNumberOfItems == 0; }
inline unsigned portBASE_TYPE listCURRENT_LIST_LENGTH(const xList* pxList) { return pxList->uxNumberOfItems; }
inline void listSET_LIST_ITEM_OWNER(xListItem* pxItem, void* pvOwner) { pxItem->pvOwner = pvOwner; }
inline void listSET_LIST_ITEM_VALUE(xListItem* pxItem, portTickType xValue) { pxItem->xItemValue = xValue; }
inline portTickType listGET_LIST_ITEM_VALUE(const xListItem* pxItem) { return pxItem->xItemValue; }
inline bool listIS_CONTAINED_WITHIN(const xList* pxList, const xListItem* pxItem) {
  return pxItem->pvContainer == pxList;
}
// The owner of the first item (NULL for an empty list, whose first item is the end marker).
inline void* listGET_OWNER_OF_HEAD_ENTRY(const xList* pxList) { return pxList->xListEnd.pxNext->pvOwner; }
inline portTickType listGET_ITEM_VALUE_OF_HEAD_ENTRY(const xList* pxList) {
  return pxList->xListEnd.pxNext->xItemValue;
}
// Advances the index past the end marker to the next item and returns its owner.
inline void* listGET_OWNER_OF_NEXT_ENTRY(xList* pxList) {
  pxList->pxIndex = pxList->pxIndex->pxNext;
  if (pxList->pxIndex == &pxList->xListEnd) pxList->pxIndex = pxList->pxIndex->pxNext;
  return pxList->pxIndex->pvOwner;
}

#endif

// The kernel's one container: a circular doubly linked list with an end marker, either
// sorted by item value (delayed tasks by wake time, waiting tasks by priority) or walked
// round robin through its index (the ready tasks of one priority). Kernel-internal.
#ifndef LIST_H
#define LIST_H

#ifdef __cplusplus
extern "C" {
#endif

struct xLIST_ITEM {
  portTickType xItemValue;         // sort key
  struct xLIST_ITEM *pxNext;
  struct xLIST_ITEM *pxPrevious;
  void *pvOwner;                   // the task control block the item belongs to
  void *pvContainer;               // the list the item is in, NULL when in none
};
typedef struct xLIST_ITEM xListItem;

typedef struct xLIST {
  unsigned portBASE_TYPE uxNumberOfItems;
  xListItem *pxIndex;              // the item last returned by listGET_OWNER_OF_NEXT_ENTRY
  xListItem xListEnd;              // end marker, value portMAX_DELAY, no owner
} xList;

#define listSET_LIST_ITEM_OWNER(pxListItem, pxOwner) ((pxListItem)->pvOwner = (void *)(pxOwner))
#define listSET_LIST_ITEM_VALUE(pxListItem, xValue) ((pxListItem)->xItemValue = (xValue))
#define listGET_LIST_ITEM_VALUE(pxListItem) ((pxListItem)->xItemValue)
#define listLIST_IS_EMPTY(pxList) ((pxList)->uxNumberOfItems == (unsigned portBASE_TYPE)0)
#define listCURRENT_LIST_LENGTH(pxList) ((pxList)->uxNumberOfItems)
// The owner of the first item (NULL for an empty list, whose first item is the end marker).
#define listGET_OWNER_OF_HEAD_ENTRY(pxList) ((pxList)->xListEnd.pxNext->pvOwner)
#define listIS_CONTAINED_WITHIN(pxList, pxListItem) ((pxListItem)->pvContainer == (void *)(pxList))
// Advances the index to the next item, past the end marker, and sets pxTCB to its owner:
// successive calls visit every item in turn.
#define listGET_OWNER_OF_NEXT_ENTRY(pxTCB, pxList)                               \
  do {                                                                           \
    xList *const pxConstList = (pxList);                                         \
    pxConstList->pxIndex = pxConstList->pxIndex->pxNext;                         \
    if (pxConstList->pxIndex == &pxConstList->xListEnd) {                        \
      pxConstList->pxIndex = pxConstList->pxIndex->pxNext;                       \
    }                                                                            \
    (pxTCB) = pxConstList->pxIndex->pvOwner;                                     \
  } while (0)

void vListInitialise(xList *pxList);
void vListInitialiseItem(xListItem *pxItem);
// Inserts the item in ascending order of value, after the items of equal value.
void vListInsert(xList *pxList, xListItem *pxNewListItem);
// Inserts the item where successive listGET_OWNER_OF_NEXT_ENTRY calls reach it last of
// all: right after the index, which then moves to it. A task made ready at the priority
// of the running task therefore waits for the others of that priority, the running one
// included, before it is selected.
void vListInsertEnd(xList *pxList, xListItem *pxNewListItem);
void vListRemove(xListItem *pxItemToRemove);

#ifdef __cplusplus
}
#endif

#endif

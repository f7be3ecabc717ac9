// Intrusive list helpers; see dlist.h. The caller holds the list's lock.
#include "dlist.h"

void double_link(DListNode **list, DListNode *node) {
    node->next = *list;
    if (node->next) node->next->pprev = &node->next;
    node->pprev = list;
    *list = node;
    node->linked = 1;
}

void delink(DListNode **list, DListNode *node) {
    (void)list;  // the node knows its place; the list names what the caller locked
    if (!node->linked) return;
    *node->pprev = node->next;
    if (node->next) node->next->pprev = node->pprev;
    node->next = nullptr;
    node->pprev = nullptr;
    node->linked = 0;
}

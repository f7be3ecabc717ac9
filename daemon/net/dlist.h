/* Intrusive doubly linked lists shared by the connection layer and the
 * daemon: a node sits inside its owner and points back to it. The lists
 * have no lock of their own; each list's owner names the lock that guards it. */
#ifndef AW_NET_DLIST_H
#define AW_NET_DLIST_H

#include <cstdint>

struct DListNode {
    DListNode *next;
    DListNode **pprev; /* the previous node's next field, or the list head */
    uint8_t linked;
    void *owner;
};

/* Pushes node at the head of list and marks it linked. */
void double_link(DListNode **list, DListNode *node);

/* Takes node out of list when it is linked; clears its links. */
void delink(DListNode **list, DListNode *node);

#endif

// Outstanding non-blocking requests of one thread connection: 100 hash
// lists keyed by request id, new records at the tail. The caller holds the
// connection's mutex.
#include <cstdlib>

#include "thread_conn.h"

PendingRequest *pending_find(ThreadConn *c, uint32_t id) {
    for (PendingRequest *p = c->pending_head[id % kPendingBuckets]; p; p = p->next)
        if (p->id == id) return p;
    return nullptr;
}

void pending_append(ThreadConn *c, PendingRequest *p) {
    uint32_t b = p->id % kPendingBuckets;
    p->next = nullptr;
    p->prev = c->pending_tail[b];
    if (p->prev)
        p->prev->next = p;
    else
        c->pending_head[b] = p;
    c->pending_tail[b] = p;
}

void pending_remove(ThreadConn *c, PendingRequest *p) {
    uint32_t b = p->id % kPendingBuckets;
    if (p->prev)
        p->prev->next = p->next;
    else
        c->pending_head[b] = p->next;
    if (p->next)
        p->next->prev = p->prev;
    else
        c->pending_tail[b] = p->prev;
    p->next = p->prev = nullptr;
}

void pending_free_all(ThreadConn *c) {
    for (uint32_t b = 0; b < kPendingBuckets; ++b) {
        PendingRequest *p = c->pending_head[b];
        while (p) {
            PendingRequest *next = p->next;
            std::free(p);
            p = next;
        }
        c->pending_head[b] = c->pending_tail[b] = nullptr;
    }
}

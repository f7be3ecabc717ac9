// Outstanding non-blocking requests of one thread connection: 100 hash
// lists keyed by request id, new records at the tail, and the ids they
// hold. The caller holds the connection's mutex.
#include <cstdlib>
#include <cstring>

#include "thread_conn.h"

namespace {

// The aux of a record whose thread ended; no caller's aux has this address.
const char kAbandoned = 0;

}  // namespace

PendingRequest *pending_find(ThreadConn *c, uint32_t id) {
    for (PendingRequest *p = c->pending_head[id % kPendingBuckets]; p; p = p->next)
        if (p->id == id) return p;
    return nullptr;
}

PendingRequest *pending_find_live(ThreadConn *c, uint32_t id) {
    PendingRequest *p = pending_find(c, id);
    return p && !pending_abandoned(p) ? p : nullptr;
}

bool pending_abandoned(const PendingRequest *p) {
    return p->aux == &kAbandoned;
}

void skip_held_nonblocking_ids(ThreadConn *c) {
    while (pending_find(c, c->nonblocking_id)) next_nonblocking_id(c);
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

void pending_abandon_all(ThreadConn *c) {
    for (uint32_t b = 0; b < kPendingBuckets; ++b) {
        PendingRequest *p = c->pending_head[b];
        while (p) {
            PendingRequest *next = p->next;
            if (p->status != ZYM2_ERR_REQUEST_PENDING) {
                pending_remove(c, p);
                std::free(p);
            } else {
                // Its buffers and callback belonged to the thread that ended.
                std::memset(p->out_ptr, 0, sizeof p->out_ptr);
                std::memset(p->out_size, 0, sizeof p->out_size);
                p->n_out = 0;
                p->callback = nullptr;
                p->aux = const_cast<char *>(&kAbandoned);
            }
            p = next;
        }
    }
}

// Pools of the load balancer: two lists (A, and B for same-zone elements)
// with a round-robin cursor, under the pool's mutex. Elements that name an
// HSM node are also registered in the node table (wrr.cpp) under wrr_lock.
#include <pthread.h>

#include "loadbalancer.h"
#include "log.h"
#include "net_internal.h"

namespace {

// A null node gives a null element, so stepping past the last node yields an empty cursor that
// callers can test.
LbElem *elem_of(DListNode *node) {
    return node ? static_cast<LbElem *>(node->owner) : nullptr;
}

/* Where the cursor goes at the end of a list. */
LbElem *wrap_cursor(LbPool *pool, bool from_b, bool prefer_same_zone) {
    bool to_b;
    // With the preference, B is chosen whenever it has elements. Without it the lists alternate,
    // and a list is re-entered only if the other is empty. When both are empty the cursor becomes
    // null.
    if (prefer_same_zone)
        to_b = pool->head_b != nullptr;
    else if (from_b)
        to_b = pool->head_a == nullptr;
    else
        to_b = pool->head_b != nullptr;
    pool->in_b = to_b ? 1 : 0;
    pool->cursor = elem_of(to_b ? pool->head_b : pool->head_a);
    return pool->cursor;
}

// Keeps the cursor off an element about to be freed. The successor has to be read before the
// unlinking, and in_b stays valid because a successor is in the same list.
void move_cursor_on(LbPool *pool, LbElem *removed, DListNode *successor, bool was_b,
                    bool prefer_same_zone) {
    if (pool->cursor != removed) return;
    pool->cursor = elem_of(successor);
    if (!pool->cursor) wrap_cursor(pool, was_b, prefer_same_zone);
}

LbElem *find_in(DListNode *head, const void *resource) {
    for (DListNode *n = head; n; n = n->next)
        if (elem_of(n)->resource == resource) return elem_of(n);
    return nullptr;
}

}  // namespace

// Sets up the mutex alone: lists, counts and cursor must already be cleared, as reset_layer_state
// does by assigning LbPool{}.
void initlb(LbPool *pool) {
    pthread_mutex_init(&pool->mutex, nullptr);
}

LbElem *lb_addResource(int node, int worker, LbPool *pool, void *resource, bool same_zone,
                       bool reg) {
    return lb_addResource_if(node, worker, pool, resource, same_zone, reg, nullptr);
}

LbElem *lb_addResource_if(int node, int worker, LbPool *pool, void *resource, bool same_zone,
                          bool reg, bool (*admit)(void *resource, LbPool *pool)) {
    if (!pool) net_assert_fail(20, "pool == NULL");
    auto *elem = static_cast<LbElem *>(M_allocz(sizeof(LbElem)));
    if (!elem) net_assert_fail(21, "lbrsrc == NULL");
    elem->resource = resource;
    elem->pool = pool;
    // elem_of reads this back-pointer, so it is set before the node can be reached through a list.
    elem->link.owner = elem;
    pthread_mutex_lock(&pool->mutex);
    // The check runs under the pool mutex, so the pool cannot change between the answer and the
    // insertion. The callback must not lock this pool again, as the mutex is not recursive.
    if (admit && !admit(resource, pool)) {
        pthread_mutex_unlock(&pool->mutex);
        M_free(elem, sizeof(LbElem));
        return nullptr;
    }
    if (same_zone) {
        double_link(&pool->head_b, &elem->link);
        pool->count_b++;
        // A new B element is always the next one handed out, whereas a new A element takes the
        // cursor only while B is empty.
        pool->cursor = elem;
        pool->in_b = 1;
    } else {
        double_link(&pool->head_a, &elem->link);
        pool->count_a++;
        if (!pool->head_b) {
            pool->cursor = elem;
            pool->in_b = 0;
        }
    }
    if (reg) wrr_register_conn(node, worker, elem, same_zone);
    pthread_mutex_unlock(&pool->mutex);
    return elem;
}

// Searches A before B and removes one element per call; a resource found in neither list changes
// nothing.
void lb_remResource(int worker, LbPool *pool, void *resource, bool prefer_same_zone, bool reg) {
    if (!pool) return;
    pthread_mutex_lock(&pool->mutex);
    bool in_b = false;
    LbElem *elem = find_in(pool->head_a, resource);
    if (!elem) {
        elem = find_in(pool->head_b, resource);
        in_b = elem != nullptr;
    }
    if (!elem) {
        pthread_mutex_unlock(&pool->mutex);
        return;
    }
    DListNode *successor = elem->link.next;
    if (in_b) {
        delink(&pool->head_b, &elem->link);
        pool->count_b--;
    } else {
        delink(&pool->head_a, &elem->link);
        pool->count_a--;
    }
    // B elements go through this call even when reg is false, A elements only on request. It needs
    // the element intact, so it precedes the free.
    if (in_b || reg) wrr_reloadbalance_rem(worker, elem);
    move_cursor_on(pool, elem, successor, in_b, prefer_same_zone);
    pthread_mutex_unlock(&pool->mutex);
    M_free(elem, sizeof(LbElem));
}

// Counts through list A only, from its head; a negative index or one past the end gives null.
LbElem *get_resource_from_index(LbPool *pool, int index) {
    if (!pool || index < 0) return nullptr;
    pthread_mutex_lock(&pool->mutex);
    DListNode *n = pool->head_a;
    for (int i = 0; n && i < index; ++i) n = n->next;
    pthread_mutex_unlock(&pool->mutex);
    return elem_of(n);
}

// Hands out the cursor's element, then advances; the caller holds the pool mutex. With A = a2, a1
// and B = b1, starting at b1 without the preference, calls return b1, a2, a1, b1; with it, b1 each
// time.
LbElem *rr_loadbalance(LbPool *pool) {
    LbElem *elem = pool->cursor;
    if (!elem) return nullptr;
    if (elem->link.next)
        pool->cursor = elem_of(elem->link.next);
    else
        wrap_cursor(pool, pool->in_b != 0, lb_config().prefer_same_zone != 0);
    return elem;
}

// Only LB_CLASS_POOL_RR uses this pool's cursor; other classes are passed to wrr_get_server. The
// unsigned cast keeps the worker slot within 0 to 31: -1 becomes 31, where a signed remainder
// would stay -1.
LbElem *lb_getResource(LbPool *pool, int worker, int cls) {
    if (!pool) return nullptr;
    pthread_mutex_lock(&pool->mutex);
    LbElem *elem =
        cls == LB_CLASS_POOL_RR
            ? rr_loadbalance(pool)
            : wrr_get_server(static_cast<int>(static_cast<unsigned>(worker) % 32), cls, 1, 0);
    pthread_mutex_unlock(&pool->mutex);
    return elem;
}

LbElem *lb_wrr_get_leastload_server(LbPool *pool, int worker, int cls, int mode,
                                    uint32_t node_mask) {
    if (!pool) return nullptr;
    pthread_mutex_lock(&pool->mutex);
    LbElem *elem =
        wrr_get_server(static_cast<int>(static_cast<unsigned>(worker) % 32), cls, mode, node_mask);
    pthread_mutex_unlock(&pool->mutex);
    return elem;
}

LbElem *rr_get_server(LbPool *pool, int worker, uint32_t node_mask, int cls, int node_type) {
    if (!pool) return nullptr;
    pthread_mutex_lock(&pool->mutex);
    LbElem *elem = wrr_masked_rr_locked(static_cast<int>(static_cast<unsigned>(worker) % 32),
                                        node_mask, cls, node_type);
    pthread_mutex_unlock(&pool->mutex);
    return elem;
}

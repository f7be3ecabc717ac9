// The delete lists shared by session keys and contexts (see delete_lists.h).
// A list's lock is held for a whole round or purge; the server check of a
// queued tree takes clust_srv_lock and the server's mutex inside it.
#include "delete_lists.h"

#include <cstdlib>

#include "clock.h"
#include "log.h"
#include "server_ctx.h"

// The head links to itself, so append and unlink find a neighbour on both sides even in an empty
// list. Walks stop at the head, so its NULL root is not offered to a sender.
DeleteList sess_key_trees_to_del = {
    {&sess_key_trees_to_del.head, &sess_key_trees_to_del.head, nullptr}, PTHREAD_MUTEX_INITIALIZER};
DeleteList ctx_id_trees_to_del = {{&ctx_id_trees_to_del.head, &ctx_id_trees_to_del.head, nullptr},
                                  PTHREAD_MUTEX_INITIALIZER};
std::atomic<int32_t> max_kdel_cnt[RSRC_MAX_NODES];
std::atomic<int32_t> max_ctx_del_cnt[RSRC_MAX_NODES];

namespace {

constexpr int64_t kRoundGapNs = 50000000; /* 50 ms */

// The answer is a snapshot: the state may change as soon as the server's mutex is released.
bool takes_deletes(uint32_t nodeid) {
    ServerCtx *s = get_server_by_nodeid(nodeid);
    if (!s) return false;
    pthread_mutex_lock(&s->mutex);
    uint32_t st = s->state;
    pthread_mutex_unlock(&s->mutex);
    return st == SRV_LOGGED_IN || st == SRV_IDLE_LOGGED_IN || st == SRV_HANG;
}

// Frees the entry, not its tree, so root must be NULL by now or the tree would be lost.
void unlink_entry(DeleteTreeNode *e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    free(e);
}

struct NodeMark {
    uint32_t nodeid;
    int marked;
};

// Zeroing keys breaks the tree's order until delete_removed_nodes has taken the marked elements
// out. The cast relies on node being the first member of RsrcNode.
void mark_node(AvlNode *n, void *arg) {
    auto *m = static_cast<NodeMark *>(arg);
    if (reinterpret_cast<RsrcNode *>(n)->nodeid == m->nodeid) {
        n->key = 0;
        m->marked++;
    }
}

}  // namespace

int delete_list_append(DeleteList *list, AvlNode *tree, int64_t nodeid) {
    if (!tree) return 0;
    auto *e = static_cast<DeleteTreeNode *>(calloc(1, sizeof(DeleteTreeNode)));
    if (!e) {
        LOG_ERR("failed to allocate memory");
        return -1;
    }
    e->root = tree;
    pthread_mutex_lock(&list->lock);
    // The check and the linking below share one hold of the lock, so no purge can run between
    // them.
    if (nodeid != -1 &&
        (nodeid < 0 || nodeid >= RSRC_MAX_NODES || !takes_deletes(static_cast<uint32_t>(nodeid)))) {
        pthread_mutex_unlock(&list->lock);
        free(e);
        return -2;
    }
    e->next = &list->head;
    e->prev = list->head.prev;
    list->head.prev->next = e;
    list->head.prev = e;
    pthread_mutex_unlock(&list->lock);
    return 0;
}

AvlNode *purge_node_from_tree(AvlNode *root, uint32_t nodeid) {
    NodeMark m{nodeid, 0};
    traverse_tree(root, mark_node, &m);
    if (m.marked == 0) return root;
    root = delete_removed_nodes(root, root);
    return convert_to_avl_tree(root);
}

void delete_list_purge(DeleteList *list, int64_t nodeid) {
    pthread_mutex_lock(&list->lock);
    for (DeleteTreeNode *e = list->head.next, *next; e != &list->head; e = next) {
        next = e->next;
        if (nodeid == -1) {
            free_tree(e->root);
            e->root = nullptr;
        } else {
            e->root = purge_node_from_tree(e->root, static_cast<uint32_t>(nodeid));
        }
        if (!e->root) unlink_entry(e);
    }
    pthread_mutex_unlock(&list->lock);
}

void delete_list_round(DeleteList *list, int budget, void (*send)(AvlNode *, int *)) {
    pthread_mutex_lock(&list->lock);
    for (DeleteTreeNode *e = list->head.next, *next; e != &list->head && budget > 0; e = next) {
        next = e->next;
        int before = budget;
        send(e->root, &budget);
        // The budget doubles as the sign of progress: a drop from 20 to 15 means sent elements
        // must be swept out, while an unchanged 20 leaves the tree for a later round.
        if (budget == before) continue;
        e->root = delete_removed_nodes(e->root, e->root);
        if (!e->root) unlink_entry(e);
    }
    pthread_mutex_unlock(&list->lock);
}

AvlNode *one_node_tree(RsrcNode *n) {
    n->node.left = n->node.right = nullptr;
    n->node.height = 1;
    return &n->node;
}

void counter_release(std::atomic<int32_t> &counter) {
    int32_t v = counter.load();
    // A failed exchange reloads v, so the test against 0 is repeated on the fresh value and
    // concurrent releases cannot take the counter below 0.
    while (v > 0 && !counter.compare_exchange_weak(v, v - 1)) {
    }
}

bool delete_round_due(const timespec *last, const char *fn) {
    timespec now;
    if (aw_clock_monotonic(&now) != 0) {
        LOG_ERR_AS(fn, "Failed to get time");
        return false;
    }
    // The nanosecond difference may be negative: from 10.98 s to 11.02 s gives 1000000000 -
    // 960000000 = 40000000, which is under the gap, so no round yet.
    int64_t ns = (static_cast<int64_t>(now.tv_sec) - last->tv_sec) * 1000000000 +
                 (now.tv_nsec - last->tv_nsec);
    return ns > kRoundGapNs;
}

void delete_round_done(timespec *last, const char *fn) {
    timespec now;
    if (aw_clock_monotonic(&now) != 0) {
        LOG_ERR_AS(fn, "Failed to get time");
        return;
    }
    *last = now;
}

/* What the session-key and context bookkeeping share: the element header of
 * their trees (a tree node and the id of the HSM node holding the object),
 * the delete lists of trees waiting for the daemon's own deletes, and the
 * per-node in-flight counters. A delete list's lock guards its trees; it is
 * taken before a ServerCtx mutex and never under a slot mutex. */
#ifndef AW_RSRC_DELETE_LISTS_H
#define AW_RSRC_DELETE_LISTS_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "avl_tree.h"

enum { RSRC_MAX_NODES = 32, RSRC_DELETE_BUDGET = 20 };

struct RsrcNode {
    AvlNode node; /* key 0 once sent (delete trees) or marked for removal */
    uint32_t nodeid;
};

/* A session key: in an application's tree (node and session), in the
 * global tree (node, application 0xFFFF once the daemon sent its delete,
 * session, time of an application's delete in flight), or in a delete tree
 * (node). Keyed by the handle with bit 0x20000 set. */
struct SessKeyNode {
    RsrcNode base;
    uint16_t app_index;
    uint16_t sess_index;
    struct timespec del_time;
};

/* A context of a session, keyed by its handle with the node id in the top
 * byte and bits 0-9 cleared; `handle` keeps every bit for the frees. */
struct CtxNode {
    RsrcNode base;
    uint64_t handle;
};

struct DeleteTreeNode {
    DeleteTreeNode *prev;
    DeleteTreeNode *next;
    AvlNode *root;
};

/* Circular list of trees (head self-linked when empty); appended at the
 * tail, walked from the head. */
struct DeleteList {
    DeleteTreeNode head;
    pthread_mutex_t lock;
};

extern DeleteList sess_key_trees_to_del;
extern DeleteList ctx_id_trees_to_del;
extern std::atomic<int32_t> max_kdel_cnt[RSRC_MAX_NODES];
extern std::atomic<int32_t> max_ctx_del_cnt[RSRC_MAX_NODES];

/* Queues a tree: 0 queued (a NULL tree counts), -1 no memory, -2 the node's
 * server is absent or not in state 8, 13 or 15 (node -1 skips the check).
 * On -1 and -2 the caller keeps the tree. */
int delete_list_append(DeleteList *list, AvlNode *tree, int64_t nodeid);

/* Drops the node's elements from every queued tree (rebuilt balanced,
 * emptied ones unlinked); node -1 drops everything queued. */
void delete_list_purge(DeleteList *list, int64_t nodeid);

/* One paced round: `send` is offered each tree from the head with the
 * budget it lowers; a tree that sent something loses its sent (key 0)
 * elements, an emptied one leaves the list. Stops at budget 0. */
void delete_list_round(DeleteList *list, int budget, void (*send)(AvlNode *tree, int *budget));

/* Elements of `nodeid` leave the tree, which is rebuilt balanced. */
AvlNode *purge_node_from_tree(AvlNode *root, uint32_t nodeid);

/* A one-element tree. */
AvlNode *one_node_tree(RsrcNode *n);

/* The counter minus one when it is above 0. */
void counter_release(std::atomic<int32_t> &counter);

/* More than 50 ms of monotonic time since *last; after the round
 * delete_round_done stores the time it ended. Clock failures are logged
 * under `fn` (no round; the time is kept). */
bool delete_round_due(const struct timespec *last, const char *fn);
void delete_round_done(struct timespec *last, const char *fn);

#endif

// Approved tokens and the choice of a node holding them (see mxn_tokens.h).
// Every walk and change holds global_mxn_key_lock; the load balancer's
// weights are read under its own lock inside it.
#include "mxn_tokens.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "daemon_conf.h"
#include "loadbalancer.h"
#include "log.h"

// Holds one MxnKeyNode per key handle. Whenever the lock is free, each node has at least one
// token: the paths that take the last token also remove the node.
AvlNode *global_mxn_key_tree = nullptr;
pthread_mutex_t global_mxn_key_lock = PTHREAD_MUTEX_INITIALIZER;
// Both counters are guarded by token_count_lock, not by the tree's lock.
uint16_t token_count = 0;
uint16_t num_pending_approve_tokens = 0;
pthread_mutex_t token_count_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// A node whose weight is above this is taken at once, without looking for an idler one.
constexpr int kIdleEnough = 10;

// The tree node must stay the first member, because tree functions return AvlNode pointers that
// are cast to this type.
struct MxnKeyNode {
    AvlNode node; /* key = the key handle */
    MxnToken *tokens;
};

// Stops at zero instead of wrapping: freeing 5 with a count of 3 leaves 0. Callers do not hold
// global_mxn_key_lock here, so the two locks are never nested.
void tokens_freed(uint32_t n) {
    pthread_mutex_lock(&token_count_lock);
    token_count = static_cast<uint16_t>(token_count >= n ? token_count - n : 0);
    pthread_mutex_unlock(&token_count_lock);
}

int class_of(uint8_t msg_type) {
    return (msg_type == 'V' || msg_type == 'X' || msg_type == 'Y') ? LB_CLASS_MGMT
                                                                   : LB_CLASS_CRYPTO;
}

uint32_t own_zone() {
    return static_cast<uint32_t>(conf.zoneid);
}

MxnKeyNode *key_node(uint64_t key) {
    return reinterpret_cast<MxnKeyNode *>(search_tree(global_mxn_key_tree, key));
}

// Accepts a null key node, so a failed key_node lookup can be passed straight in.
// new_approved_token refuses a second token of one type, so the first match is the only one.
MxnToken *token_of(MxnKeyNode *k, uint16_t type) {
    for (MxnToken *t = k ? k->tokens : nullptr; t; t = t->next)
        if (t->type == type) return t;
    return nullptr;
}

// The caller holds the lock, adjusts token_count afterwards and removes the key node if this was
// its last token.
void unlink_token(MxnKeyNode *k, MxnToken *t) {
    if (t->prev)
        t->prev->next = t->next;
    else
        k->tokens = t->next;
    if (t->next) t->next->prev = t->prev;
    // A token grants the use of its key: none stays behind in freed memory.
    OPENSSL_cleanse(t->data, size_t{t->count} * QUORUM_TOKEN_SIZE);
    free(t->data);
    free(t);
}

/* Frees every token of a key node; their number. */
uint32_t free_tokens(MxnKeyNode *k) {
    uint32_t n = 0;
    while (k->tokens) {
        unlink_token(k, k->tokens);
        ++n;
    }
    return n;
}

/* Removes the node from the token's list; true when the list emptied. */
bool drop_node(MxnToken *t, uint32_t node) {
    remove_mxn_server(&t->list, node);
    return t->list.count == 0;
}

struct ServerSweep {
    uint32_t node;
    uint32_t freed;
};

// An emptied key node is only marked with key 0, because removing it here would change the tree
// while it is being walked. clear_all_token_on_srv takes the marked nodes out afterwards.
void sweep_key(AvlNode *n, void *arg) {
    auto *k = reinterpret_cast<MxnKeyNode *>(n);
    auto *s = static_cast<ServerSweep *>(arg);
    for (MxnToken *t = k->tokens, *next; t; t = next) {
        // Read before the token may be freed.
        next = t->next;
        if (drop_node(t, s->node)) {
            unlink_token(k, t);
            s->freed++;
        }
    }
    if (!k->tokens) n->key = 0;
}

void free_key_nodes(AvlNode *n, void *arg) {
    *static_cast<uint32_t *>(arg) += free_tokens(reinterpret_cast<MxnKeyNode *>(n));
}

/* Load-balanced pick: the first eligible node idle enough from the
 * round-robin position, else the idlest eligible one, else the position. */
uint32_t pick_balanced(MxnServerList *l, int cls, bool psz) {
    // Example: with weights 8, 12 and 5 and position 2, the order is 2, 0, 1. Weights 5 and 8 only
    // become the best so far, then 12 is above 10, so index 1 is taken and the position becomes 2.
    int taken = -1, best = -1, best_w = 0;
    for (int i = 0; i < l->count; ++i) {
        int idx = (l->rr_pos + i) % l->count;
        // The zone narrows the choice only if preferred and at least one listed node is in it;
        // otherwise every node is eligible.
        bool eligible = !psz || l->same_zone_count == 0 || l->zones[idx] == own_zone();
        if (!eligible) continue;
        int w = wrr_get_weight(static_cast<int>(l->servers[idx]), cls);
        if (w > kIdleEnough) {
            taken = idx;
            break;
        }
        // Strictly greater, so on a tie the node earlier in the rotation wins, and one of weight 0
        // is never the best.
        if (w > best_w) {
            best = idx;
            best_w = w;
        }
    }
    if (taken < 0) taken = best >= 0 ? best : l->rr_pos;
    // The next call starts after the node just taken. The list must not be empty, which
    // get_next_mxn_server checks.
    l->rr_pos = static_cast<uint8_t>((taken + 1) % l->count);
    return l->servers[taken];
}

// Does not rotate: the same node is returned until the list changes. With the position at 0 and
// only index 2 in the own zone, the position moves to 2 and stays there.
uint32_t pick_in_order(MxnServerList *l, bool psz) {
    int pos = l->rr_pos;
    if (psz && l->zones[pos] != own_zone()) {
        for (int i = 1; i < MXN_MAX_NODES; ++i) {
            int idx = (pos + i) % l->count;
            // Back at the start: no listed node is in the own zone, so the current position is
            // used.
            if (idx == pos) break;
            if (l->zones[idx] == own_zone()) {
                l->rr_pos = static_cast<uint8_t>(idx);
                return l->servers[idx];
            }
        }
    }
    return l->servers[pos];
}

}  // namespace

// Changes the list's position, so the caller must hold the lock. With an empty list *node keeps
// its old value.
void get_next_mxn_server(MxnServerList *list, int32_t *node, uint8_t msg_type) {
    if (!list || list->count == 0) {
        LOG_ERR("No MxN servers available");
        return;
    }
    if (list->rr_pos >= list->count) list->rr_pos = 0;
    bool psz = conf.prefer_same_zone != 0;
    uint32_t picked = conf.loadbalance_enable ? pick_balanced(list, class_of(msg_type), psz)
                                              : pick_in_order(list, psz);
    if (node) *node = static_cast<int32_t>(picked);
}

// Closes the gap by shifting, not by swapping in the last entry, because get_mxn_server_list needs
// the node numbers in ascending order. A node not in the list changes nothing.
void remove_mxn_server(MxnServerList *l, uint32_t node) {
    int idx = -1;
    for (int i = 0; i < l->count; ++i)
        if (l->servers[i] == node) idx = i;
    if (idx < 0) return;
    if (l->zones[idx] == own_zone() && l->same_zone_count) l->same_zone_count--;
    for (int i = idx; i + 1 < l->count; ++i) {
        l->servers[i] = l->servers[i + 1];
        l->zones[i] = l->zones[i + 1];
    }
    // Keeps the position on the same node: with position 3 and index 1 removed, that node now sits
    // at 2. If the position was on the removed last entry, it wraps to 0 below.
    if (l->rr_pos > idx) l->rr_pos--;
    l->count--;
    if (l->rr_pos >= l->count) l->rr_pos = 0;
}

// Turns a pending approval into a counted token. The count is raised first, so each failure path
// must give it back with tokens_freed(1); the pending place is used up either way.
int new_approved_token(const MxnApproval *rec) {
    const char *fn = "create_token_info";
    pthread_mutex_lock(&token_count_lock);
    if (num_pending_approve_tokens > 0) num_pending_approve_tokens--;
    token_count++;
    pthread_mutex_unlock(&token_count_lock);
    if (!rec) {
        tokens_freed(1);
        return -1;
    }
    // The list is made from the nodes the record names, never from its count.
    uint32_t listed = 0;
    // The index into servers is the node number, and -1 means the node does not hold the token.
    for (int i = 0; i < MXN_MAX_NODES; ++i) listed += rec->servers[i] != -1 ? 1 : 0;
    if (listed != rec->num_servers)
        LOG_ERR("Approval of key %lu names %u nodes but counts %u",
                static_cast<unsigned long>(rec->key_handle), listed, rec->num_servers);
    if (listed == 0 || rec->key_handle == 0) {
        tokens_freed(1);
        return -1;
    }
    pthread_mutex_lock(&global_mxn_key_lock);
    MxnKeyNode *k = key_node(rec->key_handle);
    bool created = false;
    if (token_of(k, rec->token_type)) {
        pthread_mutex_unlock(&global_mxn_key_lock);
        LOG_ERR("Key already has token with same type");
        tokens_freed(1);
        return -1;
    }
    if (!k) {
        k = static_cast<MxnKeyNode *>(calloc(1, sizeof(MxnKeyNode)));
        int status = 0;
        if (k) {
            k->node.key = rec->key_handle;
            k->node.height = 1;
            global_mxn_key_tree = insert_node_to_tree(global_mxn_key_tree, &k->node, &status);
        }
        if (!k || status != 0) {
            pthread_mutex_unlock(&global_mxn_key_lock);
            LOG_ERR(k ? "Failed to add token to global list" : "Failed to allocate token");
            free(k);
            tokens_freed(1);
            return -1;
        }
        created = true;
    }
    auto *t = static_cast<MxnToken *>(calloc(1, sizeof(MxnToken)));
    size_t bytes = size_t{rec->num_tokens} * QUORUM_TOKEN_SIZE;
    // With no token bytes in the record, data stays null and the call fails just as it does when
    // memory runs out.
    if (t && rec->num_tokens && rec->tokens) t->data = static_cast<uint8_t *>(malloc(bytes));
    if (!t || !t->data) {
        LOG_ERR_AS(fn, t ? "Memory allocation failed" : "Failed to allocate token");
        free(t);
        // Only a key node made by this call is removed; one that existed before still carries
        // other tokens.
        if (created)
            global_mxn_key_tree = delete_node(global_mxn_key_tree, rec->key_handle, nullptr);
        pthread_mutex_unlock(&global_mxn_key_lock);
        LOG_ERR("Failed to add token to global list");
        tokens_freed(1);
        return -1;
    }
    memcpy(t->data, rec->tokens, bytes);
    t->count = rec->num_tokens;
    t->type = rec->token_type;
    // Walking the node numbers upwards leaves the list sorted: entries set at 1 and 4 give the
    // list 1, 4. The merge in get_mxn_server_list depends on that order.
    for (int i = 0; i < MXN_MAX_NODES; ++i) {
        if (rec->servers[i] == -1) continue;
        MxnServerList &l = t->list;
        l.servers[l.count] = static_cast<uint32_t>(i);
        l.zones[l.count] = static_cast<uint32_t>(rec->zones[i]);
        if (l.zones[l.count] == own_zone()) l.same_zone_count++;
        l.count++;
    }
    t->next = k->tokens;
    if (k->tokens) k->tokens->prev = t;
    k->tokens = t;
    pthread_mutex_unlock(&global_mxn_key_lock);
    return 0;
}

// With a null node this only asks whether the token exists; otherwise it also picks a node, which
// may move the list's position. After the unlock t is only tested for null, as another thread may
// free it.
int is_mxn_key_approved(uint64_t key_handle, uint16_t type, int32_t *node, uint8_t msg_type) {
    if (key_handle == 0) return 0;
    pthread_mutex_lock(&global_mxn_key_lock);
    MxnToken *t = token_of(key_node(key_handle), type);
    if (t && node) get_next_mxn_server(&t->list, node, msg_type);
    pthread_mutex_unlock(&global_mxn_key_lock);
    return t ? 1 : 0;
}

// Returns 0 when neither key has its token, 1 when nodes holds the candidates, and 3 when both
// have tokens but share no node. Unused places stay -1.
int get_mxn_server_list(uint64_t key1, uint16_t type1, uint64_t key2, uint16_t type2,
                        int32_t nodes[MXN_MAX_NODES], uint8_t msg_type) {
    if (!nodes) {
        LOG_ERR("Invalid input");
        return 0;
    }
    for (int i = 0; i < MXN_MAX_NODES; ++i) nodes[i] = -1;
    pthread_mutex_lock(&global_mxn_key_lock);
    MxnToken *a = key1 ? token_of(key_node(key1), type1) : nullptr;
    MxnToken *b = key2 ? token_of(key_node(key2), type2) : nullptr;
    int rc = 0;
    if (!a != !b) {
        MxnServerList *l = a ? &a->list : &b->list;
        int32_t first = -1;
        get_next_mxn_server(l, &first, msg_type);
        int n = 0;
        // The picked node leads and the rest follow in list order: for 1, 3, 5 with 3 picked, the
        // result is 3, 1, 5.
        nodes[n++] = first;
        for (int i = 0; i < l->count && n < MXN_MAX_NODES; ++i)
            if (static_cast<int32_t>(l->servers[i]) != first)
                nodes[n++] = static_cast<int32_t>(l->servers[i]);
        rc = 1;
    } else if (a && b) {
        const MxnServerList &la = a->list, &lb = b->list;
        bool own_common = false;
        // The first pass only learns whether a common node is in the own zone; the second
        // collects. Lists 1, 3, 5 and 3, 5, 7 share 3 and 5; if just 5 is in the own zone and that
        // zone is preferred, only 5 is kept.
        for (int pass = 0; pass < 2; ++pass) {
            int n = 0;
            for (int i = 0, j = 0; i < la.count && j < lb.count;) {
                if (la.servers[i] < lb.servers[j]) {
                    ++i;
                } else if (la.servers[i] > lb.servers[j]) {
                    ++j;
                } else {
                    bool own = la.zones[i] == own_zone();
                    if (pass == 0) {
                        own_common = own_common || own;
                    } else if (!own_common || !conf.prefer_same_zone || own) {
                        nodes[n++] = static_cast<int32_t>(la.servers[i]);
                    }
                    ++i;
                    ++j;
                }
            }
            if (pass == 1) {
                rc = n == 0 ? 3 : 1;
                if (n) update_mxn_server_by_weight(nodes, n, msg_type);
            }
        }
    }
    pthread_mutex_unlock(&global_mxn_key_lock);
    return rc;
}

int del_all_tokens(void) {
    uint32_t freed = 0;
    pthread_mutex_lock(&global_mxn_key_lock);
    // Tokens go first, while the key nodes that point to them still exist.
    traverse_tree(global_mxn_key_tree, free_key_nodes, &freed);
    free_tree(global_mxn_key_tree);
    global_mxn_key_tree = nullptr;
    pthread_mutex_unlock(&global_mxn_key_lock);
    tokens_freed(freed);
    return 0;
}

int del_tokens_of_key(uint64_t key_handle) {
    pthread_mutex_lock(&global_mxn_key_lock);
    MxnKeyNode *k = key_node(key_handle);
    uint32_t freed = k ? free_tokens(k) : 0;
    if (k) global_mxn_key_tree = delete_node(global_mxn_key_tree, key_handle, nullptr);
    pthread_mutex_unlock(&global_mxn_key_lock);
    if (freed == 0) {
        LOG_DBG("Token not found");
        return -1;
    }
    tokens_freed(freed);
    return 0;
}

// Kind 4 drops the node from every key's tokens, and kind 8 from all tokens of one key. Other
// kinds touch the one token of the given type, which must also match the given bytes if there are
// any. A token is freed only when no node is left in its list.
int del_token_cmd_appr_token(uint32_t kind, const uint8_t *token, uint32_t token_len, uint32_t node,
                             uint64_t key_handle, uint16_t type) {
    if (node >= MXN_MAX_NODES) {
        LOG_ERR("Invalid node_id");
        return -1;
    }
    if (kind == 4) {
        clear_all_token_on_srv(node);
        return 0;
    }
    // Without a handle, the key and type are read from the token itself, replacing the type
    // argument. The length check covers both reads.
    if (key_handle == 0) {
        if (!token || token_len < QUORUM_TOKEN_SIZE) {
            LOG_ERR("Invalid input");
            return -1;
        }
        key_handle = get_be64(token + 8);
        type = get_be16(token + 2);
    }
    uint32_t freed = 0;
    bool found = false;
    pthread_mutex_lock(&global_mxn_key_lock);
    MxnKeyNode *k = key_node(key_handle);
    for (MxnToken *t = k ? k->tokens : nullptr, *next; t; t = next) {
        next = t->next;
        if (kind != 8) {
            // The given bytes are compared with the start of the stored data, and the size test
            // keeps memcmp inside it.
            bool same =
                t->type == type && (!token || (size_t{t->count} * QUORUM_TOKEN_SIZE >= token_len &&
                                               memcmp(t->data, token, token_len) == 0));
            if (!same) continue;
        }
        found = true;
        if (drop_node(t, node)) {
            unlink_token(k, t);
            freed++;
        }
        if (kind != 8) break;
    }
    if (k && !k->tokens)
        global_mxn_key_tree = delete_node(global_mxn_key_tree, key_handle, nullptr);
    pthread_mutex_unlock(&global_mxn_key_lock);
    tokens_freed(freed);
    if (!found) {
        LOG_DBG("Token not found");
        // Finding nothing is a failure only when the caller named a token.
        // delete_key_tokens_on_node passes none, so a key without tokens counts as success there.
        return token ? -1 : 0;
    }
    return 0;
}

void delete_key_tokens_on_node(uint32_t node, uint64_t key_handle) {
    if (del_token_cmd_appr_token(0, nullptr, 0, node, key_handle, MXN_USE_KEY) != 0)
        LOG_ERR("Failed to remove use key tokens of key %lu",
                static_cast<unsigned long>(key_handle));
    if (del_token_cmd_appr_token(0, nullptr, 0, node, key_handle, MXN_MANAGE_KEY) != 0)
        LOG_ERR("Failed to remove manage key tokens of key %lu",
                static_cast<unsigned long>(key_handle));
}

void clear_all_token_on_srv(uint32_t node) {
    ServerSweep sweep{node, 0};
    pthread_mutex_lock(&global_mxn_key_lock);
    traverse_tree(global_mxn_key_tree, sweep_key, &sweep);
    // Takes out the nodes sweep_key marked with key 0. Many may go at once, so the tree is
    // balanced again before the lock is released.
    global_mxn_key_tree = delete_removed_nodes(global_mxn_key_tree, global_mxn_key_tree);
    global_mxn_key_tree = convert_to_avl_tree(global_mxn_key_tree);
    pthread_mutex_unlock(&global_mxn_key_lock);
    tokens_freed(sweep.freed);
}

// Sending session-key deletes (an application's, and the daemon's own in
// paced, per-node throttled rounds), the answers to them, and the loss of a
// node (see sess_keys.h). The round holds sess_key_trees_to_del.lock and
// takes a server's mutex and global_session_key_lock inside it.
#include <arpa/inet.h>

#include <cstdlib>

#include "crypto_ctx.h"
#include "daemon_requests.h"
#include "e2e_handle.h"
#include "ha_hooks.h"
#include "loadbalancer.h"
#include "log.h"
#include "mxn_tokens.h"
#include "rsrc_status.h"
#include "rsrc_tables.h"
#include "server_ctx.h"
#include "sess_keys.h"
#include "workqueue.h"

namespace {

// Example: a weight of 12 allows no delete, 13 to 25 allow one unanswered delete on the node, and
// 26 allows two.
constexpr int kDeleteIdleFloor = 12; /* no deletes at this idleness or below */
constexpr int kIdlePerDelete = 13;   /* one delete in flight per 13 of idleness */

// Logs show the handle without SESS_KEY_BIT, whichever form the caller holds.
unsigned long plain(uint64_t key) {
    return static_cast<unsigned long>(key & ~SESS_KEY_BIT);
}

// Failures after which the key's records are dropped just as after success. Both timeouts count,
// so a delete that timed out is not queued again.
bool key_gone(uint32_t status) {
    return status == RSRC_CLUSTER_OP_TIMEOUT || status == RSRC_ERR_REQUEST_TIMEOUT ||
           status == RSRC_HSM_INVALID_HANDLE;
}

/* The global entry of a key the daemon deleted: removed once it was sent. */
void forget_daemon_deleted(uint64_t key) {
    pthread_mutex_lock(&global_session_key_lock);
    auto *k = reinterpret_cast<SessKeyNode *>(search_tree(global_session_key_tree, key));
    // An entry with any other index belongs to an application and must survive the answer to a
    // daemon delete.
    if (k && k->app_index == 0xFFFF)
        global_session_key_tree = delete_node(global_session_key_tree, key, nullptr);
    pthread_mutex_unlock(&global_session_key_lock);
}

/* The global entry of a key its application deleted: removed when it is
 * still that delete's (same application, session and request time). */
void forget_app_deleted(uint64_t key, uint32_t sess_handle, const timespec &req_time) {
    // The request time tells this delete from a later one of the same handle by the same session.
    // An entry whose time differs in seconds or nanoseconds stays.
    pthread_mutex_lock(&global_session_key_lock);
    auto *k = reinterpret_cast<SessKeyNode *>(search_tree(global_session_key_tree, key));
    if (k && k->app_index == app_index_of(sess_handle) &&
        k->sess_index == sess_index_of(sess_handle) && k->del_time.tv_sec == req_time.tv_sec &&
        k->del_time.tv_nsec == req_time.tv_nsec)
        global_session_key_tree = delete_node(global_session_key_tree, key, nullptr);
    pthread_mutex_unlock(&global_session_key_lock);
}

// Sends one queued delete if its node's throttle allows it. Keys that are throttled or fail keep
// their place and cost no budget, so one busy node does not use up the round for the others.
void send_one(AvlNode *n, int *budget) {
    auto *k = reinterpret_cast<SessKeyNode *>(n);
    uint32_t node = k->base.nodeid;
    // The node number indexes max_kdel_cnt below, so it is checked first.
    if (node >= RSRC_MAX_NODES) return;
    int w = wrr_get_weight(static_cast<int>(node), LB_CLASS_MGMT);
    // With a weight of 30 the limit is 30 / 13 = 2: a third key for that node waits for a later
    // round until an answer releases a count.
    if (w <= kDeleteIdleFloor || max_kdel_cnt[node].load() >= w / kIdlePerDelete) return;
    // Counted, and the global entry marked as the daemon's, before it goes:
    // its answer may be handled before the send returns, and only a marked
    // entry is forgotten then. A key whose send fails stays queued for the
    // daemon, so the mark stays true.
    max_kdel_cnt[node].fetch_add(1);
    update_session_key_to_delete(n->key, nullptr, nullptr);
    int rc = del_key_from_hsm(k, nullptr, nullptr, nullptr, 1, nullptr);
    if (rc == 0) {
        --*budget;
        // Zero marks the node as dealt with, and walk_deletes skips it from then on.
        n->key = 0;
        return;
    }
    // No answer will come to release this count, so it is given back here. Only -1 is logged: -2
    // merely means the node cannot take deletes at present.
    counter_release(max_kdel_cnt[node]);
    if (rc == -1)
        LOG_ERR_AS("send_key_del_from_client", "Failed to delete session key:%lu", plain(n->key));
}

// Visits a node before its children. The budget is shared through the pointer, so spending it in
// one subtree also ends the walk of the others.
void walk_deletes(AvlNode *n, int *budget) {
    if (!n || *budget <= 0) return;
    if (n->key != 0) send_one(n, budget);
    walk_deletes(n->left, budget);
    walk_deletes(n->right, budget);
}

struct NodeOfSessions {
    uint32_t nodeid;
};

// Runs for each session of an application whose slot mutex the caller holds, so the lock order is
// application slot, then session slot. The tree key is the session's index in session_list.
void purge_session_contexts(AvlNode *n, void *arg) {
    auto *sess = reinterpret_cast<SessionEntry *>(n);
    RsrcSlot &slot = session_list[n->key];
    pthread_mutex_lock(&slot.mutex);
    sess->ctx_tree =
        purge_node_from_tree(sess->ctx_tree, static_cast<NodeOfSessions *>(arg)->nodeid);
    pthread_mutex_unlock(&slot.mutex);
}

}  // namespace

// Returns 0 once sent, -1 on failure, -2 when the node cannot take the delete now, -3 when no
// pending entry could be made, -4 when that entry was already taken and answered, or else the
// send's own code. app_msg is freed only on 0; after any other result it still belongs to the
// caller. A null app_hdr makes it the daemon's own delete, without a pending entry.
int del_key_from_hsm(const SessKeyNode *key, Connection *origin, uint8_t *app_msg,
                     const DaemonMsgHeader *app_hdr, int mgmt, timespec *req_time) {
    if (!key) {
        LOG_ERR("Invalid input");
        return -1;
    }
    const uint32_t node = key->base.nodeid;
    const uint64_t handle = key->base.node.key | SESS_KEY_BIT;
    ServerCtx *s = get_server_by_nodeid(node);
    Connection *conn = nullptr;
    if (s && mgmt) {
        pthread_mutex_lock(&s->mutex);
        conn = s->mgmt_conn;
        pthread_mutex_unlock(&s->mutex);
    } else if (s) {
        conn = get_worker_connid_for_server(s, th_worker_id);
    }
    if (!conn) {
        LOG_ERR("Failed to get %s connid", mgmt ? "mgmt" : "worker");
        return -1;
    }
    // conn is set only when a server was found, so s is valid here. State and session handle are
    // copied together, and the mutex is released before the request is built and sent.
    pthread_mutex_lock(&s->mutex);
    uint32_t state = s->state;
    uint32_t server_sess = s->e2e_sess_handle;
    pthread_mutex_unlock(&s->mutex);
    if (state != SRV_LOGGED_IN) {
        // These cases return without a log line. send_one leaves the key queued on -2, so a later
        // round tries it again.
        if (state == SRV_IDLE_LOGGED_IN || state == SRV_HANG || mgmt) return -2;
        LOG_ERR("Node:%u [%s, %u], partition name:%s is in state :%d.Failed to delete key: %lu",
                node, s->hostname, get_port_number(s), s->partition_name, static_cast<int>(state),
                plain(handle));
        return -1;
    }
    uint32_t e2e = 0;
    if (get_e2e_sess_handle(conn, &e2e) != 0) {
        LOG_ERR("Failed to get e2e for connection");
        return -1;
    }
    uint8_t *msg = nullptr;
    if (daemon_requests().delete_key(e2e, handle, node, &msg) != 0 || !msg) {
        free(msg);
        LOG_ERR("Failed to create delete session key request buffer");
        return -1;
    }
    DaemonMsgHeader h = built_header(msg);
    // handle_sess_key_del_response tells the daemon's deletes from an application's by this value.
    h.inconn = origin ? reinterpret_cast<uintptr_t>(origin) : kDaemonMade;
    if (app_hdr) {
        h.req_id = app_hdr->req_id;
        h.app_sess_handle = app_hdr->sess_handle;
        h.sess_handle = htonl(server_sess);
        // Queued before the send, so that the answer finds its entry however fast it comes. The
        // call also fills in cli_unique_value, which stays 0 when nothing was queued.
        enqPendingReq(s, &h, origin, msg);
        if (h.cli_unique_value == 0) {
            // Its answer could reach nobody: not sent, refused by the caller.
            free(msg);
            return -3;
        }
        // The time is read before the send, because the entry may be gone once the answer is
        // handled. forget_app_deleted later compares it with the global entry's del_time.
        PendingReqInfo info{};
        if (req_time && get_pending_req_info(s, h.cli_unique_value, &info))
            *req_time = info.received_at;
    } else {
        // Without a pending entry the handle itself travels as the unique value, and the answer
        // handler reads the key back from it.
        h.cli_unique_value = handle;
    }
    uint32_t rc = daemon_requests().send_e2e(conn, &h, msg + sizeof h, h.in_len, e2e);
    free(msg);
    if (rc != 0) {
        LOG_ERR("e2e_encrypt_msg failed");
        if (app_hdr) {
            Connection *ignored = nullptr;
            // Gone: a lost server's walk took the entry and answered.
            if (deqPendingReq(s, &h, 1, &ignored) == -1) return -4;
        }
        return static_cast<int>(rc);
    }
    free(app_msg);  // the pending entry keeps no copy of the application's request
    return 0;
}

void send_key_del_from_client(AvlNode *tree, int *budget) {
    walk_deletes(tree, budget);
}

// The static time carries the pacing from one call to the next. It is handed to delete_round_done
// only after a round has run, so a call that comes too early changes nothing here.
void send_pending_key_deletes(void) {
    static timespec last_del_time{};
    const char *fn = "send_pending_key_deletes";
    if (!delete_round_due(&last_del_time, fn)) return;
    delete_list_round(&sess_key_trees_to_del, RSRC_DELETE_BUDGET, send_key_del_from_client);
    delete_round_done(&last_del_time, fn);
}

// A daemon delete is resolved from the header alone, while an application's needs info for its
// key, session and request time.
void handle_sess_key_del_response(const DaemonMsgHeader *hdr, ServerCtx *server,
                                  const PendingReqInfo *info) {
    const uint32_t node = server->nodeid;
    const uint32_t status = hdr->status;
    if (hdr->inconn == kDaemonMade) {
        // Released whatever the status, and before the zero-key return, because send_one counted
        // the request before sending it.
        if (node < RSRC_MAX_NODES) counter_release(max_kdel_cnt[node]);
        const uint64_t key = hdr->cli_unique_value | SESS_KEY_BIT;
        if (hdr->cli_unique_value == 0) return;
        if (status == 0 || key_gone(status)) {
            if (status != 0) {
                LOG_INF("Received key(%lu) delete response with error 0x%x", plain(key), status);
                LOG_ERR("Marking key %lu as deleted", plain(key));
            }
            forget_daemon_deleted(key);
            cleanup_delete_key_resources(key);
            LOG_DBG("Successfully deleted key: %lu from node:%d", plain(key),
                    static_cast<int>(node));
        } else if (status == RSRC_HSM_KEY_IN_USE) {
            // Unlike the failures below, this key is not queued again, and its global entry stays.
            LOG_ERR(
                "Session key %lu delete failed with error: 0x%x on node:%u. Key will be deleted "
                "on last session logout or server disconnect",
                plain(key), status, node);
        } else {
            if (status != RSRC_HSM_BUSY)
                LOG_ERR("Session key %lu delete failed on node:%u with error:0x%x", plain(key),
                        node, status);
            // send_one zeroed the queued node when the delete went out, so the key must be
            // inserted again to be retried. No connection and session 0 mean it goes to no
            // application.
            insert_key_into_app_tree_or_del_list(nullptr, 0, key, node, nullptr);
        }
        return;
    }
    if (!info || info->key_handle == 0) {
        LOG_ERR("Failed to get key handle from pending request link");
        return;
    }
    const uint64_t key = info->key_handle | SESS_KEY_BIT;
    if (status == 0 || key_gone(status)) {
        if (status == 0) {
            LOG_INF("Session key %lu deleted successfully on node:%u", plain(key), node);
        } else {
            LOG_INF("Received key(%lu) delete response with error(%x)", plain(key), status);
            LOG_ERR("Marking key %lu as deleted", plain(key));
        }
        forget_app_deleted(key, info->sess_handle, info->received_at);
        cleanup_delete_key_resources(key);
        return;
    }
    LOG_INF("Session key %lu delete failed on node:%u with error:0x%x", plain(key), node, status);
    // A refused delete leaves the key alive, so it is put back for its application, or for the
    // daemon's list, with the time that identifies this request.
    if (insert_key_into_app_tree_or_del_list(info->app_conn, info->sess_handle, key, node,
                                             &info->received_at) != 0)
        LOG_INF("Failed to add key (%lu) to app[0x%x]", plain(key), info->sess_handle);
}

// Drops what is recorded for a lost node: tokens, then session contexts and application keys, then
// queued deletes and global entries. Slots are locked one at a time, so other applications keep
// working during the sweep.
int delete_server_rsrcs(uint32_t nodeid) {
    if (nodeid >= RSRC_MAX_NODES) {
        LOG_ERR("Invalid input");
        return -1;
    }
    clear_all_token_on_srv(nodeid);
    NodeOfSessions arg{nodeid};
    for (int i = 0; i < RSRC_SLOTS; ++i) {
        RsrcSlot &slot = app_list[i];
        pthread_mutex_lock(&slot.mutex);
        if (auto *app = static_cast<AppEntry *>(slot.rec)) {
            traverse_tree(app->sess_tree, purge_session_contexts, &arg);
            app->key_tree = purge_node_from_tree(app->key_tree, nodeid);
        }
        pthread_mutex_unlock(&slot.mutex);
    }
    clear_sess_key_tree_del(nodeid);
    clear_global_sess_key_tree(nodeid);
    // Deletes in flight to the lost node will not be answered. Counts left standing would throttle
    // the node after it returns.
    max_kdel_cnt[nodeid].store(0);
    max_ctx_del_cnt[nodeid].store(0);
    delete_list_purge(&ctx_id_trees_to_del, nodeid);
    return 0;
}

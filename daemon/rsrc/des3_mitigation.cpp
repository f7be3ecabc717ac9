// The 3DES key-reuse mitigation list, the two refresh paths and their
// answers, the node queries routing asks and the expiry pass (see
// des3_mitigation.h). At most one entry per (key, node).
#include "des3_mitigation.h"

#include <event2/buffer.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "clock.h"
#include "daemon_requests.h"
#include "e2e_handle.h"
#include "log.h"
#include "mxn_tokens.h"
#include "net_settings.h"
#include "pending_reqs.h"
#include "server_ctx.h"
#include "sess_keys.h"
#include "workqueue.h"

// The head is an entry of the list's own type, linked to itself when the list is empty. Its
// in_progress stays 0, and the walks start after it and end on it.
Des3MitigationInfo mitigation_3des_key_usage_list = {
    &mitigation_3des_key_usage_list, &mitigation_3des_key_usage_list, 0, 0, 0, {0, 0}};
// Guards the list and its entries. A server's mutex may be taken while this lock is held, as
// initiate_3des_key_usage_mitigation does, so code holding a server's mutex must not wait for this
// one.
pthread_mutex_t mitigation_3des_key_usage_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr uint32_t kMaskedObjectAt = 20; /* the object's length is the word before it */

Des3MitigationInfo &head() {
    return mitigation_3des_key_usage_list;
}

/* The running entry of (key, node); caller holds the lock. */
Des3MitigationInfo *find_nolock(uint64_t key, int32_t node) {
    // Handles are compared bit for bit here, so the key an answer brings back must be exactly the
    // one that was recorded.
    for (Des3MitigationInfo *m = head().next; m != &head(); m = m->next)
        if (m->in_progress == 1 && m->key_handle == key && m->node_id == node) return m;
    return nullptr;
}

// Frees the entry, so a walk has to fetch the next pointer before calling this.
void unlink_nolock(Des3MitigationInfo *m) {
    m->prev->next = m->next;
    m->next->prev = m->prev;
    free(m);
}

// Takes over the caller's block and puts it at the front of the list; from then on unlink_nolock
// frees it. The caller holds the lock and has already ruled out a running entry for the same key
// and node.
void record_nolock(Des3MitigationInfo *m, uint64_t key, int32_t node, const timespec &start) {
    m->key_handle = key;
    m->node_id = node;
    m->in_progress = 1;
    m->start_time = start;
    m->next = head().next;
    m->prev = &head();
    head().next->prev = m;
    head().next = m;
    LOG_INF_AS("initiate_3des_key_usage_mitigation",
               "Started 3DES mitigation process for key:%lu on node:%d",
               static_cast<unsigned long>(key), static_cast<int>(node));
}

// Writes the lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 followed by
// six zero bytes. get_le64 is the inverse.
void put_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t get_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

/* The token-key refresh: message 20 on the management connection, plain. */
bool request_token_key_refresh(ServerCtx *server, uint64_t key, const timespec &start) {
    const char *fn = "initiate_3des_key_usage_mitigation";
    pthread_mutex_lock(&server->mutex);
    Connection *mgmt = server->mgmt_conn;
    pthread_mutex_unlock(&server->mutex);
    evbuffer *buf = evbuffer_new();
    if (!buf) {
        LOG_ERR_AS(fn, "Failed to allocate evbuffer");
        return false;
    }
    DaemonMsgHeader h{};
    h.msg_type = DES3_MSG_TYPE_REFRESH;
    h.in_len = DES3_REFRESH_BODY;
    h.cli_unique_value = key;
    h.inconn = kDaemonMade;
    uint8_t body[DES3_REFRESH_BODY];
    // The start time travels with the key and identifies this one refresh:
    // check_and_del_3des_key_usage_miti_info removes an entry only if both time words of the body
    // equal those recorded.
    put_le64(body, key);
    put_le64(body + 8, static_cast<uint64_t>(start.tv_sec));
    put_le64(body + 16, static_cast<uint64_t>(start.tv_nsec));
    bool sent = false;
    // Only a return of 1 from the sender counts as sent. On any other outcome the caller records
    // no entry, so the key is not held as refreshing for a request that never left.
    if (evbuffer_add(buf, &h, sizeof h) != 0)
        LOG_ERR_AS(fn, "Failed to add header to evbuffer");
    else if (evbuffer_add(buf, body, sizeof body) != 0)
        LOG_ERR_AS(fn, "Failed to add msg to evbuffer");
    else if (!mgmt || daemon_requests().send_plain(mgmt, buf) != 1)
        LOG_ERR_AS(fn, "Failed to send to connection ");
    else
        sent = true;
    evbuffer_free(buf);
    return sent;
}

/* This event thread's worker connection of the server and its e2e handle. */
Connection *worker_of(ServerCtx *server, uint32_t *e2e, const char *fn) {
    Connection *conn = get_worker_connid_for_server(server, th_worker_id);
    if (!conn) {
        LOG_ERR_AS(fn, "Failed to get worker connid");
        return nullptr;
    }
    if (get_e2e_sess_handle(conn, e2e) != 0) {
        LOG_ERR_AS(fn, "Failed to get e2e for connection");
        return nullptr;
    }
    return conn;
}

/* Header fields of the daemon's refresh requests; the answers come back to
 * this module by inconn -1 and the key in the cookie. */
void mark_daemon_made(DaemonMsgHeader *h, uint64_t key) {
    h->req_id = 0;
    h->cli_unique_value = key;
    h->inconn = kDaemonMade;
    h->op_ctx = 0;
}

// Does nothing when the entry is already gone. Callers depend on that, because they do not hold
// the lock between their own lookup and this call, and the expiry pass may have run meanwhile.
void drop(uint64_t key, uint32_t node) {
    pthread_mutex_lock(&mitigation_3des_key_usage_lock);
    if (Des3MitigationInfo *m = find_nolock(key, static_cast<int32_t>(node))) unlink_nolock(m);
    pthread_mutex_unlock(&mitigation_3des_key_usage_lock);
}

void refresh_failed(ServerCtx *server, unsigned long key, uint32_t status) {
    LOG_ERR(
        "3des key usage mitigation failed for session key %lu with response code 0x%x on node: "
        "%u [%s, %u], partition name:%s",
        key, status, server->nodeid, server->hostname, get_port_number(server),
        server->partition_name);
}

// Carries the key into the walk over a server's pending requests and the result out of it. Once
// set, found stays set for the rest of the walk.
struct PendingKeyOp {
    uint64_t key;
    bool found;
};

void pending_key_op(AvlNode *n, void *arg) {
    auto *req = reinterpret_cast<ServerPendingReq *>(n);
    auto *p = static_cast<PendingKeyOp *>(arg);
    const DaemonMsgHeader &h = req->header;
    // A key delete counts only as type 'V' with opcode 17, whereas type 'W' counts with any
    // opcode.
    bool kind = h.msg_type == 'W' || (h.msg_type == 'V' && h.opcode == 17);
    // The bit is forced on in both handles, so a request that names the key without it still
    // matches.
    if (kind && (req->key_handle | SESS_KEY_BIT) == (p->key | SESS_KEY_BIT)) p->found = true;
}

}  // namespace

// Starts at most one refresh per key and node. The lock is held from the lookup until the entry is
// recorded, so two threads cannot both start one, and an answer arriving early waits on the lock
// until its entry exists. A token key is refreshed by one plain message; a key of the caller's own
// session is extracted here and inserted again once the extract answer arrives. Any other class of
// key starts nothing.
void initiate_3des_key_usage_mitigation(const DaemonMsgHeader *hdr, ServerCtx *server,
                                        uint64_t key_handle) {
    if (key_handle == 0 || !server) return;
    const int32_t node = static_cast<int32_t>(server->nodeid);
    pthread_mutex_lock(&mitigation_3des_key_usage_lock);
    timespec start;
    if (find_nolock(key_handle, node)) {
        pthread_mutex_unlock(&mitigation_3des_key_usage_lock);
        return;
    }
    // Read once and used for both the message and the entry, since the two must be equal for the
    // answer to remove the entry.
    if (aw_clock_monotonic(&start) != 0) {
        pthread_mutex_unlock(&mitigation_3des_key_usage_lock);
        LOG_ERR("Failed to get mitigation req time");
        return;
    }
    int cls = is_session_key(key_handle, hdr->app_sess_handle, nullptr);
    if (cls == SESS_KEY_NONE) {
        pthread_mutex_lock(&server->mutex);
        bool usable = server->state == SRV_LOGGED_IN;
        pthread_mutex_unlock(&server->mutex);
        // The entry is allocated before anything is sent, so a lack of memory cannot leave a
        // request under way with no entry to match its answer. A server in any other state gets no
        // request and no entry.
        auto *m = usable ? static_cast<Des3MitigationInfo *>(calloc(1, sizeof(Des3MitigationInfo)))
                         : nullptr;
        if (usable && !m) LOG_ERR("Failed to allocate mitigation info");
        if (m && request_token_key_refresh(server, key_handle, start))
            record_nolock(m, key_handle, node, start);
        else
            free(m);
    } else if (cls == SESS_KEY_OWN) {
        // Allocated before the extract is sent, for the same reason as above. If the send fails,
        // the block is freed and a later call may try again.
        auto *m = static_cast<Des3MitigationInfo *>(calloc(1, sizeof(Des3MitigationInfo)));
        if (!m) {
            LOG_ERR("Failed to allocate mitigation info");
        } else if (extract_3des_key_info(key_handle, hdr->app_sess_handle, server) != 0) {
            LOG_ERR("Failed to extract 3des key info");
            free(m);
        } else {
            record_nolock(m, key_handle, node, start);
        }
    }
    pthread_mutex_unlock(&mitigation_3des_key_usage_lock);
}

// Returns 0 once the request has been passed to the sender, 1 on any failure. It does not touch
// the list; the caller records the entry.
int extract_3des_key_info(uint64_t key_handle, uint32_t app_sess_handle, ServerCtx *server) {
    const char *fn = "extract_3des_key_info";
    uint32_t e2e = 0;
    Connection *conn = worker_of(server, &e2e, fn);
    if (!conn) return 1;
    uint8_t *msg = nullptr;
    if (daemon_requests().extract_masked_object(e2e, key_handle, &msg) != 0 || !msg) {
        free(msg);
        LOG_ERR_AS(fn, "Failed to get extract masked obj buffer ");
        return 1;
    }
    DaemonMsgHeader h = built_header(msg);
    mark_daemon_made(&h, key_handle);
    // The extract handler checks the key against the session named in the answer's header, so the
    // session has to be set here.
    h.app_sess_handle = app_sess_handle;
    uint32_t rc = daemon_requests().send_e2e(conn, &h, msg + sizeof h, h.in_len, e2e);
    free(msg);
    if (rc != 0) {
        LOG_ERR_AS(fn, "Failed to encrypt msg");
        return 1;
    }
    return 0;
}

// Handles the answer to the token-key refresh, whose body must have the same length as the
// request's. A NULL status counts as no success: a matching entry still goes, but the key's tokens
// stay.
void handle_3des_key_usage_mitigation_msg(const uint8_t *body, ServerCtx *server, uint32_t len,
                                          const uint32_t *status) {
    if (!body || len != DES3_REFRESH_BODY || !server) return;
    uint64_t key = get_le64(body);
    check_and_del_3des_key_usage_miti_info(body, server);
    if (status && *status == 0) delete_key_tokens_on_node(server->nodeid, key);
    LOG_INF("Completed 3DES mitigation process for key:%lu on node:%d",
            static_cast<unsigned long>(key), static_cast<int>(server->nodeid));
}

// Second step for a session key: checks that the refresh is still wanted, then sends the extracted
// object back as an insert. Exits after the lookup drop the entry, except when the final send
// fails or succeeds. Returns 0 if the insert was sent or the node answered with an error status, 1
// otherwise.
int handle_3des_key_extract_response(const DaemonMsgHeader *hdr, ServerCtx *server,
                                     const uint8_t *body, uint32_t body_len) {
    const uint64_t key = hdr->cli_unique_value;
    const uint32_t node = server->nodeid;
    const unsigned long shown = static_cast<unsigned long>(key & ~SESS_KEY_BIT);
    pthread_mutex_lock(&mitigation_3des_key_usage_lock);
    // Only the fact that an entry exists is kept, not the pointer, because the entry may be freed
    // once the lock is released.
    bool running = find_nolock(key, static_cast<int32_t>(node)) != nullptr;
    pthread_mutex_unlock(&mitigation_3des_key_usage_lock);
    if (!running) {
        LOG_ERR("Failed to find server %u session key %lu in mitigation list ", node, shown);
        return 1;
    }
    if (is_session_key(key, hdr->app_sess_handle, nullptr) != SESS_KEY_OWN) {
        LOG_ERR("Invalid server %u session key %lu", node, shown);
        drop(key, node);
        return 1;
    }
    // A key with such a request still pending is not written back to the node.
    if (check_pending_queue_ntx_or_del_key_op(key, server)) {
        LOG_INF("Deletion of server %u session key %lu in progress", node, shown);
        drop(key, node);
        return 1;
    }
    if (hdr->status != 0) {
        refresh_failed(server, shown, hdr->status);
        drop(key, node);
        return 0;
    }
    // The object is copied only when the answer holds all the bytes its
    // length word announces.
    uint32_t obj_len = body && body_len >= kMaskedObjectAt ? get_be32(body + 16) : 0xFFFFFFFFu;
    // A missing or short body yields 0xFFFFFFFF and fails the first test, so the subtraction is
    // not reached with fewer than 20 bytes. An answer of 120 bytes has room for 100: a length word
    // of 100 passes the second test, 101 does not.
    if (obj_len > DES3_MASKED_OBJECT_MAX || body_len - kMaskedObjectAt < obj_len) {
        LOG_ERR(
            "ExtractMaskedObjectResponse length is more than %d for key %lu from node: %u [%s, "
            "%u], partition name:%s",
            DES3_MASKED_OBJECT_MAX, shown, node, server->hostname, get_port_number(server),
            server->partition_name);
        drop(key, node);
        return 1;
    }
    const char *fn = "handle_3des_key_extract_response";
    uint32_t e2e = 0;
    Connection *conn = worker_of(server, &e2e, fn);
    uint8_t *msg = nullptr;
    if (conn && (daemon_requests().insert_masked_object(e2e, key, body + kMaskedObjectAt, obj_len,
                                                        1, &msg) != 0 ||
                 !msg)) {
        free(msg);
        msg = nullptr;
        LOG_ERR("Failed to insert masked object");
    }
    // Reached both without a connection and after a failed build, so either way the entry is
    // dropped and the key can be refreshed again.
    if (!msg) {
        drop(key, node);
        return 1;
    }
    DaemonMsgHeader h = built_header(msg);
    mark_daemon_made(&h, key);
    const size_t size = sizeof h + h.in_len;  // the send may grow h.in_len
    uint32_t rc = daemon_requests().send_e2e(conn, &h, msg + sizeof h, h.in_len, e2e);
    // The size was fixed before the send; a grown h.in_len would make this write past the block.
    // It runs ahead of the result check so the failure path wipes the object too.
    OPENSSL_cleanse(msg, size);  // the masked key
    free(msg);
    if (rc != 0) {
        // The entry stays: the expiry pass ends it.
        LOG_ERR("Failed to encrypt msg");
        return 1;
    }
    return 0;
}

// Last step for a session key. The entry goes on success and on failure alike, which lets a later
// call start a new refresh.
int handle_3des_key_insert_response(const DaemonMsgHeader *hdr, ServerCtx *server) {
    const uint64_t key = hdr->cli_unique_value;
    const uint32_t node = server->nodeid;
    const unsigned long shown = static_cast<unsigned long>(key & ~SESS_KEY_BIT);
    int rc = 0;
    if (hdr->status != 0) {
        refresh_failed(server, shown, hdr->status);
        rc = 1;
    } else {
        // Runs while the entry is still listed, so the node stays in the exclusion mask until the
        // key's tokens there have been deleted.
        delete_key_tokens_on_node(node, key);
    }
    LOG_INF("Completed 3DES mitigation process for key:%lu on node:%d", shown,
            static_cast<int>(node));
    del_3des_key_usage_mitigation_info(key, server);
    return rc;
}

// Bit n stands for node n: with refreshes running on nodes 3 and 5 the mask is 0x8 | 0x20 = 0x28.
// It is 0 when none runs.
uint32_t get_3des_key_usage_servers_to_exclude(uint64_t key_handle) {
    uint32_t mask = 0;
    pthread_mutex_lock(&mitigation_3des_key_usage_lock);
    for (Des3MitigationInfo *m = head().next; m != &head(); m = m->next)
        if (m->in_progress == 1 && m->key_handle == key_handle)
            mask |= 1u << (static_cast<uint32_t>(m->node_id) % 32);
    pthread_mutex_unlock(&mitigation_3des_key_usage_lock);
    return mask;
}

int check_3des_key_usage_mitigation(uint64_t key_handle) {
    return get_3des_key_usage_servers_to_exclude(key_handle) != 0 ? 1 : 0;
}

// Asks about a single node, unlike the check above, which is true if any node is refreshing the
// key. The answer may be outdated once the lock is released.
int is_3des_key_usage_miti_inprogress(uint64_t key_handle, uint32_t node_id) {
    pthread_mutex_lock(&mitigation_3des_key_usage_lock);
    bool running = find_nolock(key_handle, static_cast<int32_t>(node_id)) != nullptr;
    pthread_mutex_unlock(&mitigation_3des_key_usage_lock);
    return running ? 1 : 0;
}

// Ends refreshes whose answer did not arrive in time. The time of the last pass is taken after the
// walk, so the gap counts from the end of one pass to the start of the next.
void daemon_check_3des_key_usage_mitigation_status(void) {
    static timespec des3_miti_status_chk_time{};
    timespec now;
    if (aw_clock_monotonic(&now) != 0) {
        LOG_ERR("Failed to get current time");
        return;
    }
    if (elapsed_whole_seconds(des3_miti_status_chk_time, now) < DES3_PASS_GAP_SEC) return;
    pthread_mutex_lock(&mitigation_3des_key_usage_lock);
    for (Des3MitigationInfo *m = head().next, *next; m != &head(); m = next) {
        next = m->next;
        // An entry whose age equals DES3_EXPIRY_SEC stays; it has to be greater. An extract answer
        // that comes after the removal finds no entry and is turned away with 1.
        if (m->in_progress == 1 && elapsed_whole_seconds(m->start_time, now) > DES3_EXPIRY_SEC)
            unlink_nolock(m);
    }
    pthread_mutex_unlock(&mitigation_3des_key_usage_lock);
    if (aw_clock_monotonic(&des3_miti_status_chk_time) != 0)
        LOG_ERR("Failed to update des3 miti status check time");
}

// Removes the node's entries whatever their key or age, leaving those of the same keys on other
// nodes.
void del_server_3des_key_usage_mitigation_list(uint32_t node_id) {
    pthread_mutex_lock(&mitigation_3des_key_usage_lock);
    for (Des3MitigationInfo *m = head().next, *next; m != &head(); m = next) {
        next = m->next;
        if (m->node_id == static_cast<int32_t>(node_id)) unlink_nolock(m);
    }
    pthread_mutex_unlock(&mitigation_3des_key_usage_lock);
}

void del_3des_key_usage_mitigation_info(uint64_t key_handle, ServerCtx *server) {
    drop(key_handle, server->nodeid);
}

// Reads 24 bytes without checking a length, so the caller must have done that.
void check_and_del_3des_key_usage_miti_info(const uint8_t *body, ServerCtx *server) {
    const uint64_t key = get_le64(body);
    const int64_t sec = static_cast<int64_t>(get_le64(body + 8));
    const int64_t nsec = static_cast<int64_t>(get_le64(body + 16));
    pthread_mutex_lock(&mitigation_3des_key_usage_lock);
    Des3MitigationInfo *m = find_nolock(key, static_cast<int32_t>(server->nodeid));
    // A late answer must not end a newer refresh of the same key: if the entry was started anew at
    // 400 s, an answer carrying 100 s leaves it in place.
    if (m && m->start_time.tv_sec == sec && m->start_time.tv_nsec == nsec) unlink_nolock(m);
    pthread_mutex_unlock(&mitigation_3des_key_usage_lock);
}

// Walks the whole pending tree under the server's mutex, so the caller must not hold it already.
int check_pending_queue_ntx_or_del_key_op(uint64_t key_handle, ServerCtx *server) {
    PendingKeyOp op{key_handle, false};
    pthread_mutex_lock(&server->mutex);
    traverse_tree(server->pending_root, pending_key_op, &op);
    pthread_mutex_unlock(&server->mutex);
    return op.found ? 1 : 0;
}

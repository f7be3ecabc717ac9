// Pending requests, command statistics and application replies (see
// pending_reqs.h). Trees under the server's mutex; statistics under its
// stats_mutex, then server_state_thread_check_lock.
#include "pending_reqs.h"

#include <event2/buffer.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app_reply.h"
#include "byte_order.h"
#include "clock.h"
#include "connection.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "ha_hooks.h"
#include "net_settings.h"
#include "libevmulti.h"
#include "loadbalancer.h"
#include "log.h"
#include "server_upcalls.h"
#include "server_ctx.h"
#include "zym2_status.h"

namespace {

constexpr uint32_t kSmReplyBlockSize = 544;

bool is_key_create_opcode(uint8_t msg_type, uint16_t opcode) {
    if (msg_type != 'V') return false;
    switch (opcode) {
        case 15:
        case 23:
        case 24:
        case 25:
        case 27:
        case 69:
        case 130:
        case 155:
        case 226:
        case 231:
        case 241:
            return true;
        default:
            return false;
    }
}

bool counts_session_keygen(const DaemonMsgHeader *h) {
    return is_key_create_opcode(h->msg_type, h->opcode) && (h->serveridx & 3) != 1;
}

void set_crypto_bit(uint32_t node) {
    if (node >= 32) return;
    pthread_rwlock_rdlock(&server_state_thread_check_lock);
    bool set = srv_pending_crypto_bitfield & (1u << node);
    pthread_rwlock_unlock(&server_state_thread_check_lock);
    if (set) return;
    pthread_rwlock_wrlock(&server_state_thread_check_lock);
    srv_pending_crypto_bitfield |= 1u << node;
    if (!server_state_thread_active) {
        resume_server_state_check_thread();
        server_state_thread_active = 1;
    }
    pthread_rwlock_unlock(&server_state_thread_check_lock);
}

uint64_t host64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

/* The handles the answer of this request kind needs. */
void note_handles(ServerPendingReq *req, const DaemonMsgHeader *hdr, const uint8_t *body,
                  uint32_t node) {
    const uint32_t len = hdr->in_len;
    if (len < HSM_REQ_PART_SIZE) return;
    if (hdr->msg_type == 'Y' && hdr->opcode == 2) {
        uint64_t ctx = host64(body + offsetof(HsmReqPart, context));
        req->ctx_handle = (ctx & 0x00FFFFFFFFFFFFFFULL) | (static_cast<uint64_t>(node) << 56);
        req->flags |= 1;
    } else if (hdr->msg_type == 'V' && hdr->opcode == 17) {
        const uint32_t data = HSM_REQ_PART_SIZE + BUF_DESC_SIZE * (uint32_t{body[1]} + body[2]);
        // This request goes to the key's owner.
        if (data + 32 <= len)
            req->key_handle = key_with_node_bits(get_be64(body + data + 24), node) | 0x20000;
        req->flags |= 1;
    } else {
        req->key_handle = host64(body + offsetof(HsmReqPart, key_handle));
    }
}

}  // namespace

namespace {

void drop_counts(const DaemonMsgHeader *hdr, ServerCtx *server, int answered, bool held);

/* Step 3 of recording, under the server's mutex: the copy (while the server
 * holds fewer than kMaxPendingCopies), then the insertion. 0 inserted. */
int insert_entry_nolock(ServerCtx *server, ServerPendingReq *req, uint8_t *message, bool keep) {
    req->request = nullptr;
    req->counted = kNotCounted;  // a retry is counted again by its own send
    if (keep && message) {
        if (server->pending_count < kMaxPendingCopies) {
            req->request = message;
        } else {
            LOG_INF(
                "Max command retry limit reached on Server: %u, skipping command retry for "
                "opcode: 0x%x and msg_type: 0x%x",
                server->nodeid, req->header.opcode, req->header.msg_type);
        }
    }
    const uint64_t cookie = reinterpret_cast<uintptr_t>(req);
    req->node = AvlNode{};
    req->node.key = cookie;
    req->node.height = 1;
    int status = 0;
    server->pending_root = insert_node_to_tree(server->pending_root, &req->node, &status);
    if (status != 0) {
        req->request = nullptr;
        return -1;
    }
    if (req->request) server->pending_count++;
    return 0;
}

void entry_header_from(ServerPendingReq *req, const DaemonMsgHeader *hdr) {
    req->header = *hdr;
    req->header.sess_handle = hdr->app_sess_handle;
    req->header.app_sess_handle = 0;
    req->header.cli_unique_value = reinterpret_cast<uintptr_t>(req);
}

void untracked(const DaemonMsgHeader *hdr) {
    LOG_INF(
        "Command will wait till timeout if server disconnects for opcode: 0x%x and "
        "msg_type: 0x%x",
        hdr->opcode, hdr->msg_type);
}

void note_all_handles(ServerPendingReq *req, const DaemonMsgHeader *hdr, const uint8_t *message,
                      uint32_t node) {
    req->key_handle = req->ctx_handle = req->flags = 0;
    if (!message) return;
    const uint8_t *body = message + sizeof(DaemonMsgHeader);
    note_handles(req, hdr, body, node);
    if (server_upcalls.is_sign_decrypt_request(hdr, body)) req->flags |= 2;
}

}  // namespace

bool enqPendingReq(ServerCtx *server, DaemonMsgHeader *hdr, Connection *app_conn, uint8_t *message,
                   bool keep, Connection *server_conn) {
    hdr->cli_unique_value = 0;
    if (static_cast<int64_t>(hdr->inconn) == -1) return false;
    auto *req = static_cast<ServerPendingReq *>(calloc(1, sizeof(ServerPendingReq)));
    if (!req || aw_clock_monotonic(&req->received_at) != 0) {
        LOG_ERR(req ? "Failed to set command received time"
                    : "Failed to allocate pending request.");
        free(req);
        untracked(hdr);
        return false;
    }
    req->app_conn = app_conn;
    req->server_conn = server_conn;
    req->attempts = 0;
    note_all_handles(req, hdr, message, server->nodeid);
    entry_header_from(req, hdr);
    pthread_mutex_lock(&server->mutex);
    int rc = insert_entry_nolock(server, req, message, keep);
    const bool kept = rc == 0 && req->request != nullptr;
    pthread_mutex_unlock(&server->mutex);
    if (rc != 0) {
        LOG_ERR("Failed to add to pending_reqs tree for node:%u", server->nodeid);
        free(req);
        untracked(hdr);
        return false;
    }
    // Once in the tree the entry is the server's: a lost server's walk may
    // free it at any moment.
    hdr->cli_unique_value = reinterpret_cast<uintptr_t>(req);
    return kept;
}

bool reenqPendingReq(ServerCtx *server, DaemonMsgHeader *hdr, Connection *server_conn) {
    auto *req = reinterpret_cast<ServerPendingReq *>(static_cast<uintptr_t>(hdr->cli_unique_value));
    if (!req) return false;
    // A retry may go out on another connection than the first send.
    req->server_conn = server_conn;
    LOG_INF("Retrying opcode:0x%x. Retry attempt: %u", hdr->opcode, req->attempts);
    uint8_t *message = req->request;
    note_all_handles(req, hdr, message, server->nodeid);
    entry_header_from(req, hdr);
    pthread_mutex_lock(&server->mutex);
    int rc = insert_entry_nolock(server, req, message, true);
    const bool kept = rc == 0 && req->request != nullptr;
    pthread_mutex_unlock(&server->mutex);
    if (rc != 0) {
        LOG_ERR("Failed to add to pending_reqs tree for node:%u", server->nodeid);
        free(req);
        hdr->cli_unique_value = 0;
        untracked(hdr);
        return false;
    }
    return kept;
}

int deqPendingReq(ServerCtx *server, DaemonMsgHeader *hdr, int free_copy, Connection **app_conn) {
    *app_conn = nullptr;
    if (hdr->cli_unique_value == 0 || static_cast<int64_t>(hdr->inconn) == -1) return -1;
    pthread_mutex_lock(&server->mutex);
    // The cookie only selects among the entries this daemon made.
    auto *req = reinterpret_cast<ServerPendingReq *>(
        search_tree(server->pending_root, hdr->cli_unique_value));
    if (!req) {
        uint32_t node = server->nodeid;
        pthread_mutex_unlock(&server->mutex);
        LOG_ERR("Invalid pending req from Server: %u", node);
        return -1;
    }
    if (req->request) server->pending_count--;
    if (free_copy) free(req->request);
    req->request = nullptr;
    // An answer settled the mark on arrival; an entry taken back after a
    // failed send still counted goes with what it holds.
    const bool counted = req->counted == kCounted;
    const DaemonMsgHeader counted_as = req->header;
    hdr->nonblocking = req->header.nonblocking;
    Connection *conn = req->app_conn;
    uint32_t app_sess = req->header.sess_handle;
    timespec received_at = req->received_at;
    uint64_t key = req->node.key;
    server->pending_root = delete_node(server->pending_root, key, nullptr);
    pthread_mutex_unlock(&server->mutex);
    if (counted) drop_counts(&counted_as, server, 0, true);
    hdr->cli_unique_value = 0;
    if (!server_upcalls.app_connection_open(app_sess, conn, &received_at)) return 1;
    *app_conn = conn;
    return 0;
}

bool get_pending_req_info(ServerCtx *server, uint64_t cookie, PendingReqInfo *info) {
    if (cookie == 0 || !info) return false;
    pthread_mutex_lock(&server->mutex);
    auto *req = reinterpret_cast<ServerPendingReq *>(search_tree(server->pending_root, cookie));
    if (req) {
        info->key_handle = req->key_handle;
        info->ctx_handle = req->ctx_handle;
        info->flags = req->flags;
        info->received_at = req->received_at;
        info->nonblocking = req->header.nonblocking;
        info->sess_handle = req->header.sess_handle;
        info->app_conn = req->app_conn;
    }
    pthread_mutex_unlock(&server->mutex);
    return req != nullptr;
}

ServerPendingReq *getRetryPendingReq(ServerCtx *server, const DaemonMsgHeader *hdr) {
    if (hdr->cli_unique_value == 0 || static_cast<int64_t>(hdr->inconn) == -1) return nullptr;
    if (conf.command_retry_attempt_count <= 0 || conf.command_retry_attempt_time <= 0)
        return nullptr;
    timespec now{};
    if (aw_clock_monotonic(&now) != 0) {
        LOG_ERR("Failed to get time");
        return nullptr;
    }
    ServerPendingReq *retry = nullptr;
    pthread_mutex_lock(&server->mutex);
    auto *req = reinterpret_cast<ServerPendingReq *>(
        search_tree(server->pending_root, hdr->cli_unique_value));
    if (!req) {
        const uint32_t node = server->nodeid;
        pthread_mutex_unlock(&server->mutex);
        LOG_ERR("Invalid pending req from Server: %u", node);
        return nullptr;
    }
    if (!req->request) {
        pthread_mutex_unlock(&server->mutex);
        return nullptr;
    }
    const DaemonMsgHeader &rh = req->header;
    const long elapsed = elapsed_whole_seconds(req->received_at, now);
    // The request's own time limit: its request part (behind the cluster
    // SM header for 'r'), read from the kept copy.
    uint32_t timeout_s = 0;
    DaemonMsgHeader kept;
    memcpy(&kept, req->request, sizeof kept);
    const uint32_t part = rh.msg_type == 'r' ? CLUSTER_SM_HEADER_SIZE : 0;
    if (kept.in_len >= part + HSM_REQ_PART_SIZE)
        memcpy(&timeout_s, req->request + sizeof kept + part + offsetof(HsmReqPart, timeout_s), 4);
    const long time_limit = static_cast<long>(0.3 * static_cast<double>(timeout_s));
    if (req->attempts >= static_cast<uint32_t>(conf.command_retry_attempt_count)) {
        LOG_ERR("Dropping command. max retry attempts(%u) reached for opcode 0x%x msg type 0x%x",
                static_cast<unsigned>(conf.command_retry_attempt_count), rh.opcode, rh.msg_type);
    } else if (elapsed >= conf.command_retry_attempt_time || elapsed >= time_limit) {
        LOG_ERR("Dropping command. max retry time(%lu) elapsed for opcode 0x%x msg type 0x%x",
                static_cast<unsigned long>(elapsed), rh.opcode, rh.msg_type);
    } else {
        retry = static_cast<ServerPendingReq *>(malloc(sizeof(ServerPendingReq)));
        if (!retry) {
            LOG_ERR("Failed to allocate pending request.");
        } else {
            *retry = *req;
            // The retry takes the copy: a lost server's walk, which may run
            // before the answered entry is removed, no longer frees it.
            req->request = nullptr;
            server->pending_count--;
            retry->node = AvlNode{};
            retry->attempts = req->attempts + 1;
            retry->header.cli_unique_value = reinterpret_cast<uintptr_t>(retry);
            retry->header.op_ctx = 0;
        }
    }
    pthread_mutex_unlock(&server->mutex);
    return retry;
}

void free_retry_entry(ServerPendingReq *retry) {
    if (!retry) return;
    free(retry->request);
    free(retry);
}

void retry_cmd(ServerPendingReq *retry) {
    if (server_upcalls.app_connection_open(retry->header.sess_handle, retry->app_conn,
                                           &retry->received_at)) {
        DaemonMsgHeader h = retry->header;
        DaemonMsgHeader kept;
        memcpy(&kept, retry->request, sizeof kept);
        h.app_sess_handle = 0;
        h.in_len = kept.in_len;  // the server leg of an 'r' request is shorter
        // The intake owns the entry and its copy from here.
        server_upcalls.dispatch_app_message(retry->app_conn, nullptr, &h, retry->request);
        return;
    }
    if (retry->header.op_ctx) cleanup_ha_op(retry->header.op_ctx);
    free_retry_entry(retry);
}

void reply_to_pending_apps(ServerPendingReq *req) {
    DaemonMsgHeader h = req->header;
    h.app_sess_handle = h.sess_handle;
    if (server_upcalls.app_connection_open(h.sess_handle, req->app_conn, &req->received_at)) {
        if (h.msg_type == 'V' && (h.opcode == 148 || h.opcode == 162)) {
            send_cached_info_to_app(req->app_conn, &h);
        } else if (h.op_ctx == 0) {
            LOG_DBG("Sending server close error to app");
            h.cli_unique_value = 0;
            sendErrorToApp(req->app_conn, &h, (req->flags & 1) ? 0 : ZYM2_CLUSTER_SERVER_LOST);
        }
    }
    free(req->request);
    req->request = nullptr;
}

namespace {

bool counts_at_all(const DaemonMsgHeader *hdr) {
    return is_crypto_cmd(hdr->msg_type) || counts_session_keygen(hdr);
}

bool names_entry(const DaemonMsgHeader *hdr) {
    return hdr->cli_unique_value != 0 && static_cast<int64_t>(hdr->inconn) != -1;
}

/* Whether a count made for `hdr` is the same as one made for the entry's
 * request: a cookie is the entry's address, which a new request may have
 * taken once the one the header was made for was answered. */
bool counts_alike(const ServerPendingReq *req, const DaemonMsgHeader *hdr) {
    return is_crypto_cmd(req->header.msg_type) == is_crypto_cmd(hdr->msg_type) &&
           counts_session_keygen(&req->header) == counts_session_keygen(hdr);
}

void add_counts(const DaemonMsgHeader *hdr, ServerCtx *server) {
    bool crypto = is_crypto_cmd(hdr->msg_type);
    bool keygen = counts_session_keygen(hdr);
    pthread_mutex_lock(&server->stats_mutex);
    if (crypto) {
        if (server->pending_crypto == 0) {
            aw_clock_monotonic(&server->crypto_mark_time);
            set_crypto_bit(server->nodeid);
        }
        server->pending_crypto++;
    }
    if (keygen) server->pending_sess_keygen++;
    LOG_DBG("Pending cmd count for server %p: crypto:%u, session:%u", static_cast<void *>(server),
            static_cast<unsigned>(server->pending_crypto),
            static_cast<unsigned>(server->pending_sess_keygen));
    pthread_mutex_unlock(&server->stats_mutex);
}

/* `held`: the statistics hold this request (else only the answer's
 * activity is noted). */
void drop_counts(const DaemonMsgHeader *hdr, ServerCtx *server, int answered, bool held) {
    bool crypto = is_crypto_cmd(hdr->msg_type);
    bool keygen = counts_session_keygen(hdr) && held;
    pthread_mutex_lock(&server->stats_mutex);
    if (crypto && answered) {
        aw_clock_monotonic(&server->crypto_mark_time);
        wrr_reset_actual_priority(static_cast<int>(server->nodeid));
    }
    if (crypto && held) {
        if (server->pending_crypto == 0) {
            LOG_ERR("Invalid pending crypto request for server: %d",
                    static_cast<int>(server->nodeid));
            check_and_suspend_server_state_thread(server->nodeid);
        } else if (--server->pending_crypto == 0) {
            check_and_suspend_server_state_thread(server->nodeid);
        }
    }
    if (keygen) {
        if (server->pending_sess_keygen == 0)
            LOG_ERR("Invalid pending session key generation request for server: %d",
                    static_cast<int>(server->nodeid));
        else
            server->pending_sess_keygen--;
    }
    pthread_mutex_unlock(&server->stats_mutex);
}

}  // namespace

void update_server_pending_cmd_stats(const DaemonMsgHeader *hdr, ServerCtx *server) {
    if (!counts_at_all(hdr)) return;
    // Counted first and marked after: whoever finds the mark finds the count.
    add_counts(hdr, server);
    if (!names_entry(hdr)) return;
    pthread_mutex_lock(&server->mutex);
    auto *req = reinterpret_cast<ServerPendingReq *>(
        search_tree(server->pending_root, hdr->cli_unique_value));
    // An entry counted for another kind of request would keep this count
    // for ever: its own answer takes back its own kind.
    const bool marked = req && req->counted == kNotCounted && counts_alike(req, hdr);
    if (marked) req->counted = kCounted;
    pthread_mutex_unlock(&server->mutex);
    // Answered, or its connection dropped, while it was being written:
    // nobody will take this count back.
    if (!marked) drop_counts(hdr, server, 0, true);
}

void reset_server_pending_cmd_stats(const DaemonMsgHeader *hdr, ServerCtx *server, int answered) {
    if (!counts_at_all(hdr)) return;
    bool held = true;
    if (names_entry(hdr)) {
        pthread_mutex_lock(&server->mutex);
        auto *req = reinterpret_cast<ServerPendingReq *>(
            search_tree(server->pending_root, hdr->cli_unique_value));
        held = req && req->counted == kCounted;
        if (req) req->counted = kCountSettled;
        pthread_mutex_unlock(&server->mutex);
    }
    drop_counts(hdr, server, answered, held);
}

namespace {

struct SentOn {
    const Connection *conn;
    std::vector<ServerPendingReq *> found;
    std::vector<DaemonMsgHeader> counted;
};

void collect_sent_on(AvlNode *node, void *arg) {
    auto *sel = static_cast<SentOn *>(arg);
    auto *req = reinterpret_cast<ServerPendingReq *>(node);
    if (req->server_conn != sel->conn) return;
    // A context free or key delete stays: the server still runs, so whether
    // it was carried out is unknown, and its answer must not say it was.
    if (req->header.op_ctx == 0 && !(req->flags & 1)) {
        sel->found.push_back(req);
        return;
    }
    // So does a cluster operation's, which its time limit ends; but no
    // answer can come for it now, so what its send counted goes back here.
    if (req->counted == kCounted) sel->counted.push_back(req->header);
    req->counted = kCountSettled;
}

}  // namespace

void answer_requests_sent_on(ServerCtx *server, const Connection *server_conn) {
    if (!server_conn) return;
    SentOn sel{server_conn, {}, {}};
    std::vector<DaemonMsgHeader> &counted = sel.counted;
    pthread_mutex_lock(&server->mutex);
    traverse_tree(server->pending_root, collect_sent_on, &sel);
    for (ServerPendingReq *req : sel.found) {
        if (req->request) server->pending_count--;
        reply_to_pending_apps(req);
        // Only what its send counted, and its answer did not take back: a
        // send still under way when the connection went counts nothing now.
        if (req->counted == kCounted) counted.push_back(req->header);
        server->pending_root = delete_node(server->pending_root, req->node.key, nullptr);
    }
    pthread_mutex_unlock(&server->mutex);
    // The answers will never come: the server no longer owes these.
    for (const DaemonMsgHeader &h : counted) drop_counts(&h, server, 0, true);
    if (!sel.found.empty())
        LOG_INF("Answered %zu requests pending on a closed connection of Server: %u",
                sel.found.size(), server->nodeid);
}

int sendBuffer_with_header(Connection *conn, const DaemonMsgHeader *hdr, const uint8_t *data,
                           uint32_t len, ServerCtx *server) {
    DaemonMsgHeader h = *hdr;
    if (conf.enable_3des_key_reuse && h.msg_type == 'W' && h.status == 153 && h.nonblocking == 0)
        h.status = 0x4000005a;
    if (h.msg_type != 'r') return send_app_reply(conn, &h, data, len);
    // A Secure Machine reply carries the one-server reply block before its
    // data; the SM status inside the data is big-endian there, host order here.
    uint8_t block[kSmReplyBlockSize] = {0};
    if (server) {
        uint32_t words[3] = {h.status, len, len ? 0u : 0xffffffffu};
        if (h.status == 0 && data && len >= 96) words[0] = get_be32(data + 8);
        memcpy(block, words, sizeof words);
        block[12] = static_cast<uint8_t>(server->nodeid);
        uint32_t count = 1;
        memcpy(block + 524, &count, 4);
        if (words[0] == 622) sm_server_cleanup(server);
    }
    uint64_t version = sm_cluster_version.load();
    memcpy(block + 512, &version, 8);
    std::vector<uint8_t> out(block, block + sizeof block);
    if (len && data) out.insert(out.end(), data, data + len);
    return send_app_reply(conn, &h, out.data(), out.size());  // out_len = len + 544
}

int sendBuffer(Connection *conn, const uint8_t *data, uint32_t len) {
    if (len == 0) {
        LOG_ERR("Invalid buffer length");
        return -1;
    }
    evbuffer *buf = evbuffer_new();
    if (!buf) {
        LOG_ERR("Failed to alloc event buffer");
        return -1;
    }
    int rc = -1;
    if (evbuffer_add(buf, data, len) != 0)
        LOG_ERR("evbuffer_add failed");
    else if (sendToConn(conn, buf) != 1)
        LOG_ERR("Failed to send to connection ");
    else
        rc = 0;
    evbuffer_free(buf);
    return rc;
}

void e2e_send_error_to_app(DaemonMsgHeader *hdr, uint32_t status, ServerCtx *server) {
    LOG_ERR("Sending error %d to app", static_cast<int>(status));
    DaemonMsgHeader h = *hdr;
    h.status = status;
    h.in_len = 0;
    auto *conn = reinterpret_cast<Connection *>(static_cast<uintptr_t>(hdr->inconn));
    if (conn && static_cast<int64_t>(hdr->inconn) != -1)
        sendBuffer_with_header(conn, &h, nullptr, 0, server);
}

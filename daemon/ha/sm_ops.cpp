// The Secure Machine operations for several nodes: one request per
// addressed server (with that server's cookie), one reply entry per node,
// each server's SM conversation state, and one SmReplyBlock answer. Steps
// run under the context's ctx_lock on event threads, and on the main thread
// for the daemon's own clean-up (whose requests therefore leave on each
// server's management connection, see ha_server_link).
#include "sm_ops.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "app_intake.h"
#include "byte_order.h"
#include "clock.h"
#include "daemon_globals.h"
#include "ha_send.h"
#include "loadbalancer.h"
#include "log.h"
#include "net_settings.h"
#include "rsrc_tables.h"
#include "server_ctx.h"
#include "zym2_sm.h"

namespace {

constexpr uint32_t kBadInput = 0x40000089;
constexpr uint32_t kSmBusy = 0x40000053;
constexpr uint32_t kMaxApps = 0x4000005c;
constexpr uint32_t kStateBusy = 0x40000048;
constexpr uint32_t kHsDone = 630;
constexpr uint32_t kHsNotDone = 619;
constexpr uint32_t kSmCookieLost = 622;
constexpr uint32_t kNoWorker = 128;
constexpr uint32_t kNoBuffer = 0x20000000;

enum : uint16_t { kOpSendRecv = 0, kOpHandshake = 1, kOpCleanup = 2 };

SmHaOpPriv *sm_op_priv(OpContext *ctx) {
    return static_cast<SmHaOpPriv *>(ctx->priv);
}

bool own_operation(const OpContext *ctx) {
    return ctx->app_conn == ha_daemon_conn();
}

// The application's index is bits 23-14 of its session handle, so 0 to 1023: a handle of 0xC001
// gives 3.
uint16_t app_index(const OpContext *ctx) {
    return static_cast<uint16_t>((ctx->app_sess_handle >> 14) & 0x3FF);
}

uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The memory is zeroed so that each entry's data starts as NULL and destroy_sm_ha_op_priv can free
// every slot, used or not.
void *create_sm_ha_op_priv(void) {
    void *p = std::calloc(1, sizeof(SmHaOpPriv));
    if (!p) LOG_ERR("Failed to allocate sm handshake priv data");
    return p;
}

void destroy_sm_ha_op_priv(void *p) {
    auto *priv = static_cast<SmHaOpPriv *>(p);
    if (!priv) return;
    for (SmReplyEntry &e : priv->entries) std::free(e.data);
    std::free(priv);
}

// The next entry, counted in reply_count; false when every slot is used.
bool record_entry(OpContext *ctx, uint32_t node, uint32_t status, uint8_t *data, uint32_t len) {
    // The function owns data from the call on: it is either kept in the entry until
    // destroy_sm_ha_op_priv frees it, or freed here when no slot is left. Entries stand in order
    // of arrival, so the slot number says nothing about the node.
    if (ctx->reply_count >= HA_NODES) {
        std::free(data);
        return false;
    }
    sm_op_priv(ctx)->entries[ctx->reply_count] = SmReplyEntry{node, status, len, data};
    ctx->reply_count++;
    return true;
}

struct ServerView {
    uint32_t node;
    uint32_t zone;
    uint32_t state;
    int32_t sm_state;
};

// Copies the fields under one hold of the server's mutex so that they belong together. The copy
// can be out of date as soon as it is returned. Call it without holding s->mutex, which it takes
// itself.
ServerView view_of(ServerCtx *s) {
    pthread_mutex_lock(&s->mutex);
    ServerView v{s->nodeid, s->zoneid, s->state, s->sm_hs_state};
    pthread_mutex_unlock(&s->mutex);
    return v;
}

// Sends one built request on the link for the operation and frees it.
uint32_t send_built(OpContext *ctx, const HaServerLink &link, uint8_t *msg) {
    // The cookie in op_ctx is what leads the server's answer back to this context in
    // wexa_op_context_sm_handler. The message is freed whether or not it could be sent, so the
    // caller must not touch it afterwards.
    auto *h = reinterpret_cast<DaemonMsgHeader *>(msg);
    h->req_id = ctx->app_req_id;
    h->inconn = ~0ull;
    h->op_ctx = ha_op_cookie(ctx);
    const uint32_t w = ha_send_on_link(link, h, msg + sizeof *h, h->in_len);
    std::free(msg);
    return w;
}

// What a builder left: 0 with the message, else the node's status.
uint32_t built(const char *fn, StatusCode rc, const SendTarget &t, const char *alloc_msg,
               uint8_t **msg) {
    *msg = static_cast<uint8_t *>(t.ptr);
    // A builder that failed may still have left a buffer, which is freed here; on any status but 0
    // the caller has nothing to release. Success without a message counts as a failed allocation.
    if (rc != 0) {
        std::free(*msg);
        *msg = nullptr;
        return rc;
    }
    if (!*msg) {
        LOG_ERR_AS(fn, "%s", alloc_msg);
        return kNoBuffer;
    }
    return 0;
}

bool link_to(const char *fn, ServerCtx *s, HaServerLink *link) {
    if (ha_server_link(s, link) == 0) return true;
    LOG_ERR_AS(fn, "Failed to get worker connid");
    return false;
}

uint32_t handshake_on_server(OpContext *ctx, ServerCtx *s, uint8_t *input) {
    const char *fn = "sm_handshake_on_server";
    const ServerView v = view_of(s);
    if (v.sm_state == SM_HS_DONE) {
        LOG_ERR_AS("sm_handshake_on_cluster", "SM handshake already completed on server %d",
                   static_cast<int>(v.node));
        return kHsDone;
    }
    // A handshake starts only from SM_HS_NONE. A server in a state such as SM_HS_SENT or
    // SM_HS_CLEANUP_SENT still waits for the answer to another request, and a second handshake
    // would confuse the state that answer is judged by.
    if (v.sm_state != SM_HS_NONE) return kStateBusy;
    HaServerLink link{};
    if (!link_to(fn, s, &link)) return kNoWorker;
    // The application's record carries its length big-endian; the builder
    // reads host order and converts it back, so every server gets the same.
    uint8_t *record = input + SM_HEADER_SIZE;
    const uint32_t host_len = be32(record);
    std::memcpy(record, &host_len, 4);
    uint8_t response[SM_COOKIE_SIZE + 4] = {};
    // The builder takes the room for the answer from the four bytes behind the cookie, here in
    // host order. buffer_ok has already refused a node_resp_len below SM_HS_ANSWER_HEAD, so the
    // unsigned subtraction can't wrap.
    const uint32_t capacity = ctx->sm_hdr.node_resp_len - SM_HS_ANSWER_HEAD;
    std::memcpy(response + SM_COOKIE_SIZE, &capacity, 4);
    SendTarget t{SEND_TARGET_RETURN, nullptr};
    SmRequestArgs args{};
    args.handle = link.e2e_handle;
    args.request = record;
    args.response = response;
    args.target = &t;
    const StatusCode rc = Zym2SMAppHandShakeWithArgs(&args);
    // A refused build leaves the length as it was: restore big-endian.
    if (be32(record) != host_len) put_be32(record, host_len);
    uint8_t *msg = nullptr;
    const uint32_t st = built(fn, rc, t, "Failed to allocate SM HS buffer", &msg);
    if (st != 0) return st;
    const uint32_t w = send_built(ctx, link, msg);
    if (w != 0) return w;
    // The state changes only once the request has left, so a failed send leaves SM_HS_NONE and a
    // retry is possible. The answer can't overtake this step: its handler needs the ctx_lock that
    // is held here, and so finds SM_HS_SENT.
    pthread_mutex_lock(&s->mutex);
    s->sm_hs_state = SM_HS_SENT;
    pthread_mutex_unlock(&s->mutex);
    return 0;
}

uint32_t send_recv_on_server(OpContext *ctx, ServerCtx *s, uint8_t *input) {
    const char *fn = "sm_common_send_recv_on_server";
    pthread_mutex_lock(&s->mutex);
    const int32_t sm_state = s->sm_hs_state;
    const uint32_t node = s->nodeid;
    // The cookie is copied under the same lock as the state check, so it belongs to the
    // conversation that was found ready. The input buffer is shared by the whole walk: each
    // server's cookie overwrites the previous one, and the request must be built before the next
    // server's turn.
    if (sm_state == SM_HS_DONE) std::memcpy(input + SM_HDR_COOKIE, s->sm_cookie, SM_COOKIE_SIZE);
    pthread_mutex_unlock(&s->mutex);
    if (sm_state != SM_HS_DONE) {
        LOG_ERR_AS("sm_common_send_recv_on_cluster", "SM Handshake not done on server %d state %d",
                   static_cast<int>(node), static_cast<int>(sm_state));
        return kHsNotDone;
    }
    HaServerLink link{};
    if (!link_to(fn, s, &link)) return kNoWorker;
    uint8_t response[SM_HEADER_SIZE] = {};
    // Unlike in the handshake, the room for the answer is given big-endian, in the data length
    // field of an otherwise empty header. buffer_ok guarantees that node_resp_len is at least
    // SM_HEADER_SIZE, so the difference is not negative.
    put_be32(response + SM_HDR_DATA_LEN, ctx->sm_hdr.node_resp_len - SM_HEADER_SIZE);
    SendTarget t{SEND_TARGET_RETURN, nullptr};
    SmRequestArgs args{};
    args.handle = link.e2e_handle;
    args.request = input;
    args.response = response;
    args.target = &t;
    const StatusCode rc = Zym2SMSendRequestWithArgs(&args);
    uint8_t *msg = nullptr;
    const uint32_t st = built(fn, rc, t, "Failed to allocate SM request buffer", &msg);
    if (st != 0) return st;
    return send_built(ctx, link, msg);
}

// Sets *candidate as soon as the server proves to have a conversation, even if the send then
// fails. The request handler uses it to tell "nothing to clean up", which is a success, from
// "every clean-up failed".
uint32_t cleanup_on_server(OpContext *ctx, ServerCtx *s, uint8_t *input, bool *candidate) {
    const char *fn = "sm_cleanup_on_server";
    SmCleanupArgs args{};
    pthread_mutex_lock(&s->mutex);
    const int32_t sm_state = s->sm_hs_state;
    const uint32_t node = s->nodeid;
    if (sm_state == SM_HS_DONE) {
        std::memcpy(input + SM_HDR_COOKIE, s->sm_cookie, SM_COOKIE_SIZE);
        std::memcpy(args.cookie, s->sm_cookie, SM_COOKIE_SIZE);
    }
    pthread_mutex_unlock(&s->mutex);
    if (sm_state != SM_HS_DONE) {
        LOG_ERR_AS("sm_cleanup_on_cluster", "SM Handshake not done on server %d state %d",
                   static_cast<int>(node), static_cast<int>(sm_state));
        return kHsNotDone;
    }
    *candidate = true;
    HaServerLink link{};
    if (!link_to(fn, s, &link)) return kNoWorker;
    SendTarget t{SEND_TARGET_RETURN, nullptr};
    args.handle = link.e2e_handle;
    args.target = &t;
    const StatusCode rc = Zym2SMAppCleanupWithArgs(&args);
    // The stack copy of the cookie is wiped as soon as the builder has used it, before any of the
    // returns below.
    OPENSSL_cleanse(args.cookie, sizeof args.cookie);
    uint8_t *msg = nullptr;
    const uint32_t st = built(fn, rc, t, "Failed to allocate SM cleanup buffer", &msg);
    if (st != 0) return st;
    const uint32_t w = send_built(ctx, link, msg);
    if (w != 0) return w;
    // Set after a successful send only. If the send fails the state stays SM_HS_DONE with its
    // cookie, so the clean-up can be asked for again.
    pthread_mutex_lock(&s->mutex);
    s->sm_hs_state = SM_HS_CLEANUP_SENT;
    pthread_mutex_unlock(&s->mutex);
    return 0;
}

const char *cluster_fn(uint16_t opcode) {
    switch (opcode) {
        case kOpHandshake:
            return "sm_handshake_on_cluster";
        case kOpCleanup:
            return "sm_cleanup_on_cluster";
        default:
            return "sm_common_send_recv_on_cluster";
    }
}

bool buffer_ok(OpContext *ctx, const HaEvent *ev, const ClusterSmHeader &hdr) {
    const char *fn = "validate_sm_req_buffer_len";
    // Without a buffer the size counts as 0, so the first comparison below already refuses the
    // request and the length field is never read through a null pointer.
    const uint32_t size = ev->msg ? ev->msg_size : 0;
    const uint8_t *in = ev->msg;
    if (ctx->opcode == kOpHandshake) {
        // The handshake record begins behind the SM header with its own four-byte length. The sum
        // is made in 64 bits: in 32 bits a length of 0xFFFFFFFF plus 4 would wrap to 3 and a far
        // too short buffer would pass.
        if (size < SM_HEADER_SIZE + 4 ||
            uint64_t{size} < uint64_t{be32(in + SM_HEADER_SIZE)} + SM_HEADER_SIZE + 4) {
            LOG_ERR_AS(fn, "Invalid input size: %d for %s", static_cast<int>(size),
                       "SM App Handshake");
            return false;
        }
        if (hdr.node_resp_len < SM_HS_ANSWER_HEAD) {
            LOG_ERR_AS(fn, "Invalid per node response length in handshake");
            return false;
        }
    } else if (ctx->opcode == kOpSendRecv) {
        if (size < SM_HEADER_SIZE ||
            uint64_t{size} < uint64_t{be32(in + SM_HDR_DATA_LEN)} + SM_HEADER_SIZE) {
            LOG_ERR_AS(fn, "Invalid input size: %d for %s", static_cast<int>(size),
                       "SM Common Send Recv");
            return false;
        }
        if (hdr.node_resp_len < SM_HEADER_SIZE) {
            LOG_ERR_AS(fn, "Invalid per node response length");
            return false;
        }
    }
    return true;
}

bool node_count_ok(OpContext *ctx, const ClusterSmHeader &hdr) {
    // A request that names its nodes in the mask is not counted; the check is for mask 0, which
    // addresses all servers.
    if (hdr.cluster_node_info != 0) return true;
    // Counts the logged-in servers that can take part: those without a conversation for a
    // handshake, those with one for the other operations. With three such servers a
    // resp_node_count of 2 is refused and 3 is accepted. The lock order is clust_srv_lock first,
    // then a server's mutex, as in the other walks.
    const int32_t wanted = ctx->opcode == kOpHandshake ? SM_HS_NONE : SM_HS_DONE;
    uint32_t count = 0;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        const ServerView v = view_of(server_of(it));
        if (v.node < HA_NODES && v.state == SRV_LOGGED_IN && v.sm_state == wanted) ++count;
    }
    pthread_mutex_unlock(&clust_srv_lock);
    if (hdr.resp_node_count >= count) return true;
    LOG_ERR_AS("validate_sm_req_cluster_node_info",
               "Expected response nodes count less than connected nodes");
    return false;
}

// 0 admitted (or not subject to admission), else the answer's status.
uint32_t admit(OpContext *ctx) {
    const char *fn = "is_client_sm_op_ready";
    // Send/receive requests are not admitted one by one: several may run at once, and they neither
    // set nor clear sm_op_in_progress.
    if (ctx->opcode != kOpHandshake && ctx->opcode != kOpCleanup) return 0;
    const bool capable = !own_operation(ctx) && is_app_sm_supported(app_index(ctx));
    uint32_t st = 0;
    pthread_mutex_lock(&g_sm_info.lock);
    // Only one handshake or clean-up runs at a time. A pending clean-up also keeps new handshakes
    // out, but not a clean-up, which takes the pending one over by clearing the mark below.
    if (g_sm_info.sm_op_in_progress ||
        (ctx->opcode == kOpHandshake && g_sm_info.sm_cleanup_pending)) {
        // While an application is connected, a handshake is accepted only from one whose SM flag
        // is already set, for instance to reach servers that joined later.
        st = kSmBusy;
    } else if (ctx->opcode == kOpHandshake && !capable && g_sm_info.sm_app_connected) {
        st = kMaxApps;
    } else {
        if (ctx->opcode == kOpCleanup) g_sm_info.sm_cleanup_pending = 0;
        g_sm_info.sm_op_in_progress = 1;
        // Marks this context as the one that set sm_op_in_progress. The finish steps clear the
        // global mark only for an admitted context, so that an operation that was refused can't
        // release another one's turn.
        sm_op_priv(ctx)->admitted = 1;
    }
    pthread_mutex_unlock(&g_sm_info.lock);
    if (st == kSmBusy) LOG_ERR_AS(fn, "SM operation in progress. Please retry.");
    if (st == kMaxApps) LOG_ERR_AS(fn, "Max SM apps are connected");
    return st;
}

int sm_ha_op_request_handler(OpContext *ctx, HaEvent *ev) {
    LOG_INF("Handling SM HA request (0x%x)", ctx->opcode);
    ClusterSmHeader hdr{};
    std::memcpy(&hdr, ev->sm_header, sizeof hdr);
    // The refusals down to admit have nothing to undo: they set the status and return -1, and the
    // common entry sends the answer. Once admitted, every way out must pass through
    // sm_operation_finish_handler, or sm_op_in_progress would stay set and block all later
    // handshakes and clean-ups.
    if (!buffer_ok(ctx, ev, hdr)) {
        ctx->reply_hdr.status = kBadInput;
        return -1;
    }
    ctx->sm_hdr = hdr;
    if (!node_count_ok(ctx, hdr)) {
        ctx->reply_hdr.status = kBadInput;
        return -1;
    }
    if (const uint32_t st = admit(ctx)) {
        ctx->reply_hdr.status = st;
        return -1;
    }

    const uint16_t op = ctx->opcode;
    const bool known = op == kOpSendRecv || op == kOpHandshake || op == kOpCleanup;
    uint8_t *input = ev->msg;
    uint32_t sent = 0, seen_nodes = 0;
    bool candidate = false;
    // The list lock is held over the whole walk, sends included, and each server's mutex is taken
    // and released inside it.
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it && known; it = it->next) {
        ServerCtx *s = server_of(it);
        const ServerView v = view_of(s);
        // A node that is listed twice gets one request. The range test must come first, because
        // the node number is used as a shift count and as an index into node_status.
        if (v.node >= HA_NODES || (seen_nodes & (1u << v.node))) continue;
        // A mask of 0x5 addresses nodes 0 and 2; a mask of 0 addresses every node.
        if (hdr.cluster_node_info && !(hdr.cluster_node_info & (1u << v.node))) continue;
        // Each request sent will need a reply entry later, so requests under way count against the
        // HA_NODES slots together with the entries already filled.
        if (ctx->reply_count + sent >= HA_NODES) break;
        seen_nodes |= 1u << v.node;
        const auto n = static_cast<int32_t>(v.node);
        if (v.state != SRV_LOGGED_IN) {
            // A server that is not logged in gets its entry at once. It is counted as expected and
            // as replied, which keeps the two counters in balance for complete_if_last.
            set_op_ctx_error(ctx->node_status, s);
            ctx->expected_count++;
            record_entry(ctx, v.node, static_cast<uint32_t>(ctx->node_status[v.node].status),
                         nullptr, 0);
            continue;
        }
        // Both fields are set before the send because they are how this server is recognised
        // later: the answer, the time-out and the loss of the server each look for HA_ST_PENDING
        // together with this very record.
        ctx->node_status[v.node] = ClusterStatusEntry{n, static_cast<int32_t>(HA_ST_PENDING)};
        ctx->node_server[v.node] = s;
        uint32_t st;
        if (op == kOpHandshake)
            st = handshake_on_server(ctx, s, input);
        else if (op == kOpSendRecv)
            st = send_recv_on_server(ctx, s, input);
        else
            st = cleanup_on_server(ctx, s, input, &candidate);
        if (st == 0) {
            LOG_DBG_AS(cluster_fn(op), "sent sm operation(0x%x) on server %d, resp %d", op, n, 0);
            ++sent;
            continue;
        }
        // These two statuses have already been logged by the step itself and are no send failures,
        // so they are only recorded for the node.
        if (st != kHsDone && st != kHsNotDone)
            LOG_ERR_AS(cluster_fn(op),
                       "Failed to send sm operation(0x%x) on server %d state %d, resp %d", op, n,
                       static_cast<int>(view_of(s).sm_state), static_cast<int>(st));
        // Replaces HA_ST_PENDING, so that neither a stray answer nor the loss of the server counts
        // this node a second time.
        ctx->node_status[v.node].status = static_cast<int32_t>(st);
        ctx->expected_count++;
        record_entry(ctx, v.node, st, nullptr, 0);
    }
    pthread_mutex_unlock(&clust_srv_lock);

    SmHaOpPriv *p = sm_op_priv(ctx);
    if (sent != 0) {
        // With three servers of which one is not logged in, both counters stand at 1 after the
        // walk; adding the two sent requests makes 3 expected, and the two answers bring
        // reply_count there.
        ctx->expected_count += sent;
        p->state = SM_ST_ANSWERS;
        return 0;
    }
    // A clean-up that finds no conversation is a success. The answer is sent here and 0 is
    // returned, because -1 would make the common entry answer the application again.
    if (op == kOpCleanup && !candidate) {
        LOG_INF_AS("sm_cleanup_on_cluster", "No valid servers available for SM cleanup");
        ctx->reply_hdr.status = 0;
        sm_operation_finish_handler(ctx);
        p->state = SM_ST_DONE;
        send_status_to_app(ctx);
        return 0;
    }
    LOG_ERR("SM HA op:%p failed on all nodes", static_cast<void *>(ctx));
    // Nothing was sent, either because every addressed server failed or because the opcode is
    // unknown. The finish step gives the turn back and builds the block with the nodes' statuses;
    // the answer itself leaves through the common entry after -1.
    ctx->reply_hdr.status = HA_ST_FAILED;
    sm_operation_finish_handler(ctx);
    return -1;
}

// Only a node still marked HA_ST_PENDING matches. A second answer from the same server, or one
// that comes after its loss was recorded, yields NULL and is dropped instead of being counted
// twice.
ServerCtx *answering_server(OpContext *ctx, const HaEvent *ev, uint32_t *node) {
    ServerCtx *from = ev ? ha_server_of(ev->server_conn) : nullptr;
    if (!from) return nullptr;
    for (uint32_t n = 0; n < HA_NODES; ++n) {
        ServerCtx *s = ctx->node_server[n];
        if (s && s == from && static_cast<uint32_t>(ctx->node_status[n].status) == HA_ST_PENDING) {
            *node = n;
            return s;
        }
    }
    return nullptr;
}

// The status of one server's answer; `data` receives the kept copy.
uint32_t judge_answer(OpContext *ctx, ServerCtx *s, const HaEvent *ev, uint8_t **data,
                      uint32_t *len) {
    const char *fn = "sm_ha_op_reply_handler";
    const bool handshake = ctx->opcode == kOpHandshake;
    const uint32_t status = ev->header.status;
    // An error in the daemon header ends the judgement and no data is kept. If the HSM no longer
    // knows the cookie, the server's conversation is given up as well; a handshake is exempt
    // because it has no cookie yet.
    if (status != 0) {
        if (status == kSmCookieLost && !handshake) sm_server_cleanup(s);
        return status;
    }
    if (!ev->msg || ev->msg_size < SM_HEADER_SIZE) {
        LOG_ERR_AS(fn, "Received empty response from server");
        return HA_ST_FAILED;
    }
    // An answer larger than the room the application announced per node is refused as a whole and
    // not cut, so the application never receives a truncated record.
    if (ev->msg_size > ctx->sm_hdr.node_resp_len) {
        LOG_INF_AS(fn,
                   "Received response of size:%d instead of expected size:%u for SM ctx: %p from "
                   "server: %u",
                   static_cast<int>(ev->msg_size), ctx->sm_hdr.node_resp_len,
                   static_cast<void *>(ctx), view_of(s).node);
        return HA_ST_FAILED;
    }
    *data = static_cast<uint8_t *>(std::malloc(ev->msg_size));
    if (!*data) return HA_ST_FAILED;
    std::memcpy(*data, ev->msg, ev->msg_size);
    *len = ev->msg_size;
    // The copy is made before the SM status is read on purpose: when the HSM reports an error
    // inside its answer, the node's entry carries both that status and the data. The caller must
    // therefore take over *data on a failure too.
    const uint32_t sm_status = be32(ev->msg + SM_HDR_STATUS);
    if (sm_status == kSmCookieLost && !handshake) sm_server_cleanup(s);
    if (sm_status != 0) return sm_status;
    // Without its cookie a handshake answer starts no conversation: no
    // request may later go out with an empty cookie.
    if (handshake && ev->msg_size < SM_HS_ANSWER_HEAD) {
        LOG_ERR_AS("update_server_sm_app_cookie", "Received invalid sm hs response from server %d ",
                   static_cast<int>(view_of(s).node));
        LOG_ERR_AS(fn, "Failed to copy sm cookie");
        return HA_ST_FAILED;
    }
    return 0;
}

// Ends an operation that will get no more answers. The order matters: the finish step builds the
// block from the entries so far, then the overall status is set, then both are sent. The state
// check makes sure that the application is answered only once.
void sm_ha_op_incomplete(OpContext *ctx, int cause) {
    SmHaOpPriv *p = sm_op_priv(ctx);
    if (p->state == SM_ST_DONE) return;
    LOG_ERR("sm ha op ctx %p operation (0x%x) is incomplete", static_cast<void *>(ctx),
            ctx->opcode);
    sm_operation_finish_handler(ctx);
    set_ha_error_status(ctx, cause);
    p->state = SM_ST_DONE;
    send_status_to_app(ctx);
}

void complete_if_last(OpContext *ctx) {
    // The counters meet when the last pending node has answered, since nodes that failed at once
    // were counted on both sides. This relies on record_entry being called exactly once per
    // expected node.
    if (ctx->reply_count != ctx->expected_count) return;
    sm_operation_finish_handler(ctx);
    set_ha_error_status(ctx, 3);
    sm_op_priv(ctx)->state = SM_ST_DONE;
    send_status_to_app(ctx);
}

int sm_ha_op_reply_handler(OpContext *ctx, HaEvent *ev) {
    uint32_t node = 0;
    ServerCtx *s = answering_server(ctx, ev, &node);
    if (!s) {
        LOG_ERR("SM reply from a server this operation does not wait for");
        return 0;
    }
    uint8_t *data = nullptr;
    uint32_t len = 0;
    const uint32_t st = judge_answer(ctx, s, ev, &data, &len);
    const bool handshake = ctx->opcode == kOpHandshake, cleanup = ctx->opcode == kOpCleanup;
    pthread_mutex_lock(&s->mutex);
    const uint32_t zone = s->zoneid;
    // The names are copied under the mutex so that the log lines below can be written after its
    // release. The partition name may fill its field without a terminator, hence the extra zero
    // byte in part.
    char host[sizeof s->hostname];
    std::memcpy(host, s->hostname, sizeof host);
    char part[sizeof s->partition_name + 1] = {};
    std::memcpy(part, s->partition_name, sizeof s->partition_name);
    const unsigned port = get_port_number(s);
    bool set_flag = false, clear_flag = false;
    if (st == 0) {
        // The conversation starts only if the server still waits for this handshake; if its state
        // was reset meanwhile, the answer must not bring it back. judge_answer returned 0, so data
        // is not NULL and holds at least SM_HS_ANSWER_HEAD bytes, with the cookie right behind the
        // header.
        if (handshake && s->sm_hs_state == SM_HS_SENT) {
            s->sm_hs_state = SM_HS_DONE;
            std::memcpy(s->sm_cookie, data + SM_HEADER_SIZE, SM_COOKIE_SIZE);
            set_flag = true;
        } else if (cleanup && s->sm_hs_state == SM_HS_CLEANUP_SENT) {
            // The cookie is wiped in the same locked step that sets SM_HS_NONE, so no send can
            // pick up a cookie of an ended conversation.
            OPENSSL_cleanse(s->sm_cookie, sizeof s->sm_cookie);
            s->sm_hs_state = SM_HS_NONE;
            clear_flag = true;
        }
    } else if (handshake && s->sm_hs_state == SM_HS_SENT) {
        // A failed operation returns the server to the state before the request: SM_HS_NONE after
        // a handshake, SM_HS_DONE with the cookie kept after a clean-up. Left in the "sent" state,
        // the server would refuse every later attempt.
        s->sm_hs_state = SM_HS_NONE;
    } else if (cleanup && s->sm_hs_state == SM_HS_CLEANUP_SENT) {
        s->sm_hs_state = SM_HS_DONE;
    }
    pthread_mutex_unlock(&s->mutex);
    if (set_flag) set_wrr_flags(static_cast<int>(node), WRR_SM_READY, static_cast<int>(zone));
    if (clear_flag) clear_wrr_flags(static_cast<int>(node), WRR_SM_READY, static_cast<int>(zone));
    const char *name = optype_to_str(ctx->opcode, 'r');
    if (st == 0) {
        LOG_INF_AS("sm_ha_op_reply_handler", "%s success from node:%u [%s, %u], partition name:%s",
                   name, node, host, port, part);
        ctx->success_count++;
    } else {
        LOG_ERR_AS("sm_ha_op_reply_handler",
                   "%s failed with error: 0x%X on node:%u [%s, %u], partition name:%s", name, st,
                   node, host, port, part);
    }
    // Overwrites HA_ST_PENDING before the entry is recorded, which is what makes answering_server
    // ignore a repeated answer. record_entry then takes over data, which is NULL when nothing was
    // kept.
    ctx->node_status[node].status = static_cast<int32_t>(st);
    record_entry(ctx, node, st, data, len);
    complete_if_last(ctx);
    return 0;
}

int sm_ha_op_timeout(OpContext *ctx) {
    const bool handshake = ctx->opcode == kOpHandshake, cleanup = ctx->opcode == kOpCleanup;
    // Servers that never answered go back to the state before the request, as after a failed
    // answer. Send/receive requests change no server state and need no such step.
    if (sm_op_priv(ctx)->state != SM_ST_DONE && (handshake || cleanup)) {
        pthread_mutex_lock(&clust_srv_lock);
        // Walks the live list and only compares the pointers in node_server, without following
        // them, so a record that has left the list is not touched here.
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            const uint32_t node = s->nodeid;
            const bool pending =
                node < HA_NODES && ctx->node_server[node] == s &&
                static_cast<uint32_t>(ctx->node_status[node].status) == HA_ST_PENDING;
            if (pending && handshake && s->sm_hs_state == SM_HS_SENT) s->sm_hs_state = SM_HS_NONE;
            if (pending && cleanup && s->sm_hs_state == SM_HS_CLEANUP_SENT)
                s->sm_hs_state = SM_HS_DONE;
            pthread_mutex_unlock(&s->mutex);
        }
        pthread_mutex_unlock(&clust_srv_lock);
    }
    sm_ha_op_incomplete(ctx, HA_CAUSE_TIMEOUT);
    // 0 tells handle_ha_ops_timeout that the operation is over; a positive value would have
    // extended its time limit by that many seconds.
    return 0;
}

void sm_ha_op_server_close(OpContext *ctx, ServerCtx *server) {
    if (sm_op_priv(ctx)->state == SM_ST_DONE) return;
    pthread_mutex_lock(&server->mutex);
    // The conversation ends with the connection, whatever state it was in, so the cookie is wiped
    // even when this operation was only a send/receive.
    server->sm_hs_state = SM_HS_NONE;
    OPENSSL_cleanse(server->sm_cookie, sizeof server->sm_cookie);
    const uint32_t node = server->nodeid;
    pthread_mutex_unlock(&server->mutex);
    if (node >= HA_NODES) return;
    ctx->node_status[node].status = static_cast<int32_t>(HA_ST_SERVER_LOST);
    record_entry(ctx, node, HA_ST_SERVER_LOST, nullptr, 0);
    // Other servers may still answer, so the operation goes on until the lost one was the last.
    // With two servers, one answered and one lost, both counters are at 2 and the partial result
    // is sent now.
    if (ctx->reply_count != ctx->expected_count) return;
    LOG_INF("Last server for HA context %p closed.Sending response to app",
            static_cast<void *>(ctx));
    sm_ha_op_incomplete(ctx, HA_CAUSE_SERVER_LOST);
}

int sm_ha_op_sm_handler(OpContext *ctx, HaEvent *event) {
    SmHaOpPriv *p = sm_op_priv(ctx);
    int r = 0;
    // The first event is the request and later ones are answers. Once the state is SM_ST_DONE,
    // late answers are swallowed with 0, since the application already has its reply.
    switch (p->state) {
        case SM_ST_REQUEST:
            p->ctx = ctx;
            r = event ? sm_ha_op_request_handler(ctx, event) : -1;
            break;
        case SM_ST_ANSWERS:
            return event && !event->from_scard ? sm_ha_op_reply_handler(ctx, event) : 0;
        case SM_ST_DONE:
            return 0;
        default:
            LOG_ERR("Invalid SM state %d", static_cast<int>(p->state));
            r = -1;
    }
    // After -1 the common entry sends the answer, so the state is closed here to keep a later
    // time-out or server loss from sending another.
    if (r == -1) {
        p->state = SM_ST_DONE;
        LOG_ERR("SM command failed.");
    }
    return r;
}

// The application that asked may be gone: its flag is then left alone.
void set_app_sm_flag(OpContext *ctx, int32_t value) {
    const char *fn = "sm_operation_finish_handler";
    if (!is_app_connection_open(ctx->app_sess_handle, ctx->app_conn, &ctx->created)) {
        LOG_ERR_AS(fn, "App connid:0x%lx not open. Failed to update SM status",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ctx->app_conn)));
        return;
    }
    if (update_app_sm_supported_flag(app_index(ctx), value) != 0)
        LOG_ERR_AS(fn, "Failed to update sm supported flag for app id %d", app_index(ctx));
}

bool any_server_sm_ready() {
    bool found = false;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it && !found; it = it->next)
        found = view_of(server_of(it)).sm_state == SM_HS_DONE;
    pthread_mutex_unlock(&clust_srv_lock);
    return found;
}

void finish_handshake(OpContext *ctx) {
    // One server is enough for the handshake to count as a success; the nodes that failed are
    // reported in their own entries.
    const bool succeeded = ctx->success_count != 0;
    bool orphaned = false;
    if (succeeded && !own_operation(ctx)) {
        // The version rises before sm_operation_finish_handler builds the reply block, so the
        // answer already carries the new value.
        sm_cluster_version.fetch_add(1);
        orphaned = !is_app_connection_open(ctx->app_sess_handle, ctx->app_conn, &ctx->created);
        set_app_sm_flag(ctx, 1);
    }
    // All marks change under one hold of the lock. If the turn were given back before the pending
    // clean-up was set, another handshake could be admitted in between.
    pthread_mutex_lock(&g_sm_info.lock);
    if (sm_op_priv(ctx)->admitted) g_sm_info.sm_op_in_progress = 0;
    if (succeeded) g_sm_info.sm_app_connected = 1;
    // Conversations whose application left before they were set up would
    // block every later handshake: the daemon ends them itself.
    if (orphaned) g_sm_info.sm_cleanup_pending = 1;
    pthread_mutex_unlock(&g_sm_info.lock);
}

void sm_finish_cleanup(OpContext *ctx) {
    const bool own = own_operation(ctx);
    // Looks at every server in the list and not only at those addressed: after a clean-up of node
    // 1 alone, a conversation on node 2 keeps the application connected and its flag set.
    const bool remains = any_server_sm_ready();
    if (!remains && !own) {
        sm_cluster_version.fetch_add(1);
        set_app_sm_flag(ctx, 0);
    }
    pthread_mutex_lock(&g_sm_info.lock);
    if (sm_op_priv(ctx)->admitted) g_sm_info.sm_op_in_progress = 0;
    if (remains) {
        // When the daemon's own clean-up leaves a conversation behind, the mark is set again and
        // check_pending_sm_cleanup starts another round. After an application's clean-up, a new
        // attempt is left to the application.
        if (own) g_sm_info.sm_cleanup_pending = 1;
    } else {
        if (own) g_sm_info.sm_cleanup_pending = 0;
        // With no conversation left, admit lets a handshake in again from an application that has
        // no SM flag.
        g_sm_info.sm_app_connected = 0;
    }
    pthread_mutex_unlock(&g_sm_info.lock);
}

void build_reply_block(OpContext *ctx) {
    const char *fn = "sm_ha_op_create_app_resp";
    SmHaOpPriv *p = sm_op_priv(ctx);
    const uint32_t count = ctx->reply_count < HA_NODES ? ctx->reply_count : HA_NODES;
    // The sum is kept in 64 bits, and a total above UINT32_MAX is treated like a failed
    // allocation. In both cases the function returns without a block, and the answer goes out with
    // the status alone.
    uint64_t total = SM_REPLY_BLOCK_SIZE;
    for (uint32_t i = 0; i < count; ++i) total += p->entries[i].data ? p->entries[i].len : 0;
    auto *out = total <= UINT32_MAX
                    ? static_cast<uint8_t *>(std::calloc(1, static_cast<size_t>(total)))
                    : nullptr;
    if (!out) {
        LOG_ERR_AS(fn, "Failed to allocate memory: %u", static_cast<unsigned>(total));
        return;
    }
    SmReplyBlock block{};
    uint32_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const SmReplyEntry &e = p->entries[i];
        const bool has = e.data && e.len;
        SmNodeReply &r = block.entries[i];
        r.status = static_cast<int32_t>(e.status);
        r.data_len = static_cast<int32_t>(has ? e.len : 0);
        // Offsets count from the end of the fixed block, where the data lies without gaps. Entries
        // of 100, 0 and 60 bytes get the offsets 0, -1 and 100, and the buffer is
        // SM_REPLY_BLOCK_SIZE + 160 bytes long.
        r.data_offset = has ? static_cast<int32_t>(offset) : -1;
        r.node_id = static_cast<uint8_t>(e.node);
        if (has) {
            std::memcpy(out + SM_REPLY_BLOCK_SIZE + offset, e.data, e.len);
            offset += e.len;
        }
        block.entry_count++;
    }
    block.sm_cluster_version = sm_cluster_version.load();
    std::memcpy(out, &block, sizeof block);
    // The context takes over out, while the entries keep their own copies until the private data
    // is destroyed. The variant without locking is used because the caller already holds ctx_lock.
    update_common_buf_ptr_nolock(ctx, out, static_cast<uint32_t>(total));
}

}  // namespace

const HaOpHandlers kSmHaOpHandlers = {
    create_sm_ha_op_priv,
    destroy_sm_ha_op_priv,
    sm_ha_op_timeout,
    sm_ha_op_server_close,
    sm_ha_op_sm_handler,
    nullptr,
    nullptr,
};

// Must run under ctx_lock, once per admitted operation and before the answer is sent. The global
// marks and the cluster version are settled first because the block reports that version. The
// daemon's own operations have no application to answer and get no block.
void sm_operation_finish_handler(OpContext *ctx) {
    if (ctx->opcode == kOpHandshake) finish_handshake(ctx);
    if (ctx->opcode == kOpCleanup) sm_finish_cleanup(ctx);
    if (!own_operation(ctx)) build_reply_block(ctx);
}

void sm_cleanup_on_all_servers(void) {
    auto *body = static_cast<uint8_t *>(std::calloc(1, SM_HEADER_SIZE));
    if (!body) {
        LOG_ERR("Failed to allocate memory:%s", "sm_cleanup_on_all_servers");
        return;
    }
    DaemonMsgHeader h{};
    h.msg_type = 'r';
    h.opcode = kOpCleanup;
    // All ones, as in run_daemon_operation, stands for the daemon itself as the requester.
    h.inconn = ~0ull;
    h.in_len = SM_HEADER_SIZE;
    ClusterSmHeader sm{};
    sm.req_flag = 4;
    // The full mask addresses every node and, being nonzero, also skips the count check in
    // node_count_ok.
    sm.cluster_node_info = 0xFFFFFFFF;
    sm.node_resp_len = SM_HEADER_SIZE;
    sm.resp_node_count = HA_NODES;
    HaEvent ev{};
    ev.header = h;
    std::memcpy(ev.sm_header, &sm, sizeof sm);
    ev.msg = body;
    ev.msg_size = SM_HEADER_SIZE;
    // The result is not needed: if a started clean-up leaves conversations behind,
    // sm_finish_cleanup sets sm_cleanup_pending again.
    wexa_op_context_sm_handler(&h, &ev, HA_MODE_REQUEST);
    // The operation may have put another buffer in ev.msg; that one is freed in addition to body,
    // and the comparison prevents a double free.
    if (ev.msg != body) std::free(ev.msg);
    std::free(body);
}

namespace {
// When the last clean-up round was started. It has no lock of its own and is used only by
// check_pending_sm_cleanup.
timespec sm_cleanup_time{};
}  // namespace

void check_pending_sm_cleanup(void) {
    timespec now{};
    if (aw_clock_monotonic(&now) != 0) {
        LOG_ERR("Failed to current time");
        return;
    }
    // At least one whole second lies between two rounds, so a server whose clean-up keeps failing
    // is not asked again on each call.
    if (elapsed_whole_seconds(sm_cleanup_time, now) < 1) return;
    pthread_mutex_lock(&g_sm_info.lock);
    const bool start = g_sm_info.sm_cleanup_pending && !g_sm_info.sm_op_in_progress;
    // The mark is cleared before the start so that a failure during the round can set it anew. The
    // lock must be released before sm_cleanup_on_all_servers, because admit and sm_finish_cleanup
    // take it themselves on this thread.
    if (start) g_sm_info.sm_cleanup_pending = 0;
    pthread_mutex_unlock(&g_sm_info.lock);
    if (!start) return;
    LOG_INF("Handling pending SM cleanup");
    sm_cleanup_on_all_servers();
    if (aw_clock_monotonic(&sm_cleanup_time) != 0) LOG_ERR("Failed to get sm cleanup time");
}

// What the four token operations share: the fan-out to every logged-in
// server on its management connection (token traffic stays off the worker
// connections that carry the applications' crypto requests), the lookup of
// the answering server, and the early ends. Under the operation's ctx_lock.
#include <cstdlib>

#include "connection.h"
#include "daemon_globals.h"
#include "ha_send.h"
#include "log.h"
#include "server_ctx.h"
#include "token_ops.h"

// Overwrites three header fields in place. The rest stays as the builder wrote it, in_len
// included, which token_send_to_server reads next to size the message.
void token_complete_header(OpContext *ctx, uint8_t *msg) {
    auto *h = reinterpret_cast<DaemonMsgHeader *>(msg);
    h->inconn = ~0ull;
    h->op_ctx = ha_op_cookie(ctx);
    h->req_id = 0;
}

// Serves the fan-out and also the list operation, which calls it again for a node's next page. The
// built message belongs to this function from the builder's return until it is freed below.
uint32_t token_send_to_server(OpContext *ctx, ServerCtx *server, uint32_t node, TokenBuildFn build,
                              const void *arg) {
    HaServerLink link{};
    if (ha_mgmt_link(server, &link) != 0) return HA_ST_FAILED;
    uint8_t *msg = nullptr;
    const uint32_t rc = build(ctx, node, link.e2e_handle, arg, &msg);
    // A builder may fail and still leave a message, or return 0 without one; both end here. Apart
    // from TOKEN_SKIP, the builder's own code is folded into HA_ST_FAILED.
    if (rc != 0 || !msg) {
        std::free(msg);
        return rc == TOKEN_SKIP ? TOKEN_SKIP : HA_ST_FAILED;
    }
    token_complete_header(ctx, msg);
    auto *h = reinterpret_cast<DaemonMsgHeader *>(msg);
    // The send may grow in_len (audit data): the block keeps its built size.
    const size_t size = sizeof *h + h->in_len;
    const uint32_t w = ha_send_on_link(link, h, msg + sizeof *h, h->in_len);
    ha_free_wiped(msg, size);  // tokens travel in it
    return w == 0 ? 0 : HA_ST_FAILED;
}

// The returned count becomes the caller's expected_count, so it must cover exactly the nodes left
// pending. With three servers, one not logged in and one whose send fails, it returns 1 and a
// single answer completes the operation.
uint32_t token_fan_out(OpContext *ctx, const TokenFanOut &f) {
    uint32_t sent = 0;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        const uint32_t node = s->nodeid;
        const uint32_t state = s->state;
        pthread_mutex_unlock(&s->mutex);
        // node indexes node_status and node_server below, so a server without a valid index is
        // passed over with no status recorded.
        if (node >= HA_NODES) continue;
        if (state != SRV_LOGGED_IN) {
            set_op_ctx_error(ctx->node_status, s);
            continue;
        }
        const auto n = static_cast<int32_t>(node);
        const uint32_t st = token_send_to_server(ctx, s, node, f.build, f.arg);
        if (st == TOKEN_SKIP) continue;
        if (st != 0) {
            LOG_ERR_AS(f.log_as, f.fail_fmt, n, static_cast<int>(st));
            ctx->node_status[node] = ClusterStatusEntry{n, static_cast<int32_t>(HA_ST_FAILED)};
            continue;
        }
        LOG_INF_AS(f.log_as, f.sent_fmt, n, 0);
        // Pending status and the node_server entry go together: token_answer_node accepts an
        // answer only when both are there. Skipped and failed nodes never get the entry here.
        ctx->node_status[node] = ClusterStatusEntry{n, static_cast<int32_t>(HA_ST_PENDING)};
        ctx->node_server[node] = s;
        ++sent;
    }
    pthread_mutex_unlock(&clust_srv_lock);
    if (sent == 0) LOG_ERR_AS(f.log_as, "%s", f.none_text);
    return sent;
}

int token_answer_node(OpContext *ctx, const HaEvent *ev) {
    if (!ev || !ev->server_conn) {
        LOG_ERR("Token answer without a server connection");
        return -1;
    }
    ServerCtx *from = ha_server_of(ev->server_conn);
    for (uint32_t node = 0; node < HA_NODES; ++node) {
        ServerCtx *s = ctx->node_server[node];
        if (!s || s != from) continue;
        // A node leaves the pending state once its answer is recorded, so a second answer cannot
        // raise reply_count again. List pages keep the node pending until its last page, which
        // lets several answers through.
        if (static_cast<uint32_t>(ctx->node_status[node].status) != HA_ST_PENDING) {
            LOG_ERR("Unexpected token answer from node %u", node);
            return -1;
        }
        return static_cast<int>(node);
    }
    LOG_ERR("Token answer from a server this operation did not use");
    return -1;
}

int token_take_answer(OpContext *ctx, const HaEvent *ev) {
    const int node = token_answer_node(ctx, ev);
    if (node < 0) return -1;
    ctx->node_status[node] = ClusterStatusEntry{node, static_cast<int32_t>(ev->header.status)};
    ctx->reply_count++;
    return node;
}

void token_finish_if_all_in(OpContext *ctx, uint32_t *state,
                            uint32_t (*build_answer)(OpContext *ctx)) {
    if (ctx->reply_count != ctx->expected_count) return;
    // The builder's result is not used on this path; the status comes from success_count alone.
    // With three answers of which one succeeded, the application gets status 0.
    build_answer(ctx);
    ctx->reply_hdr.status = ctx->success_count ? 0 : HA_ST_FAILED;
    *state = TOKEN_ST_DONE;
    send_status_to_app(ctx);
}

int token_state_machine(OpContext *ctx, HaEvent *ev, uint32_t *state, const TokenSteps &steps) {
    if (ev && ev->from_scard) {
        // The smart-card link's frames name contexts too; no token
        // operation asks it for anything.
        LOG_ERR("Smart-card frame for %s ignored", steps.op);
        return 0;
    }
    switch (*state) {
        case TOKEN_ST_REQUEST:
            // A null event in this state means there is no request to work on, so the operation is
            // refused. While answers are awaited a null event changes nothing.
            return ev ? steps.request(ctx, ev) : token_refuse(ctx, state, steps.refusal);
        case TOKEN_ST_ANSWERS:
            return ev ? steps.answer(ctx, ev) : 0;
        case TOKEN_ST_DONE:
            return 0;
        default:
            LOG_ERR(steps.invalid_fmt, static_cast<int>(*state));
            return token_refuse(ctx, state, HA_ST_FAILED);
    }
}

void token_incomplete(OpContext *ctx, uint32_t *state, int cause, const char *what,
                      uint32_t (*build_answer)(OpContext *ctx)) {
    if (*state == TOKEN_ST_DONE) return;
    LOG_ERR(what, ctx->opcode);
    set_ha_error_status(ctx, cause);
    // Saved before the builder runs, because the builder works on the same context. If it returns
    // 183, that is sent; if it returns 0, this saved status is.
    const uint32_t common = ctx->reply_hdr.status;
    const uint32_t r = build_answer(ctx);
    ctx->reply_hdr.status = r != 0 ? r : common;
    *state = TOKEN_ST_DONE;
    send_status_to_app(ctx);
}

void token_server_close(OpContext *ctx, ServerCtx *server, uint32_t *state, const char *what,
                        uint32_t (*build_answer)(OpContext *ctx)) {
    if (*state == TOKEN_ST_DONE) return;
    // A lost server only ends the operation when count_lost_server says so; otherwise the
    // remaining answers are still awaited.
    if (count_lost_server(ctx, server))
        token_incomplete(ctx, state, HA_CAUSE_SERVER_LOST, what, build_answer);
}

uint32_t token_answer_len(const OpContext *ctx, uint32_t full, uint32_t head) {
    // The size is split over two fields, low 16 bits first. For a full answer of 256 bytes and a
    // head of 16, an announced 100 gives 100, 0 gives 16 and 1000 gives 256.
    const uint32_t asked = ctx->reply_hdr.out_len | (uint32_t{ctx->reply_hdr.out_len2} << 16);
    const uint32_t room = asked > head ? asked : head;
    return full < room ? full : room;
}

int token_refuse(OpContext *ctx, uint32_t *state, uint32_t status) {
    // Prepares the answer but does not send it here, unlike the early ends. The fixed -1 lets a
    // step return this call directly.
    create_std_response_for_ha_ctx(ctx, status);
    *state = TOKEN_ST_DONE;
    return -1;
}

// Approve token (219) on the cluster: the token(s) and the signed approvals
// go to every logged-in server; each server's per-approval statuses are
// gathered, and the servers that reached their required approvals are
// recorded as holding the approved token, which then routes uses of the key
// to them. An approval counts as pending from its acceptance until it is
// handed over or given up; the limit check and that count are one step
// under token_count_lock. Under the operation's ctx_lock.
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "log.h"
#include "mxn_tokens.h"
#include "server_ctx.h"
#include "token_ops.h"
#include "zym2_users.h"

namespace {

constexpr uint32_t kSeveralTokens = 0x01;
constexpr uint32_t kStatusRow = 128; /* TOKEN_MAX_NODES x 4 bytes per approval */
constexpr const char *kApproveIncomplete = "Approve Token (0x%x) is incomplete";

ApproveTokenPriv *approve_token_priv(OpContext *ctx) {
    return static_cast<ApproveTokenPriv *>(ctx->priv);
}

void *create_approve_token_priv(void) {
    auto *p = static_cast<ApproveTokenPriv *>(std::calloc(1, sizeof(ApproveTokenPriv)));
    if (!p) {
        LOG_ERR("Failed to allocate approve token priv data");
        return nullptr;
    }
    for (uint32_t i = 0; i < TOKEN_MAX_NODES; ++i) {
        p->approved_nodes[i] = -1;
        p->approved_zones[i] = -1;
    }
    return p;
}

void destroy_approve_token_priv(void *v) {
    auto *p = static_cast<ApproveTokenPriv *>(v);
    if (p) {
        std::free(p->approval_status);
        std::free(p->tokens);
    }
    std::free(p);
}

// What every server is sent, pointing into the application's request.
struct ApproveRequest {
    const uint8_t *single; /* or NULL with several tokens */
    uint16_t token_count;
    const uint8_t *tokens;
    const ApprovalRecord *approvals;
};

void drop_pending(void) {
    pthread_mutex_lock(&token_count_lock);
    if (num_pending_approve_tokens > 0) num_pending_approve_tokens--;
    pthread_mutex_unlock(&token_count_lock);
}

// One accepted approval more, unless approved and pending tokens would pass
// the limit; one locked step so concurrent approvals cannot pass it together.
bool take_pending(void) {
    pthread_mutex_lock(&token_count_lock);
    const bool full =
        uint32_t{token_count} + uint32_t{num_pending_approve_tokens} > APPROVED_TOKENS_MAX_SUM;
    if (!full) num_pending_approve_tokens++;
    pthread_mutex_unlock(&token_count_lock);
    return !full;
}

// The record keeps the token area; a single token without one stands for
// it (a one-token approval sends no area).
bool keep_tokens(ApproveTokenPriv *p, const ApproveRequest &r) {
    const uint8_t *from = r.token_count ? r.tokens : r.single;
    const uint32_t count = r.token_count ? r.token_count : (r.single ? 1 : 0);
    const size_t bytes = size_t{TOKEN_LEN} * count;
    p->tokens = count ? static_cast<uint8_t *>(std::malloc(bytes)) : nullptr;
    if (!p->tokens) {
        LOG_ERR("Unable to allocate memory %lu bytes", static_cast<unsigned long>(bytes));
        return false;
    }
    std::memcpy(p->tokens, from, bytes);
    p->token_count = count;
    return true;
}

uint32_t build_approve_token(OpContext *ctx, uint32_t node, uint32_t session, const void *arg,
                             uint8_t **msg) {
    const auto &r = *static_cast<const ApproveRequest *>(arg);
    ApproveTokenPriv *p = approve_token_priv(ctx);
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    const StatusCode rc = Zym2ApproveToken3(
        session, r.single, r.token_count, r.tokens, static_cast<uint16_t>(p->n_approvals),
        r.approvals, &p->approval_status[size_t{node} * p->n_approvals], &target, nullptr);
    *msg = static_cast<uint8_t *>(target.ptr);
    if (rc != 0 || !*msg) {
        LOG_ERR_AS("approve_token_from_server", "Failed to approve token from server: %d ret %d",
                   static_cast<int>(node), static_cast<int>(rc));
        return rc != 0 ? rc : HA_ST_FAILED;
    }
    if (!p->tokens && !keep_tokens(p, r)) {
        std::free(*msg);
        *msg = nullptr;
        return HA_ST_FAILED;
    }
    return 0;
}

// Hands the servers' approvals over to the routing records (the pending
// count falls there), then the answer: 24 bytes, then every node's row of
// per-approval statuses (128 x approvals bytes, that length at 8), cut to
// what the application takes (an application of one HSM asks for one row).
uint32_t build_approve_answer(OpContext *ctx) {
    ApproveTokenPriv *p = approve_token_priv(ctx);
    if (p->state == TOKEN_ST_ANSWERS) {
        MxnApproval a{};
        a.key_handle = p->key_handle;
        std::memcpy(a.servers, p->approved_nodes, sizeof a.servers);
        std::memcpy(a.zones, p->approved_zones, sizeof a.zones);
        a.num_servers = p->approved_count;
        a.num_tokens = p->token_count;
        a.tokens = p->tokens;
        a.token_type = p->service;
        new_approved_token(&a);
    } else {
        drop_pending();
    }
    const uint32_t rows = kStatusRow * p->n_approvals;
    const uint32_t full = APPROVE_REPLY_LEN + rows;
    auto *body = static_cast<uint8_t *>(std::calloc(1, full));
    if (!body) {
        LOG_ERR("%s(): Failed to allocate memory: %u", "approve_token_send_to_app", full);
        return 0;
    }
    put_be32(body + 8, rows);
    if (p->approval_status) std::memcpy(body + APPROVE_REPLY_LEN, p->approval_status, rows);
    update_common_buf_ptr_nolock(ctx, body, token_answer_len(ctx, full, APPROVE_REPLY_LEN));
    return 0;
}

int approve_token_request(OpContext *ctx, HaEvent *ev) {
    ApproveTokenPriv *p = approve_token_priv(ctx);
    const uint8_t *m = ev->msg;
    const uint32_t size = m ? ev->msg_size : 0;
    if (size < APPROVE_BODY_LEN || get_be16(m + 106) == 0) {
        LOG_ERR("Invalid input");
        return token_refuse(ctx, &p->state, TOKEN_ST_BAD_INPUT);
    }
    ApproveRequest r{};
    const bool several = (m[11] & kSeveralTokens) != 0;
    r.token_count = get_be16(m + 104);
    const uint16_t approvals = get_be16(m + 106);
    if (several && (size < APPROVE_MULTI_MIN || r.token_count == 0)) {
        LOG_ERR("Invalid input for multi token");
        return token_refuse(ctx, &p->state, TOKEN_ST_BAD_INPUT);
    }
    // The tokens and approvals are read from the request: they must be there.
    const uint64_t need = uint64_t{APPROVE_BODY_LEN} + uint64_t{TOKEN_LEN} * r.token_count +
                          uint64_t{APPROVAL_RECORD_LEN} * approvals;
    if (need > size) {
        LOG_ERR("Invalid input");
        return token_refuse(ctx, &p->state, TOKEN_ST_BAD_INPUT);
    }
    r.single = several ? nullptr : m + 24;
    r.tokens = r.token_count ? m + APPROVE_BODY_LEN : nullptr;
    r.approvals =
        reinterpret_cast<const ApprovalRecord *>(m + APPROVE_BODY_LEN + TOKEN_LEN * r.token_count);
    p->key_handle = several ? get_be64(m + 120) : get_be64(m + 32);
    p->service = several ? get_be16(m + 114) : get_be16(m + 26);
    if (p->key_handle == 0) {
        LOG_ERR("Invalid key handle");
        return token_refuse(ctx, &p->state, TOKEN_ST_BAD_INPUT);
    }
    if (is_mxn_key_approved(p->key_handle, p->service, nullptr, 0)) {
        LOG_ERR("Approved token for requested type already exists");
        return token_refuse(ctx, &p->state, TOKEN_ST_ALREADY_APPROVED);
    }
    p->approval_status =
        static_cast<uint32_t *>(std::calloc(TOKEN_MAX_NODES, sizeof(uint32_t) * approvals));
    if (!p->approval_status) {
        LOG_ERR("Failed to allocate memory");
        return token_refuse(ctx, &p->state, TOKEN_ST_NO_MEMORY);
    }
    if (!take_pending()) {
        LOG_ERR("Max supported approved tokens reached");
        return token_refuse(ctx, &p->state, TOKEN_ST_LIMIT);
    }
    p->n_approvals = approvals;
    const TokenFanOut f{build_approve_token,
                        &r,
                        "approve_token_from_cluster",
                        "approve token from server %d, resp: %d",
                        "Failed to approve tokens from server %d, resp %d",
                        "Couldn't send approve token to any server"};
    const uint32_t sent = token_fan_out(ctx, f);
    if (sent == 0) {
        drop_pending();
        return token_refuse(ctx, &p->state, HA_ST_FAILED);
    }
    p->state = TOKEN_ST_ANSWERS;
    ctx->expected_count = sent;
    return 0;
}

uint32_t zone_of(ServerCtx *s) {
    pthread_mutex_lock(&s->mutex);
    const uint32_t zone = s->zoneid;
    pthread_mutex_unlock(&s->mutex);
    return zone;
}

int approve_token_answer(OpContext *ctx, HaEvent *ev) {
    ApproveTokenPriv *p = approve_token_priv(ctx);
    const int node = token_take_answer(ctx, ev);
    if (node < 0) return 0;
    const uint32_t status = ev->header.status;
    const uint8_t *b = ev->msg;
    const uint32_t len = b ? ev->msg_size : 0;
    if ((status != 0 && status != TOKEN_ST_BUFFER_SMALL) || len < APPROVE_REPLY_LEN) {
        LOG_ERR("Approve token failed on server: %d", node);
        if (status == 0) ctx->node_status[node].status = static_cast<int32_t>(HA_ST_FAILED);
    } else {
        ctx->success_count++;
        LOG_INF("approveToken reply from node %d", node);
        if (uint64_t{len} >= APPROVE_REPLY_LEN + uint64_t{4} * p->n_approvals) {
            uint32_t *row =
                &p->approval_status[size_t{static_cast<uint32_t>(node)} * p->n_approvals];
            for (uint32_t i = 0; i < p->n_approvals; ++i)
                row[i] = get_be32(b + APPROVE_REPLY_LEN + 4 * i);
        } else {
            LOG_INF(
                "Skipping approval status update for server: %u. (Received response length: %d)",
                static_cast<unsigned>(node), static_cast<int>(len));
        }
        if (get_be32(b + 20) >= get_be32(b + 16)) {
            p->approved_count++;
            p->approved_nodes[node] = node;
            p->approved_zones[node] = static_cast<int32_t>(zone_of(ctx->node_server[node]));
        }
    }
    token_finish_if_all_in(ctx, &p->state, build_approve_answer);
    return 0;
}

const TokenSteps kApproveTokenSteps = {"approve token",       "Invalid approve token state %d",
                                       kApproveIncomplete,    TOKEN_ST_BAD_INPUT,
                                       approve_token_request, approve_token_answer,
                                       build_approve_answer};

}  // namespace

const HaOpHandlers kApproveTokenHandlers = {
    create_approve_token_priv,
    destroy_approve_token_priv,
    token_timeout<&kApproveTokenSteps>,
    token_close<&kApproveTokenSteps>,
    token_handler<&kApproveTokenSteps>,
    nullptr,
    nullptr,
};

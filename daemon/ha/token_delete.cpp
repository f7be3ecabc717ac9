// Delete token (222) on the cluster: every logged-in server deletes by the
// request's type (0 the given tokens, each server only its own; 8 every
// token of the first token's key; 2 and 4 without tokens), and the daemon
// forgets its approved-token records of what each server deleted. Under the
// operation's ctx_lock.
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "log.h"
#include "mxn_tokens.h"
#include "token_ops.h"
#include "zym2_users.h"

namespace {

// Relays one delete request to the cluster and turns the servers' answers into a single reply. The
// request step checks the message, keeps the tokens and type in the operation's private data, and
// has token_fan_out call the build step for the servers. Each answer then updates that server's
// status and, on success, the approved-token records. The kept tokens are read in both phases, so
// they must live until the private data is destroyed. The shared token_* templates drive these
// steps through the table at the end.
constexpr uint32_t kAnswerLen = 16;
constexpr uint32_t kDeleteGiven = 0, kDeleteKey = 8;
constexpr const char *kDeleteIncomplete = " Del Token (0x%x) is incomplete";

DelTokenPriv *delete_token_priv(OpContext *ctx) {
    return static_cast<DelTokenPriv *>(ctx->priv);
}

// Zeroed memory leaves tokens null, so destroying the data is fine even when the request was
// refused before any token was copied.
void *create_del_token_priv(void) {
    void *p = std::calloc(1, sizeof(DelTokenPriv));
    if (!p) LOG_ERR("Failed to allocate del token priv data");
    return p;
}

void destroy_del_token_priv(void *v) {
    auto *p = static_cast<DelTokenPriv *>(v);
    if (p) std::free(p->tokens);
    std::free(p);
}

// The token of the request that names `node`, or NULL.
const uint8_t *own_token(const DelTokenPriv *p, uint32_t node) {
    // Stops before a partial token, and does not run at all when tokens_len is 0 and tokens is
    // null. With tokens naming nodes 0, 2 and 5, node 2 gets the second one and node 1 gets NULL.
    // If two tokens name the same node, the first is returned.
    for (uint32_t at = 0; at + TOKEN_LEN <= p->tokens_len; at += TOKEN_LEN)
        if (get_be32(p->tokens + at + 4) == node) return p->tokens + at;
    return nullptr;
}

uint32_t build_del_token(OpContext *ctx, uint32_t node, uint32_t session, const void *,
                         uint8_t **msg) {
    const DelTokenPriv *p = delete_token_priv(ctx);
    // Stays null for types other than 0 and 8, which go out with length 0.
    const uint8_t *token = nullptr;
    if (p->del_type == kDeleteKey) {
        token = p->tokens_len >= TOKEN_LEN ? p->tokens : nullptr;
    } else if (p->del_type == kDeleteGiven) {
        token = own_token(p, node);
        if (!token) {
            LOG_INF("No token for server: %d", static_cast<int>(node));
            // Records why this server has no part in the delete, as TOKEN_SKIP means no message
            // was built for it.
            ctx->node_status[node] = ClusterStatusEntry{static_cast<int32_t>(node),
                                                        static_cast<int32_t>(TOKEN_ST_NOT_FOUND)};
            return TOKEN_SKIP;
        }
    }
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    const StatusCode rc =
        Zym2DeleteToken2(session, token, token ? TOKEN_LEN : 0, p->del_type, &target, nullptr);
    *msg = static_cast<uint8_t *>(target.ptr);
    // A zero return code without a message still counts as a failure, so the caller never gets 0
    // with nothing to send.
    if (rc != 0 || !*msg) {
        LOG_ERR_AS("del_token_from_server", "Unable to delete token from server: %d",
                   static_cast<int>(node));
        return rc != 0 ? rc : HA_ST_FAILED;
    }
    return 0;
}

// The body is 16 zero bytes whatever the servers answered; their results stay in node_status and
// success_count.
uint32_t build_del_answer(OpContext *ctx) {
    auto *body = static_cast<uint8_t *>(std::calloc(1, kAnswerLen));
    if (!body) {
        LOG_ERR("Failed to allocate memory: %d", static_cast<int>(kAnswerLen));
        return 0;
    }
    update_common_buf_ptr_nolock(ctx, body, kAnswerLen);
    return 0;
}

int del_token_request(OpContext *ctx, HaEvent *ev) {
    const char *none = "Couldn't delete token even from a single server";
    DelTokenPriv *p = delete_token_priv(ctx);
    uint32_t tokens_len = 0;
    if (ev->msg && ev->msg_size >= DEL_BODY_MIN) std::memcpy(&tokens_len, ev->msg + 16, 4);
    // 64-bit sum: a length near 2^32 must not wrap past the check.
    if (!ev->msg || ev->msg_size < DEL_BODY_MIN ||
        uint64_t{DEL_TOKENS_AT} + tokens_len > ev->msg_size) {
        LOG_ERR("Invalid input");
        return token_refuse(ctx, &p->state, HA_ST_FAILED);
    }
    // A length of two whole tokens passes, one byte more is refused before any server is asked.
    // Zero passes too, for the types that need no token.
    if (tokens_len % TOKEN_LEN != 0) {
        LOG_ERR("Invalid token length received");
        LOG_ERR("%s", none);
        return token_refuse(ctx, &p->state, HA_ST_FAILED);
    }
    if (tokens_len) {
        p->tokens = static_cast<uint8_t *>(std::malloc(tokens_len));
        if (!p->tokens) {
            LOG_ERR("Memory allocation failure of %u bytes", tokens_len);
            LOG_ERR("%s", none);
            return token_refuse(ctx, &p->state, HA_ST_FAILED);
        }
        // Copied because the answers arrive as later events with messages of their own, and the
        // tokens are needed again then.
        std::memcpy(p->tokens, ev->msg + DEL_TOKENS_AT, tokens_len);
    }
    // Set only once the copy exists, so a non-zero length always means that tokens holds that many
    // bytes.
    p->tokens_len = tokens_len;
    p->del_type = get_be32(ev->msg + 8);
    const TokenFanOut f{build_del_token,
                        nullptr,
                        "del_token_from_cluster",
                        "Deleted token from server %d, resp: %d",
                        "Failed to delete token from server %d, resp %d",
                        none};
    const uint32_t sent = token_fan_out(ctx, f);
    if (sent == 0) return token_refuse(ctx, &p->state, HA_ST_FAILED);
    // Setting the state after the fan-out relies on ctx_lock being held, which keeps answers from
    // being handled in between.
    p->state = TOKEN_ST_ANSWERS;
    ctx->expected_count = sent;
    return 0;
}

int del_token_answer(OpContext *ctx, HaEvent *ev) {
    DelTokenPriv *p = delete_token_priv(ctx);
    const int node = token_take_answer(ctx, ev);
    if (node < 0) return 0;
    const uint32_t status = ev->header.status;
    if (status == 0 && ev->msg && ev->msg_size > 0) {
        LOG_INF("delToken reply from node %d", node);
        ctx->success_count++;
        // Passes this node's number, so the records are updated server by server, and only after
        // that server reported success.
        del_token_cmd_appr_token(p->del_type, p->tokens, p->tokens_len, static_cast<uint32_t>(node),
                                 0, 0);
    } else if (status == 0) {
        // The server reported success but sent no body, so its zero status is replaced and it
        // doesn't pass for a completed delete.
        ctx->node_status[node].status = static_cast<int32_t>(HA_ST_FAILED);
        LOG_ERR("Received empty response from server %d", node);
    } else {
        LOG_ERR("Failed to delete token from node %d with error 0x%x", node, status);
    }
    // Reached after failed answers as well, so a failing server does not hold up the reply.
    token_finish_if_all_in(ctx, &p->state, build_del_answer);
    return 0;
}

const TokenSteps kDelTokenSteps = {"delete token",    "Invalid del token state %d",
                                   kDeleteIncomplete, HA_ST_FAILED,
                                   del_token_request, del_token_answer,
                                   build_del_answer};

}  // namespace

const HaOpHandlers kDelTokenHandlers = {
    create_del_token_priv,
    destroy_del_token_priv,
    token_timeout<&kDelTokenSteps>,
    token_close<&kDelTokenSteps>,
    token_handler<&kDelTokenSteps>,
    nullptr,
    nullptr,
};

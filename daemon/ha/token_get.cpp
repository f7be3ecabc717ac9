// Get token (218) on the cluster: every logged-in server is asked for a
// token for the request's service, key and user; the answer holds one token
// per server that gave one. Under the operation's ctx_lock.
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "log.h"
#include "token_ops.h"
#include "zym2_users.h"

namespace {

constexpr uint32_t kReplyHead = 16;
constexpr uint32_t kNameField = 32;
constexpr uint32_t kNoTokenBody = kReplyHead + TOKEN_LEN;
constexpr const char *kGetIncomplete = "getToken (0x%x) is incomplete";

GetTokenPriv *get_token_priv(OpContext *ctx) {
    return static_cast<GetTokenPriv *>(ctx->priv);
}

// What every server is asked, read once from the application's request.
struct GetTokenRequest {
    uint32_t flags;
    uint16_t service;
    uint64_t key_handle;
    char user[kNameField + 1];
};

void *create_get_token_priv(void) {
    void *p = std::calloc(1, sizeof(GetTokenPriv));
    if (!p) LOG_ERR("Failed to allocate get token priv data");
    return p;
}

void destroy_get_token_priv(void *p) {
    std::free(p);
}

uint32_t build_get_token(OpContext *, uint32_t, uint32_t session, const void *arg, uint8_t **msg) {
    const GetTokenRequest &r = *static_cast<const GetTokenRequest *>(arg);
    uint8_t token[TOKEN_LEN];
    uint32_t token_len = sizeof token;
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    const StatusCode rc = Zym2GetToken2(session, static_cast<uint8_t>(r.service), r.key_handle,
                                        r.user, token, &token_len, r.flags, &target, nullptr);
    *msg = static_cast<uint8_t *>(target.ptr);
    if (rc != 0 || !*msg) {
        LOG_ERR_AS("get_token_from_server", "Unable to get token");
        return rc != 0 ? rc : HA_ST_FAILED;
    }
    return 0;
}

// The application's answer from the tokens gathered: 16 + 80 x n bytes with
// 80 x n in host order at 8, or a 96-byte zero body without any; cut to
// what the application takes (the length at 8 tells what it needs).
uint32_t build_get_answer(OpContext *ctx) {
    GetTokenPriv *p = get_token_priv(ctx);
    const uint32_t n = ctx->success_count;
    const uint32_t full = n ? kReplyHead + TOKEN_LEN * n : kNoTokenBody;
    const uint32_t len = token_answer_len(ctx, full, kReplyHead);
    auto *body = static_cast<uint8_t *>(std::calloc(1, full));
    if (!body) {
        LOG_ERR("Failed to allocate memory: %u", full);
        return 0;
    }
    const uint32_t bytes = TOKEN_LEN * n;
    std::memcpy(body + 8, &bytes, sizeof bytes);
    if (n) std::memcpy(body + kReplyHead, p->tokens, bytes);
    update_common_buf_ptr_nolock(ctx, body, len);
    return 0;
}

int get_token_request(OpContext *ctx, HaEvent *ev) {
    GetTokenPriv *p = get_token_priv(ctx);
    if (!ev->msg || ev->msg_size < GET_BODY_MIN) {
        LOG_ERR("Invalid input");
        return token_refuse(ctx, &p->state, HA_ST_FAILED);
    }
    GetTokenRequest r{};
    r.flags = get_be32(ev->msg + 8);
    r.service = get_be16(ev->msg + 26);
    r.key_handle = get_be64(ev->msg + 32);
    std::memcpy(r.user, ev->msg + 56, kNameField);
    const TokenFanOut f{build_get_token,
                        &r,
                        "get_token_from_cluster",
                        "Sent get_token succesfully to  server %d, resp: %d",
                        "Failed to get token from server %d, resp %d",
                        "Couldn't get token even from a single server"};
    const uint32_t sent = token_fan_out(ctx, f);
    if (sent == 0) return token_refuse(ctx, &p->state, HA_ST_FAILED);
    p->state = TOKEN_ST_ANSWERS;
    ctx->expected_count = sent;
    return 0;
}

int get_token_answer(OpContext *ctx, HaEvent *ev) {
    GetTokenPriv *p = get_token_priv(ctx);
    const int node = token_take_answer(ctx, ev);
    if (node < 0) return 0;
    const uint32_t status = ev->header.status;
    if (status == 0) {
        // Anything shorter than the reply head and one token holds no token.
        if (ev->msg && ev->msg_size >= kReplyHead + TOKEN_LEN &&
            ctx->success_count < TOKEN_MAX_NODES) {
            std::memcpy(p->tokens[ctx->success_count], ev->msg + kReplyHead, TOKEN_LEN);
            ctx->success_count++;
        } else {
            ctx->node_status[node].status = static_cast<int32_t>(HA_ST_FAILED);
            LOG_ERR("Received empty response from server %d", node);
        }
    } else {
        LOG_ERR("Failed to get token from node %d with error 0x%x", node, status);
    }
    token_finish_if_all_in(ctx, &p->state, build_get_answer);
    return 0;
}

const TokenSteps kGetTokenSteps = {"get token",       "Invalid get token state %d",
                                   kGetIncomplete,    HA_ST_FAILED,
                                   get_token_request, get_token_answer,
                                   build_get_answer};

}  // namespace

const HaOpHandlers kGetTokenHandlers = {
    create_get_token_priv,
    destroy_get_token_priv,
    token_timeout<&kGetTokenSteps>,
    token_close<&kGetTokenSteps>,
    token_handler<&kGetTokenSteps>,
    nullptr,
    nullptr,
};

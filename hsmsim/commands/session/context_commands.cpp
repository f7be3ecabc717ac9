// Context commands of class 'Y': allocate (1), free (2) and the TLS
// pre-master secret (4). A context belongs to the session that allocated it
// and may be named by any session of the same registration; handles are
// multiples of 1024 below 2^56. Handlers run on the node's loop thread.
#include <openssl/rand.h>

#include "byte_order.h"
#include "command_bodies.h"
#include "command_table.h"

namespace hsmsim {

namespace {

constexpr size_t kAllocReplyLen = 24, kContextReplyLen = 16, kSecretLen = 48;

// The request's session when it belongs to the connection's registration.
Session *request_session(CommandCtx &ctx, const Request &req, Answer &a, size_t len) {
    if (req.view.opcode != 4 && !req.data.empty()) {
        ctx.violation = "context request with a body";
        fail(a, len, kHsmInvalidInput);
        return nullptr;
    }
    Registration *reg = ctx.conn.reg.get();
    Session *s = reg ? ctx.state.find_session(req.view.session, *reg) : nullptr;
    if (s) return s;
    ctx.violation = "context request on session " + std::to_string(req.view.session);
    fail(a, len, kHsmInvalidSession);
    return nullptr;
}

// The context a request names, when it is one of the registration's.
bool own_context(CommandCtx &ctx, const Request &req, Answer &a, size_t len) {
    if (ctx.state.context_session(req.view.context, *ctx.conn.reg)) return true;
    ctx.violation = "unknown or foreign context " + std::to_string(req.view.context);
    fail(a, len, kHsmInvalidHandle);
    return false;
}

void alloc_context(CommandCtx &ctx, const Request &req, Answer &a) {
    Session *s = request_session(ctx, req, a, kAllocReplyLen);
    if (!s) return;
    if (!acts_logged_in(ctx, *s)) return fail(a, kAllocReplyLen, kHsmNotLoggedIn);
    a.data.assign(kAllocReplyLen, 0);
    uint64_t handle = ctx.state.alloc_context(s->handle) | (ctx.cfg.context_low_bits & 0x3FFu);
    put_be64(a.data.data() + 16, handle);
}

void free_context(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!request_session(ctx, req, a, kContextReplyLen) ||
        !own_context(ctx, req, a, kContextReplyLen))
        return;
    ctx.state.free_context(req.view.context);
    a.data.assign(kContextReplyLen, 0);
}

// The secret: the client version asked for, then 46 random bytes.
void premaster_secret(CommandCtx &ctx, const Request &req, Answer &a) {
    constexpr size_t len = kContextReplyLen + kSecretLen;
    PremasterBody b;
    std::string why;
    if (!parse_premaster(req.data, &b, &why)) {
        ctx.violation = "pre-master secret: " + why;
        return fail(a, len, kHsmInvalidInput);
    }
    Session *s = request_session(ctx, req, a, len);
    if (!s || !own_context(ctx, req, a, len)) return;
    if (!acts_logged_in(ctx, *s)) return fail(a, len, kHsmNotLoggedIn);
    a.data.assign(len, 0);
    a.data[kContextReplyLen] = b.major;
    a.data[kContextReplyLen + 1] = b.minor;
    RAND_bytes(a.data.data() + kContextReplyLen + 2, kSecretLen - 2);
}

constexpr CommandRow kContextRows[] = {
    request_row(MSG_CLASS_CONTEXT, 1, &alloc_context),
    request_row(MSG_CLASS_CONTEXT, 2, &free_context),
    request_row(MSG_CLASS_CONTEXT, 4, &premaster_secret),
};

}  // namespace

CommandSpan context_commands() {
    return {kContextRows, sizeof kContextRows / sizeof kContextRows[0]};
}

}  // namespace hsmsim

// Session commands: open (36, 261), close (38), close all (37), session
// information (39) and close partition sessions (43); session encryption
// (12, 263) and server parameters (262) are answered unsupported. Handlers
// run on the node's loop thread over the node's model; a session named by a
// request must belong to the connection's registration.
#include "byte_order.h"
#include "command_bodies.h"
#include "command_table.h"

namespace hsmsim {

namespace {

constexpr uint32_t kHsmAppNotRegistered = 0x8A, kHsmTooManySessions = 0x8C;
constexpr size_t kOpenReplyLen = 20, kSessionReplyLen = 16, kSessionInfoReplyLen = 32;

// The registration a request acts for, or a failed answer. A registration
// ends with its management connection: the workers it leaves behind open
// no session that nothing would ever close.
Registration *registration(CommandCtx &ctx, Answer &a, size_t len) {
    Registration *reg = ctx.conn.reg.get();
    bool ended = reg && ctx.state.find_by_token(reg->token).get() != reg;
    if (reg && reg->app_id && !ended) return reg;
    ctx.violation = ended ? "session command after the registration ended"
                          : "session command before the application registered";
    fail(a, len, kHsmAppNotRegistered);
    return nullptr;
}

bool nonce_ok(CommandCtx &ctx, const Registration &reg, const Bytes &nonce, const char *what) {
    if (nonce == reg.nonce) return true;
    ctx.violation = std::string(what) + " with a nonce that is not the registration's";
    return false;
}

// Open session: the application part of the handle and the nonce must be
// the registration's. 36 answers 20 bytes (52 with the extra output), 261
// answers 24; the session number stands at 16.
void open_session(CommandCtx &ctx, const Request &req, Answer &a) {
    size_t len = req.view.rlen > kOpenReplyLen ? req.view.rlen : kOpenReplyLen;
    OpenSessionBody b;
    std::string why;
    if (!parse_open_session(req.data, &b, &why)) {
        ctx.violation = "open session: " + why;
        return fail(a, len, kHsmInvalidInput);
    }
    Registration *reg = registration(ctx, a, len);
    if (!reg) return;
    if ((b.app & kAppMask) != (reg->app_id & kAppMask)) {
        ctx.violation = "open session for application " + std::to_string(b.app);
        return fail(a, len, kHsmAppNotRegistered);
    }
    if (!nonce_ok(ctx, *reg, b.nonce, "open session")) return fail(a, len, kHsmAppNotRegistered);
    uint32_t session = ctx.state.open_session(ctx.conn.reg, b.mode);
    if (!session) return fail(a, len, kHsmTooManySessions);
    a.data.assign(len, 0);
    put_be32(a.data.data() + 16, session);
}

// Close session: only a session opened by command closes this way; the
// e2e sessions end with their connections.
void close_session(CommandCtx &ctx, const Request &req, Answer &a) {
    CloseSessionBody b;
    std::string why;
    if (!parse_close_session(req.data, &b, &why)) {
        ctx.violation = "close session: " + why;
        return fail(a, kSessionReplyLen, kHsmInvalidInput);
    }
    Registration *reg = registration(ctx, a, kSessionReplyLen);
    if (!reg) return;
    // The utility names the session in the request's handle only.
    if (b.session == 0 && ctx.conn.role == Role::Utility)
        b.session = req.view.session & kSessionMask;
    Session *s = ctx.state.find_session(b.session, *reg);
    if (!s || s->kind != SessionKind::Opened) {
        ctx.violation = "close names session " + std::to_string(b.session);
        return fail(a, kSessionReplyLen, kHsmInvalidSession);
    }
    if (!nonce_ok(ctx, *reg, b.nonce, "close session"))
        return fail(a, kSessionReplyLen, kHsmAppNotRegistered);
    ctx.state.drop_session(b.session);
    a.data.assign(kSessionReplyLen, 0);
}

// Close all sessions: no body; the request's handle names the application
// (or one of its sessions). Every session it opened closes.
void close_all_sessions(CommandCtx &ctx, const Request &req, Answer &a) {
    Registration *reg = registration(ctx, a, kSessionReplyLen);
    if (!reg) return;
    if (!req.data.empty()) {
        ctx.violation = "close all sessions with a body";
        return fail(a, kSessionReplyLen, kHsmInvalidInput);
    }
    uint32_t h = req.view.session;
    if ((h & kAppMask) != (reg->app_id & kAppMask) && !ctx.state.find_session(h, *reg)) {
        ctx.violation = "close all sessions names handle " + std::to_string(h);
        return fail(a, kSessionReplyLen, kHsmInvalidSession);
    }
    for (uint32_t s : ctx.state.opened_sessions(reg, reg->partition)) ctx.state.drop_session(s);
    a.data.assign(kSessionReplyLen, 0);
}

// Login state of a session as session information reports it: none 0
// (read-write 2), CU 1 (3), any officer 4, AU 5, PRECO 7.
uint32_t login_state(const Login *login, bool rw) {
    if (!login) return rw ? 2 : 0;
    switch (login->user_type) {
        case kUserCU:
            return rw ? 3 : 1;
        case kUserAU:
            return 5;
        case kUserPRECO:
            return 7;
        default:
            return 4;
    }
}

// Session information: {slot 0, login state, flags (serial 4, read-write 2),
// device error 0} at 16-31.
void session_info(CommandCtx &ctx, const Request &req, Answer &a) {
    uint32_t handle = 0;
    std::string why;
    if (!parse_session_body(req.data, &handle, &why)) {
        ctx.violation = "session information: " + why;
        return fail(a, kSessionInfoReplyLen, kHsmInvalidInput);
    }
    Registration *reg = registration(ctx, a, kSessionInfoReplyLen);
    if (!reg) return;
    Session *s = ctx.state.find_session(handle, *reg);
    if (!s) {
        ctx.violation = "session information for session " + std::to_string(handle);
        return fail(a, kSessionInfoReplyLen, kHsmInvalidSession);
    }
    bool rw = (s->mode & 2) != 0;
    a.data.assign(kSessionInfoReplyLen, 0);
    put_be32(a.data.data() + 20, login_state(ctx.state.login_of(*s), rw));
    put_be32(a.data.data() + 24, 4u | (rw ? 2u : 0u));
}

// Close partition sessions: the named partition must be the registration's;
// every session opened by command in it closes, whichever application
// opened it.
void close_partition_sessions(CommandCtx &ctx, const Request &req, Answer &a) {
    PartitionSessionsBody b;
    std::string why;
    if (!parse_partition_sessions(req.data, &b, &why)) {
        ctx.violation = "close partition sessions: " + why;
        return fail(a, kSessionReplyLen, kHsmInvalidInput);
    }
    Registration *reg = registration(ctx, a, kSessionReplyLen);
    if (!reg) return;
    if (!ctx.state.find_session(b.session, *reg)) {
        ctx.violation = "close partition sessions names session " + std::to_string(b.session);
        return fail(a, kSessionReplyLen, kHsmInvalidSession);
    }
    if (b.partition != reg->partition) return fail(a, kSessionReplyLen, kHsmInvalidPartition);
    for (uint32_t s : ctx.state.opened_sessions(nullptr, b.partition)) ctx.state.drop_session(s);
    a.data.assign(kSessionReplyLen, 0);
}

void unsupported(CommandCtx &, const Request &req, Answer &a) {
    fail(a, req.view.rlen, kHsmUnsupportedOpcode);
}

constexpr CommandRow kSessionRows[] = {
    request_row(MSG_CLASS_MGMT, 36, &open_session),
    request_row(MSG_CLASS_MGMT, 261, &open_session),
    request_row(MSG_CLASS_MGMT, 38, &close_session),
    request_row(MSG_CLASS_MGMT, 37, &close_all_sessions),
    request_row(MSG_CLASS_MGMT, 39, &session_info),
    request_row(MSG_CLASS_MGMT, 43, &close_partition_sessions),
    request_row(MSG_CLASS_MGMT, 12, &unsupported),
    request_row(MSG_CLASS_MGMT, 262, &unsupported),
    request_row(MSG_CLASS_MGMT, 263, &unsupported),
};

}  // namespace

CommandSpan session_commands() {
    return {kSessionRows, sizeof kSessionRows / sizeof kSessionRows[0]};
}

}  // namespace hsmsim

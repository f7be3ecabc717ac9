// Stand-ins for what the daemon's resource tracker asks of a node until the
// key store exists: the delete of a session key (17), the extract (240) and
// insert (241) of a masked object, the 3DES operations with their per-key
// usage counter (153 past the node's limit), and the plain refresh request
// of a token key (message 20, answered 'l'). Statuses and lengths the tests
// need come from the node's answer faults. Handlers run on the node's loop
// thread; a session named by a request must belong to the connection's
// registration and act logged in.
#include "byte_order.h"
#include "command_table.h"

namespace hsmsim {

namespace {

constexpr size_t kReplyLen = 16;
constexpr size_t kKeyAt = 24;       /* 17: the key, big-endian, in the first input */
constexpr size_t kObjectAt = 20;    /* 240: the object's length is the word before */
constexpr size_t kInsertFlagAt = 4; /* 241: session, flag, key, length, object */
constexpr size_t kInsertKeyAt = 8;
constexpr size_t kRefreshBody = 24; /* 20: key, start seconds, nanoseconds (little-endian) */
constexpr uint8_t kRefreshDone = 'l';

Session *logged_in_session(CommandCtx &ctx, const Request &req, Answer &a, size_t len) {
    Registration *reg = ctx.conn.reg.get();
    Session *s = reg ? ctx.state.find_session(req.view.session, *reg) : nullptr;
    if (!s) {
        ctx.violation = "request on session " + std::to_string(req.view.session);
        fail(a, len, kHsmInvalidSession);
        return nullptr;
    }
    if (!acts_logged_in(ctx, *s)) {
        fail(a, len, kHsmNotLoggedIn);
        return nullptr;
    }
    return s;
}

uint64_t get_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Any key is taken as deleted: the node keeps no keys yet.
void delete_key(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!logged_in_session(ctx, req, a, kReplyLen)) return;
    if (req.data.size() < kKeyAt + 8) {
        ctx.violation = "key delete without its key";
        return fail(a, kReplyLen, kHsmInvalidInput);
    }
    a.data.assign(kReplyLen, 0);
}

// The masked object: the node's configured length of pattern bytes.
void extract_masked_object(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!logged_in_session(ctx, req, a, kReplyLen)) return;
    const uint32_t len = ctx.cfg.masked_object_len;
    a.data.assign(kObjectAt + len, 0);
    put_be32(a.data.data() + 16, len);
    for (uint32_t i = 0; i < len; ++i) a.data[kObjectAt + i] = static_cast<uint8_t>(i * 7 + 1);
}

// A re-inserted object refreshes its key: its 3DES uses start again.
void insert_masked_object(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!logged_in_session(ctx, req, a, kReplyLen)) return;
    if (req.data.size() < kInsertKeyAt + 8) {
        ctx.violation = "masked object insert without its fields";
        return fail(a, kReplyLen, kHsmInvalidInput);
    }
    if (get_be32(req.data.data() + kInsertFlagAt) != 1)
        ctx.violation = "masked object insert with flag " +
                        std::to_string(get_be32(req.data.data() + kInsertFlagAt));
    ctx.state.reset_des3_uses(get_be64(req.data.data() + kInsertKeyAt));
    a.data.assign(kReplyLen, 0);
}

// A 3DES operation counts a use of its key; the answer is a zero reply
// word and the data echoed behind it.
void des3_operation(CommandCtx &ctx, const Request &req, Answer &a) {
    const size_t len = kReplyLen + req.data.size();
    if (!logged_in_session(ctx, req, a, len)) return;
    uint32_t uses = ctx.state.count_des3_use(req.view.key_handle);
    if (ctx.cfg.des3_usage_limit && uses > ctx.cfg.des3_usage_limit)
        return fail(a, len, kHsmTooManyRecords);
    a.data.assign(kReplyLen, 0);
    a.data.insert(a.data.end(), req.data.begin(), req.data.end());
}

// The token key's refresh: its 24 bytes come back in a 'l' message.
void refresh_token_key(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.data.size() != kRefreshBody) {
        ctx.violation = "refresh request of " + std::to_string(req.data.size()) + " bytes";
        a.status = kHsmInvalidInput;
    } else {
        ctx.state.reset_des3_uses(get_le64(req.data.data()));
    }
    a.msg_type = kRefreshDone;
    a.data = req.data;
}

constexpr CommandRow kRows[] = {
    request_row(MSG_CLASS_MGMT, 17, &delete_key),
    request_row(MSG_CLASS_MGMT, 240, &extract_masked_object),
    request_row(MSG_CLASS_MGMT, 241, &insert_masked_object),
    request_row(MSG_CLASS_CRYPTO, 0x40E, &des3_operation),
    request_row(MSG_CLASS_CRYPTO, 0x50E, &des3_operation),
    {.msg_type = 20,
     .opcode = 0,
     .via = Via::Plain,
     .stages = kAfterRegister,
     .flags = kOnlyManagement,
     .step = Step::AnyRequest,
     .handler = &refresh_token_key},
};

}  // namespace

CommandSpan resource_commands() {
    return {kRows, sizeof kRows / sizeof kRows[0]};
}

}  // namespace hsmsim

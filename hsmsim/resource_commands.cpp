// What the daemon's resource tracker asks of a node beside the key store:
// the 3DES operations with their per-key usage counter (153 past the node's
// limit; the operation itself is a stand-in that echoes its data), and the
// plain refresh request of a token key (message 20, answered 'l'). Statuses
// and lengths the tests need come from the node's answer faults. Handlers
// run on the node's loop thread; a session named by a request must belong
// to the connection's registration and act logged in.
#include "byte_order.h"
#include "command_table.h"
#include "key_access.h"

namespace hsmsim {

namespace {

constexpr size_t kReplyLen = 16;
constexpr size_t kRefreshBody = 24; /* 20: key, start seconds, nanoseconds (little-endian) */
constexpr uint8_t kRefreshDone = 'l';

uint64_t get_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// A 3DES operation counts a use of its key; the answer is a zero reply
// word and the data echoed behind it.
void des3_operation(CommandCtx &ctx, const Request &req, Answer &a) {
    const size_t len = kReplyLen + req.data.size();
    KeyCaller c;
    if (!key_caller(ctx, req, a, len, &c)) return;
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

// What the daemon's resource tracker asks of a node beside the key store:
// the plain refresh request of a token key (message 20, answered 'l'),
// which starts a 3DES key's usage count again (the 3DES operations that
// count it are crypto_commands.cpp's). Handlers run on the node's loop
// thread.
#include "byte_order.h"
#include "command_table.h"

namespace hsmsim {

namespace {

constexpr size_t kRefreshBody = 24; /* 20: key, start seconds, nanoseconds (little-endian) */
constexpr uint8_t kRefreshDone = 'l';

uint64_t get_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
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

constexpr CommandRow kResourceRows[] = {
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
    return {kResourceRows, sizeof kResourceRows / sizeof kResourceRows[0]};
}

}  // namespace hsmsim

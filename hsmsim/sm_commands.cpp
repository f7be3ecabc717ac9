// The partition's Secure Machine application as one node answers a
// single-node send/receive ('r' opcode 0): the request's data is a 96-byte
// SM header (the conversation's cookie at bytes 64-95) and the SM data; the
// answer is a 96-byte SM header with the node's SM status (big-endian at
// byte 8) and the data length (at byte 16), then the data echoed. Handlers
// run on the node's loop thread.
#include <cstring>

#include "byte_order.h"
#include "command_table.h"

namespace hsmsim {

namespace {

constexpr size_t kSmHeaderLen = 96, kCookieAt = 64, kStatusAt = 8, kDataLenAt = 16;

void sm_send_receive(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.data.size() < kSmHeaderLen) {
        ctx.violation = "SM request of " + std::to_string(req.data.size()) + " bytes";
        return fail(a, kSmHeaderLen, kHsmInvalidInput);
    }
    const uint8_t *cookie = req.data.data() + kCookieAt;
    if (std::memcmp(cookie, ctx.cfg.sm_cookie.data(), ctx.cfg.sm_cookie.size()) != 0) {
        ctx.violation = "SM request with a cookie the node did not give";
        return fail(a, kSmHeaderLen, kHsmInvalidInput);
    }
    const size_t data_len = req.data.size() - kSmHeaderLen;
    a.data.assign(kSmHeaderLen, 0);
    put_be32(a.data.data() + kStatusAt, ctx.cfg.sm_status);
    put_be32(a.data.data() + kDataLenAt, static_cast<uint32_t>(data_len));
    a.data.insert(a.data.end(), req.data.begin() + kSmHeaderLen, req.data.end());
}

constexpr CommandRow kRows[] = {
    request_row('r', 0, &sm_send_receive),
};

}  // namespace

CommandSpan sm_commands() {
    return {kRows, sizeof kRows / sizeof kRows[0]};
}

}  // namespace hsmsim

// The partition's Secure Machine application as one node runs it ('r'):
// handshake (opcode 1) starts a conversation with a fresh random cookie,
// send/receive (0) answers within the conversation its cookie names, and
// clean-up (2) ends it. Every SM message starts with a 96-byte header
// (big-endian: operation at 4, status at 8, data length at 16, cookie at
// 64). A request whose cookie names no conversation gets SM status 622,
// whatever connection carries it. The SM configuration requests ('V' 292,
// 298 to 304) answer a distinct value in every byte. Handlers run on the
// node's loop thread.
#include <openssl/rand.h>

#include <cstring>

#include "byte_order.h"
#include "command_table.h"

namespace hsmsim {

namespace {

constexpr size_t kSmHeaderLen = 96, kCookieAt = 64, kStatusAt = 8, kDataLenAt = 16;
constexpr size_t kHsCookieAt = 96, kHsLenAt = 128, kHsHead = 132;
constexpr uint32_t kNoConversation = 622;

SmApp &sm_app(CommandCtx &ctx) {
    SmApp &sm = ctx.state.sm;
    if (!sm.started) {
        sm.started = true;
        sm.active = true;
        sm.cookie = ctx.cfg.sm_cookie;
    }
    return sm;
}

Bytes sm_header(uint32_t status, uint32_t data_len) {
    Bytes h(kSmHeaderLen, 0);
    put_be32(h.data() + kStatusAt, status);
    put_be32(h.data() + kDataLenAt, data_len);
    return h;
}

bool too_short(CommandCtx &ctx, const Request &req, size_t need, Answer &a) {
    if (req.data.size() >= need) return false;
    ctx.violation = "SM request of " + std::to_string(req.data.size()) + " bytes";
    fail(a, kSmHeaderLen, kHsmInvalidInput);
    return true;
}

bool cookie_matches(SmApp &sm, const Request &req) {
    return sm.active && std::memcmp(req.data.data() + kCookieAt, sm.cookie.data(), 32) == 0;
}

void sm_handshake(CommandCtx &ctx, const Request &req, Answer &a) {
    if (too_short(ctx, req, kSmHeaderLen + 4, a)) return;
    SmApp &sm = sm_app(ctx);
    const uint32_t announced = get_be32(req.data.data() + kSmHeaderLen);
    const size_t have = req.data.size() - kSmHeaderLen - 4;
    const size_t data_len = announced < have ? announced : have;
    ++sm.handshakes;
    if (ctx.cfg.sm_status != 0) {
        a.data = sm_header(ctx.cfg.sm_status, 0);
        return;
    }
    // A new handshake replaces the conversation there was.
    sm.active = true;
    RAND_bytes(sm.cookie.data(), static_cast<int>(sm.cookie.size()));
    if (ctx.cfg.sm_short_handshake) {
        a.data = sm_header(0, 4);
        a.data.resize(kSmHeaderLen + 4, 0);
        return;
    }
    a.data = sm_header(0, static_cast<uint32_t>(36 + data_len));
    a.data.resize(kHsHead, 0);
    std::memcpy(a.data.data() + kHsCookieAt, sm.cookie.data(), sm.cookie.size());
    put_be32(a.data.data() + kHsLenAt, static_cast<uint32_t>(data_len));
    const auto from = req.data.begin() + kSmHeaderLen + 4;
    a.data.insert(a.data.end(), from, from + static_cast<std::ptrdiff_t>(data_len));
}

void sm_send_receive(CommandCtx &ctx, const Request &req, Answer &a) {
    if (too_short(ctx, req, kSmHeaderLen, a)) return;
    SmApp &sm = sm_app(ctx);
    if (!cookie_matches(sm, req)) {
        a.data = sm_header(kNoConversation, 0);
        return;
    }
    const size_t data_len = req.data.size() - kSmHeaderLen;
    if (ctx.cfg.sm_answer_len) {
        const uint32_t n = *ctx.cfg.sm_answer_len;
        a.data = sm_header(ctx.cfg.sm_status, n);
        for (uint32_t i = 0; i < n; ++i) a.data.push_back(static_cast<uint8_t>(i));
        return;
    }
    a.data = sm_header(ctx.cfg.sm_status, static_cast<uint32_t>(data_len));
    a.data.insert(a.data.end(), req.data.begin() + kSmHeaderLen, req.data.end());
}

void sm_cleanup(CommandCtx &ctx, const Request &req, Answer &a) {
    if (too_short(ctx, req, kSmHeaderLen, a)) return;
    SmApp &sm = sm_app(ctx);
    ++sm.cleanups;
    if (!cookie_matches(sm, req)) {
        a.data = sm_header(kNoConversation, 0);
        return;
    }
    if (ctx.cfg.sm_cleanup_status != 0) {
        a.data = sm_header(ctx.cfg.sm_cleanup_status, 0);
        return;
    }
    sm.active = false;
    sm.cookie.fill(0);
    a.data = sm_header(0, 0);
}

// Configuration answers: status 0, then every byte its own offset, so that
// each field read from it names where it came from.
void sm_config_answer(CommandCtx &, const Request &req, Answer &a) {
    size_t len;
    switch (req.hdr.opcode) {
        case 300:
            len = 16;
            break;
        case 303:
            len = 20;
            break;
        case 299:
        case 304:
            len = 32;
            break;
        case 301:
            len = 72;
            break;
        case 292:
            len = 128;
            break;
        case 302:
            len = 136;
            break;
        default:
            len = 160;
            break;  // 298
    }
    a.data.resize(len);
    for (size_t i = 4; i < len; ++i) a.data[i] = static_cast<uint8_t>(i);
}

constexpr CommandRow kSmRows[] = {
    request_row('r', 0, &sm_send_receive),    request_row('r', 1, &sm_handshake),
    request_row('r', 2, &sm_cleanup),         request_row('V', 292, &sm_config_answer),
    request_row('V', 298, &sm_config_answer), request_row('V', 299, &sm_config_answer),
    request_row('V', 300, &sm_config_answer), request_row('V', 301, &sm_config_answer),
    request_row('V', 302, &sm_config_answer), request_row('V', 303, &sm_config_answer),
    request_row('V', 304, &sm_config_answer),
};

}  // namespace

CommandSpan sm_commands() {
    return {kSmRows, sizeof kSmRows / sizeof kSmRows[0]};
}

}  // namespace hsmsim

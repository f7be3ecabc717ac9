// Dumps and logs: request class 8 opcode 0 (travelling as 'W') is the
// statistics request with its 36-byte input and a debug-dump fetch without
// one; core files by selector and index (7) and their deletion (8); the
// error-log text (309). Contents are canned in the node's model. Handlers
// run on the node's loop thread.
#include <cstring>

#include "admin_replies.h"
#include "byte_order.h"

namespace hsmsim {

namespace {

constexpr uint16_t kClassStats = 8;
constexpr size_t kStatsBodyLen = 36, kStatsReplyLen = 20, kMaxGroups = 5, kGroupHeaderLen = 4;
constexpr uint32_t kGroupLen[] = {280, 104, 24, 152, 7416, 2972};
constexpr size_t kCoreReplyLen = 8212, kCoreDataAt = 20, kCoreDataMax = 8192;
constexpr size_t kErrorLogLen = 7168;

uint32_t host_u32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The session a body names in host order at 12.
bool host_session_ok(CommandCtx &ctx, const Request &req, Answer &a, size_t len) {
    uint32_t handle = req.data.size() >= 16 ? host_u32(req.data.data() + 12) & kSessionMask : 0;
    if (ctx.conn.reg && ctx.state.find_session(handle, *ctx.conn.reg)) return true;
    ctx.violation =
        "opcode " + std::to_string(req.view.opcode) + " names session " + std::to_string(handle);
    fail(a, len, kHsmInvalidSession);
    return false;
}

// Statistics: each group its 4-byte header (the group id) and its canned
// bytes; the length all of them need at 16, and 183 in the reply word when
// the caller's buffer is smaller.
void statistics(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!body_session(ctx, req, 12, a, kStatsReplyLen)) return;
    const uint8_t *d = req.data.data();
    uint32_t room = get_be32(d + 20), version = host_u32(d + 24);
    uint8_t count = d[28];
    uint32_t major = version & 0xFF, minor = (version >> 8) & 0xFF;
    if (count > kMaxGroups) return fail(a, kStatsReplyLen, kHsmInvalidInput);
    Bytes groups;
    for (uint8_t i = 0; i < count; ++i) {
        uint8_t id = d[29 + i];
        uint32_t len = major > 1 && minor > 5 && id < 6 ? kGroupLen[id] : 0;
        uint8_t head[kGroupHeaderLen];
        put_be32(head, id);
        groups.insert(groups.end(), head, head + kGroupHeaderLen);
        for (uint32_t k = 0; k < len; ++k) groups.push_back(static_cast<uint8_t>(id * 31 + k));
    }
    a.data.assign(kStatsReplyLen, 0);
    put_be32(a.data.data() + 16, static_cast<uint32_t>(groups.size()));
    size_t out_room = req.view.rlen > kStatsReplyLen ? req.view.rlen - kStatsReplyLen : 0;
    if (groups.size() > room || groups.size() > out_room) {
        put_be32(a.data.data(), kHsmBufferSmall);  // the needed length goes with it
        return;
    }
    a.data.insert(a.data.end(), groups.begin(), groups.end());
}

// The next piece of the debug dump, as long as the caller's output at
// most; once all of it went, the next fetch is refused and the dump starts
// over for the next reader.
void dump_piece(CommandCtx &ctx, const Request &req, Answer &a) {
    AdminState &ad = ctx.state.admin;
    if (ad.dump_at >= ad.debug_dump.size()) {
        ad.dump_at = 0;
        a.status = kHsmBadState;
        return;
    }
    size_t n = std::min<size_t>(req.view.rlen, ad.debug_dump.size() - ad.dump_at);
    a.data.assign(ad.debug_dump.begin() + ad.dump_at, ad.debug_dump.begin() + ad.dump_at + n);
    ad.dump_at += n;
}

void class8_zero(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.data.size() == kStatsBodyLen) return statistics(ctx, req, a);
    if (req.data.empty()) return dump_piece(ctx, req, a);
    ctx.violation = "class 8 opcode 0 with " + std::to_string(req.data.size()) + " input bytes";
    fail(a, kStatsReplyLen, kHsmInvalidInput);
}

// A core file {selector at 20; index at 24}: its length at 16 and its
// bytes from 20; length 0 when there is none.
void core_dump(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 28, a, kCoreReplyLen) || !host_session_ok(ctx, req, a, kCoreReplyLen))
        return;
    uint32_t selector = get_be32(req.data.data() + 20), index = get_be32(req.data.data() + 24);
    a.data.assign(kCoreDataAt, 0);
    auto it = ctx.state.admin.core_files.find({selector, index});
    if (it != ctx.state.admin.core_files.end()) {
        size_t n = std::min(it->second.size(), kCoreDataMax);
        put_be32(a.data.data() + 16, static_cast<uint32_t>(n));
        a.data.insert(a.data.end(), it->second.begin(), it->second.begin() + n);
    }
    a.data.resize(std::min<size_t>(std::max<size_t>(req.view.rlen, kCoreDataAt), kCoreReplyLen));
}

// Deletes every core file of the selector in param2.
void delete_core_dump(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 0, a, kCoreReplyLen)) return;
    auto &files = ctx.state.admin.core_files;
    for (auto it = files.begin(); it != files.end();)
        it = it->first.first == req.view.param2 ? files.erase(it) : std::next(it);
    a.data.assign(kCoreDataAt, 0);
}

// The error-log text: a 16-byte reply, its length (host order), the text
// in 7168 bytes.
void error_logs(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 20, a, kReplyWordLen) || !host_session_ok(ctx, req, a, kReplyWordLen))
        return;
    const std::string &text = ctx.state.admin.error_log;
    uint32_t n = static_cast<uint32_t>(std::min(text.size(), kErrorLogLen));
    a.data.assign(kReplyWordLen + 4 + kErrorLogLen, 0);
    std::memcpy(a.data.data() + kReplyWordLen, &n, sizeof n);
    std::memcpy(a.data.data() + kReplyWordLen + 4, text.data(), n);
}

constexpr CommandRow kDumpRows[] = {
    class_request_row(MSG_CLASS_CRYPTO, kClassStats, 0, &class8_zero),
    request_row(MSG_CLASS_MGMT, 7, &core_dump),
    request_row(MSG_CLASS_MGMT, 8, &delete_core_dump),
    request_row(MSG_CLASS_MGMT, 309, &error_logs),
};

}  // namespace

CommandSpan dump_commands() {
    return {kDumpRows, sizeof kDumpRows / sizeof kDumpRows[0]};
}

}  // namespace hsmsim

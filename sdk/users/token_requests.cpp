// Quorum token requests: get a token and read what the HSM holds of one
// (218), approve (219), list (220), delete (222) and the validity settings
// (224). The daemon runs get, approve, list and delete on every server and
// answers 0x30000081 when some succeeded, which these accept. Lengths the
// answers report never exceed the caller's buffer unless the result says
// so. Stateless, any thread.
#include <cstdio>
#include <cstring>

#include "byte_order.h"
#include "user_inputs.h"
#include "zym2_users.h"

using namespace zym2;

namespace {

constexpr uint16_t kOpGetToken = 218;
constexpr uint16_t kOpApproveToken = 219;
constexpr uint16_t kOpListTokens = 220;
constexpr uint16_t kOpDeleteToken = 222;
constexpr uint16_t kOpTokenTimeout = 224;
constexpr uint32_t kTokenReplyLen = 16;
constexpr uint32_t kTokenBody = 104;
// Token fields in the body lie at this base plus their offset inside a token: the service at 24 +
// 2 = 26, the key handle at 24 + 8 = 32, the user name at 24 + 32 = 56.
constexpr uint32_t kTemplateAt = 24;
constexpr uint32_t kTokenInfoFlag = 1;
constexpr uint32_t kTokenInfoMarked = 2;
// Added to the result of a token-info call when the answer is marked, so such a success comes back
// as 0x20000000 and not as zero.
constexpr StatusCode kTokenInfoBit = 0x20000000;
constexpr uint32_t kApproveBody = 112;
constexpr uint32_t kNoSingleToken = 0x01;
constexpr uint32_t kApproveReply = 24;
constexpr uint32_t kListReply = 20;
constexpr uint32_t kDeleteBody = 20;
constexpr uint32_t kTimeoutBody = 28;
constexpr uint32_t kTimeoutReply = 24;
// These tell the two uses of opcode 224 apart in the flags of the request head.
constexpr uint32_t kGetTimeouts = 1, kSetTimeouts = 3;
// These belong to the caller's own flags word and say which of the two values must not be
// negative.
constexpr uint32_t kSetFirst = 4, kSetSecond = 8;
// What one request's 16-bit input length can say.
constexpr uint64_t kRequestInputLimit = 0xFFFF;

// The whole word has to equal one of the four values; nothing is masked off first, so a flag with
// unrecognised extra bits is refused.
bool known_delete_flags(uint32_t flags) {
    return flags == ZYM2_DELETE_GIVEN || flags == ZYM2_DELETE_PARTITION ||
           flags == ZYM2_DELETE_USER || flags == ZYM2_DELETE_KEY;
}

}  // namespace

// token_len is the capacity on entry and the reported length on return. The service, key handle
// and user name are laid out as a token template, and the token itself arrives as the second
// output.
extern "C" StatusCode Zym2GetTokenCommon(uint32_t handle, uint8_t service, uint64_t key_handle,
                                         const char *user, uint8_t *token, uint32_t *token_len,
                                         uint32_t flags, void *target, uint32_t *request_id) {
    if (!token_len) return ZYM2_ERR_INVALID_INPUT;
    // A null token counts as no room, whatever *token_len says, so the call can serve to ask for
    // the length.
    uint32_t capacity = token ? *token_len : 0;
    uint8_t body[kTokenBody], reply[kTokenReplyLen] = {};
    Body b(body);
    b.flags(flags).u16(kTemplateAt + 2, service).u64(kTemplateAt + 8, key_handle);
    b.text(kTemplateAt + 32, user, kUserNameChars, kUserNameChars);
    // A named object and not a temporary, because delivered() is asked after the send.
    Request r(kOpGetToken, handle);
    StatusCode rc = r.in(b)
                        .out(reply, sizeof reply)
                        .out_opt(token, capacity)
                        .target(target)
                        .request_id(request_id)
                        .accept_partial()
                        .reply_fields(sizeof reply)
                        .send();
    // With a target the reply is not evaluated here, and *token_len keeps the caller's value.
    if (target) return rc;
    // The length is taken from offset 8 in host order, unlike the big-endian fields elsewhere in
    // these answers. Outputs count from 0, so delivered(1) refers to the token; it is not asked
    // when there was no room for one.
    return report_length(rc, get_host32(reply + 8), capacity, capacity ? r.delivered(1) : 0, token_len);
}

extern "C" StatusCode Zym2GetToken(uint32_t handle, uint8_t service, uint64_t key_handle,
                                   const char *user, uint8_t *token, uint32_t *token_len,
                                   uint32_t flags) {
    return Zym2GetTokenCommon(handle, service, key_handle, user, token, token_len, flags, nullptr,
                              nullptr);
}

extern "C" StatusCode Zym2GetToken2(uint32_t handle, uint8_t service, uint64_t key_handle,
                                    const char *user, uint8_t *token, uint32_t *token_len,
                                    uint32_t flags, void *target, uint32_t *request_id) {
    return Zym2GetTokenCommon(handle, service, key_handle, user, token, token_len, flags, target,
                              request_id);
}

// Uses the same opcode as Zym2GetTokenCommon, but with kTokenInfoFlag set and a complete token
// where that call puts its template.
extern "C" StatusCode Zym2GetTokenInfoCommon(uint32_t handle, const uint8_t *token, uint8_t *buffer,
                                             uint32_t *len, void *target, uint32_t *request_id) {
    // len may be null only when buffer is null too; the caller then gets just the status.
    if (!token || (buffer && !len)) return ZYM2_ERR_INVALID_INPUT;
    uint32_t capacity = buffer ? *len : 0;
    uint8_t body[kTokenBody], reply[kTokenReplyLen] = {};
    Body b(body);
    b.flags(kTokenInfoFlag).bytes(kTemplateAt, token, ZYM2_TOKEN_LEN);
    Request r(kOpGetToken, handle);
    r.in(b).out(reply, sizeof reply).out_opt(buffer, capacity);
    // With no room for the entry, 96 is set explicitly in both rlen and param2.
    if (!buffer || !capacity) r.rlen(96).param2(96);
    StatusCode rc =
        r.target(target).request_id(request_id).accept_partial().reply_fields(sizeof reply).send();
    if (target) return rc;
    // Returns before the reply is looked at, so neither the mark nor a length is taken from it
    // after this error.
    if (rc == ZYM2_ERR_INVALID_MEMCPY) return rc;
    // The mark is added to whatever code came back, failures included. Callers that compare with
    // ZYM2_SUCCESS must allow for the extra bit.
    if (get_be32(reply + 4) == kTokenInfoMarked) rc += kTokenInfoBit;
    if (!len) return rc;
    // The length is at offset 12 here, not 8 as for a new token. The status passed on already
    // includes the mark.
    return report_length(rc, get_host32(reply + 12), capacity, capacity ? r.delivered(1) : 0, len);
}

extern "C" StatusCode Zym2GetTokenInfo(uint32_t handle, const uint8_t *token, uint8_t *buffer,
                                       uint32_t *len) {
    return Zym2GetTokenInfoCommon(handle, token, buffer, len, nullptr, nullptr);
}

extern "C" StatusCode Zym2GetTokenInfo2(uint32_t handle, const uint8_t *token, uint8_t *buffer,
                                        uint32_t *len, void *target, uint32_t *request_id) {
    return Zym2GetTokenInfoCommon(handle, token, buffer, len, target, request_id);
}

// Sends a single token, a list of tokens or both, followed by the approval records. status must
// have room for approval_count words.
extern "C" StatusCode Zym2ApproveTokenCommon(uint32_t handle, const uint8_t *token,
                                             uint16_t token_count, const uint8_t *tokens,
                                             uint16_t approval_count,
                                             const ApprovalRecord *approvals, uint32_t *status,
                                             void *target, uint32_t *request_id, uint32_t flags) {
    // A list pointer with a count of zero passes even without a single token, whereas a count
    // above zero demands the list. approvals and status are required even when approval_count is
    // zero.
    if ((!token && !tokens) || (token_count && !tokens) || !approvals || !status)
        return kInvalidParams;
    // The sum is built in 64 bits so that two large counts cannot wrap. Once it is within the
    // limit, the 32-bit products used for the element lengths below cannot overflow either.
    uint64_t total = kApproveBody + uint64_t{ZYM2_TOKEN_LEN} * token_count +
                     uint64_t{sizeof(ApprovalRecord)} * approval_count;
    if (total > kRequestInputLimit) return ZYM2_ERR_INPUT_TOO_BIG;
    uint8_t body[kApproveBody], reply[kApproveReply] = {};
    Body b(body);
    // Without a single token, bit 0x01 is joined to the caller's flags and the token's place in
    // the body is not filled. Zym2ApproveToken3 passes 2, so a list-only call from there sends 3.
    b.flags(flags | (token ? 0 : kNoSingleToken)).handle(handle);
    if (token) b.bytes(kTemplateAt, token, ZYM2_TOKEN_LEN);
    b.u16(104, token_count).u16(106, approval_count);
    // The inputs must stay in this order: body, token list, approvals. Three approvals make the
    // status output 4 * 3 = 12 bytes.
    return Request(kOpApproveToken, handle)
        .in(b)
        .in_opt(tokens, ZYM2_TOKEN_LEN * token_count)
        .in_opt(approvals, static_cast<uint32_t>(sizeof(ApprovalRecord)) * approval_count)
        .out(reply, sizeof reply)
        .out_opt(status, 4u * approval_count)
        .target(target)
        .request_id(request_id)
        .accept_partial()
        .whole_outputs()  // a status word per approval, each one read
        .send();
}

extern "C" StatusCode Zym2ApproveToken(uint32_t handle, const uint8_t *token, uint16_t token_count,
                                       const uint8_t *tokens, uint16_t approval_count,
                                       const ApprovalRecord *approvals, uint32_t *status) {
    return Zym2ApproveTokenCommon(handle, token, token_count, tokens, approval_count, approvals,
                                  status, nullptr, nullptr, 0);
}

extern "C" StatusCode Zym2ApproveToken2(uint32_t handle, const uint8_t *token, uint16_t token_count,
                                        const uint8_t *tokens, uint16_t approval_count,
                                        const ApprovalRecord *approvals, uint32_t *status,
                                        void *target, uint32_t *request_id) {
    return Zym2ApproveTokenCommon(handle, token, token_count, tokens, approval_count, approvals,
                                  status, target, request_id, 0);
}

// Differs from Zym2ApproveToken2 only in passing flag 2.
extern "C" StatusCode Zym2ApproveToken3(uint32_t handle, const uint8_t *token, uint16_t token_count,
                                        const uint8_t *tokens, uint16_t approval_count,
                                        const ApprovalRecord *approvals, uint32_t *status,
                                        void *target, uint32_t *request_id) {
    return Zym2ApproveTokenCommon(handle, token, token_count, tokens, approval_count, approvals,
                                  status, target, request_id, 2);
}

// start is sent at offset 20 of the body; the forms without that parameter send 0. len is capacity
// and result in one, while count and extra are outputs.
extern "C" StatusCode Zym2ListTokensCommon(uint32_t handle, uint32_t start, uint8_t *buffer,
                                           uint32_t *len, uint32_t *count, uint32_t *extra,
                                           void *target, uint32_t *request_id) {
    if (!len || !count) return kInvalidParams;
    // Used for the length report alone. The announced output length comes from *len, which can be
    // above zero even without a buffer when there is a target.
    uint32_t capacity = buffer ? *len : 0;
    uint8_t body[24], reply[kListReply] = {};
    Body b(body);
    b.handle(handle).u32(20, start);
    Request r(kOpListTokens, handle);
    r.in(b).out(reply, sizeof reply);
    // With a target and no buffer the length is still announced: that is
    // how the daemon asks each server for up to that many bytes.
    if (buffer || target) r.out(buffer, *len);
    StatusCode rc =
        r.target(target).request_id(request_id).accept_partial().reply_fields(sizeof reply).send();
    if (target) return rc;
    // The count is also stored when the buffer was too small, so the caller learns it along with
    // the length. After other errors *count is left alone.
    if (rc == ZYM2_SUCCESS || rc == kHsmBufferSmall) {
        *count = r.reply_be32(16);
        // extra occupies bytes 8 to 11, so at least 12 bytes of the reply must have arrived before
        // it is read.
        if (extra && r.delivered(0) >= 12) *extra = get_host32(reply + 8);
    }
    return report_length(rc, r.reply_be32(12), capacity, capacity ? r.delivered(1) : 0, len, true);
}

extern "C" StatusCode Zym2ListTokens(uint32_t handle, uint8_t *buffer, uint32_t *len,
                                     uint32_t *count) {
    return Zym2ListTokensCommon(handle, 0, buffer, len, count, nullptr, nullptr, nullptr);
}

extern "C" StatusCode Zym2ListTokens2(uint32_t handle, uint8_t *buffer, uint32_t *len,
                                      uint32_t *count, void *target, uint32_t *request_id) {
    return Zym2ListTokensCommon(handle, 0, buffer, len, count, nullptr, target, request_id);
}

// The one short form that returns extra; Zym2ListTokens4 takes start as well but passes null for
// it.
extern "C" StatusCode Zym2ListTokens3(uint32_t handle, uint32_t start, uint8_t *buffer,
                                      uint32_t *len, uint32_t *count, uint32_t *extra) {
    return Zym2ListTokensCommon(handle, start, buffer, len, count, extra, nullptr, nullptr);
}

extern "C" StatusCode Zym2ListTokens4(uint32_t handle, uint32_t start, uint8_t *buffer,
                                      uint32_t *len, uint32_t *count, void *target,
                                      uint32_t *request_id) {
    return Zym2ListTokensCommon(handle, start, buffer, len, count, nullptr, target, request_id);
}

// Checks run before anything is sent: the flag, then the first token for key routing, then the
// total size.
extern "C" StatusCode Zym2DeleteTokenCommon(uint32_t handle, const uint8_t *tokens,
                                            uint32_t tokens_len, uint32_t flags, void *target,
                                            uint32_t *request_id) {
    if (!known_delete_flags(flags)) {
        std::printf("Invalid Flags passed");
        return kInvalidParams;
    }
    // A null list is sent as length 0 even if tokens_len is not zero, so the body never announces
    // bytes that do not follow.
    uint32_t sent_len = tokens ? tokens_len : 0;
    // Flags 8 routes by the key of the first token, which must be there.
    if (flags == ZYM2_DELETE_KEY && sent_len < ZYM2_TOKEN_LEN) return ZYM2_ERR_INVALID_INPUT;
    // The 20-byte body and the 4-byte pad count too, which leaves 65535 - 24 = 65511 bytes for
    // tokens. The 64-bit sum keeps a huge tokens_len from wrapping below the limit.
    if (uint64_t{kDeleteBody} + 4 + sent_len > kRequestInputLimit) return ZYM2_ERR_INPUT_TOO_BIG;
    uint8_t body[kDeleteBody], pad[4] = {}, reply[kTokenReplyLen] = {};
    Body b(body);
    b.flags(flags);
    // The length is copied in host byte order into bytes 16 to 19, the end of the body.
    std::memcpy(body + 16, &sent_len, 4);
    Request r(kOpDeleteToken, handle);
    // The four zero bytes form an element of their own between body and tokens, and have to stay
    // there even when no tokens are sent.
    r.in(b).in(pad, sizeof pad).in_opt(tokens, sent_len).out(reply, sizeof reply);
    // The key handle is the big-endian value at offset 8 of the first token. Reading it relies on
    // the length check above, which has made sure that a whole token is present.
    if (flags == ZYM2_DELETE_KEY) r.key(get_be64(tokens + 8));
    return r.target(target).request_id(request_id).accept_partial().send();
}

extern "C" StatusCode Zym2DeleteToken(uint32_t handle, const uint8_t *tokens, uint32_t tokens_len,
                                      uint32_t flags) {
    return Zym2DeleteTokenCommon(handle, tokens, tokens_len, flags, nullptr, nullptr);
}

extern "C" StatusCode Zym2DeleteToken2(uint32_t handle, const uint8_t *tokens, uint32_t tokens_len,
                                       uint32_t flags, void *target, uint32_t *request_id) {
    return Zym2DeleteTokenCommon(handle, tokens, tokens_len, flags, target, request_id);
}

// Both results are signed 32-bit values, written together on success without a target; otherwise
// the caller's variables keep their contents.
extern "C" StatusCode Zym2GetTokenTimeoutCommon(uint32_t handle, int32_t *first, int32_t *second,
                                                void *target, uint32_t *request_id) {
    if (!first || !second) return kInvalidParams;
    uint8_t body[kTimeoutBody], reply[kTimeoutReply] = {};
    Body b(body);
    b.flags(kGetTimeouts);
    StatusCode rc = Request(kOpTokenTimeout, handle)
                        .in(b)
                        .out(reply, sizeof reply)
                        .target(target)
                        .request_id(request_id)
                        .reply_fields(sizeof reply)
                        .send();
    // The two values are the last eight bytes of the 24-byte reply, at 16 and 20.
    if (rc == ZYM2_SUCCESS && !target) {
        *first = static_cast<int32_t>(get_be32(reply + 16));
        *second = static_cast<int32_t>(get_be32(reply + 20));
    }
    return rc;
}

extern "C" StatusCode Zym2GetTokenTimeout(uint32_t handle, int32_t *first, int32_t *second) {
    return Zym2GetTokenTimeoutCommon(handle, first, second, nullptr, nullptr);
}

extern "C" StatusCode Zym2GetTokenTimeout2(uint32_t handle, int32_t *first, int32_t *second,
                                           void *target, uint32_t *request_id) {
    return Zym2GetTokenTimeoutCommon(handle, first, second, target, request_id);
}

// Both values are sent in every case, and flags tells which ones were selected.
extern "C" StatusCode Zym2SetTokenTimeoutCommon(uint32_t handle, int32_t first, int32_t second,
                                                uint32_t flags, void *target,
                                                uint32_t *request_id) {
    // A negative value is refused only if its bit is set. With flags 4, first 600 and second -1
    // the call goes ahead, and the body carries 0xFFFFFFFF at offset 24.
    if (((flags & kSetFirst) && first < 0) || ((flags & kSetSecond) && second < 0))
        return kInvalidParams;
    uint8_t body[kTimeoutBody], reply[kTimeoutReply] = {};
    Body b(body);
    // Two separate words: the head's flags hold the fixed 3 for setting, and the caller's flags go
    // to offset 16.
    b.flags(kSetTimeouts).u32(16, flags);
    b.u32(20, static_cast<uint32_t>(first)).u32(24, static_cast<uint32_t>(second));
    return Request(kOpTokenTimeout, handle)
        .in(b)
        .out(reply, sizeof reply)
        .target(target)
        .request_id(request_id)
        .send();
}

extern "C" StatusCode Zym2SetTokenTimeout(uint32_t handle, int32_t first, int32_t second,
                                          uint32_t flags) {
    return Zym2SetTokenTimeoutCommon(handle, first, second, flags, nullptr, nullptr);
}

extern "C" StatusCode Zym2SetTokenTimeout2(uint32_t handle, int32_t first, int32_t second,
                                           uint32_t flags, void *target, uint32_t *request_id) {
    return Zym2SetTokenTimeoutCommon(handle, first, second, flags, target, request_id);
}

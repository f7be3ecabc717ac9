// Split of a secret key (24): the record form's checks, the 448-byte body
// with the target handles the daemon build may name, the new handles and
// the first new key's attributes read back within the caller's buffers.
// Stateless; any thread.
#include <cstdio>
#include <cstring>

#include "backend.h"
#include "built_template.h"
#include "key_requests.h"
#include "token_flags_scope.h"
#include "zym2_derive.h"
#include "zym2_init.h"

using namespace zym2;
using namespace zym2::keys;

namespace {

constexpr uint16_t kSplitKey = 24;
constexpr uint32_t kSplitBodyLen = 448;
constexpr uint32_t kSplitReplyLen = 424;
constexpr uint32_t kHandlesAt = 24;
constexpr uint32_t kTargetsAt = 48;
constexpr uint32_t kMaxGenericSplit = 800;
constexpr uint32_t kMaxShares = 8;
// The attribute output: its block's offset at 4-5, the block's length word
// 8 bytes into it, and 20 bytes around the entries.
constexpr uint32_t kAttrOffsetAt = 4;
constexpr uint32_t kAttrLengthIn = 8;
constexpr uint32_t kAttrOverhead = 20;

StatusCode check_split(const KeyGenArgs &a) {
    const KeyAttrSet &s = a.attrs;
    if (!secret_size_within(s.key_type, s.value_len, kMaxGenericSplit))
        return ZYM2_ERR_INVALID_INPUT;
    if (s.label_len > kMaxLabel) return kBadLabel;
    if (s.id_len > kMaxLabel) return ZYM2_ERR_INCORRECT_LENGTH;
    if (s.user_count > kMaxShares || s.session_count > kMaxShares ||
        (s.user_count && !s.user_ids) || (s.session_count && !s.session_handles))
        return ZYM2_ERR_INVALID_INPUT;
    // Bit 2 asks for more than bits 0, 1 and 3 together give.
    if (a.flags >= 16 || ((a.flags & 4) && (a.flags & 0xB) != 0xB) || a.mechanism)
        return ZYM2_ERR_INVALID_INPUT;
    return ZYM2_SUCCESS;
}

StatusCode check_targets(const KeyGenSplitArgs &s) {
    if (!sdk_backend.builders->split_targets)
        return s.target_count || s.targets ? ZYM2_ERR_INVALID_INPUT : ZYM2_SUCCESS;
    if ((s.target_count == 0) != (s.targets == nullptr) || s.target_count > ZYM2_SPLIT_MAX_KEYS)
        return ZYM2_ERR_INVALID_INPUT;
    return ZYM2_SUCCESS;
}

uint32_t *split_request_id(KeyGenArgs *a) {
    return reinterpret_cast<uint32_t *>(&a->request_id);
}

// The attested copy of session keys: handles there carry the session bit
// as the HSM's answer in the record does not.
void mark_session_handles(uint8_t *attested) {
    for (uint32_t i = 0; i < ZYM2_SPLIT_MAX_KEYS; ++i) {
        uint8_t *h = attested + kHandlesAt + 8 * i;
        uint64_t v = get_be64(h);
        if (v) put_be64(h, v | ZYM2_SESSION_KEY_BIT);
    }
}

// Step 5: the new handles into the caller's array.
StatusCode copy_handles(KeyGenSplitArgs &s, const uint8_t *reply, StatusCode rc) {
    uint32_t made = get_be32(reply + 16);
    if (made > s.split_count || made > ZYM2_SPLIT_MAX_KEYS) {
        std::printf("Failed to copy key handles");
        return rc == ZYM2_SUCCESS ? kBufferTooSmall : rc;
    }
    std::memcpy(s.split_handles, reply + kHandlesAt, size_t{made} * 8);
    s.split_count = made;
    return rc;
}

// Step 6: the size of the first new key's attributes, read only where the
// caller's buffer holds it.
StatusCode attribute_size(KeyGenArgs &a, StatusCode rc) {
    uint64_t cap = a.attr_buf_len;
    uint64_t o = cap >= kAttrOffsetAt + 2 ? get_be16(a.attr_buf + kAttrOffsetAt) : cap;
    if (o + kAttrLengthIn + 4 > cap) {
        std::printf("Output buffer is smaller than data from FW");
        return rc == ZYM2_SUCCESS ? kBufferTooSmall : rc;
    }
    uint64_t needed = uint64_t{get_be32(a.attr_buf + o + kAttrLengthIn)} + kAttrOverhead;
    if (needed > cap) {
        std::printf("Output buffer is smaller than data from FW");
        if (rc == ZYM2_SUCCESS) rc = kBufferTooSmall;
    }
    a.attr_buf_len = needed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(needed);
    return rc;
}

}  // namespace

extern "C" StatusCode ZymSplitSecretKeyWithTemplate(KeyGenArgs *a) {
    if (!a || !a->template_bytes || !a->template_len) return ZYM2_ERR_INVALID_INPUT;
    KeyGenSplitArgs &s = a->split;
    StatusCode rc = check_targets(s);
    if (rc != ZYM2_SUCCESS) return rc;
    if (!a->prepare_target && !s.split_handles) return ZYM2_ERR_INVALID_INPUT;
    TokenFlags token_flags(a->template_bytes, a->template_len);
    a->session &= kHandleMask;
    bool attrs = a->attr_buf && a->attr_buf_len;
    uint8_t body[kSplitBodyLen], reply[kSplitReplyLen] = {};
    Body b(body);
    b.u32(0, attrs ? 1 : 0)
        .handle(a->session)
        .u32(16, kOptionWord)
        .u32(24, s.split_count)
        .u64(32, s.split_key)
        .u32(40, s.target_count);
    for (uint32_t i = 0; i < s.target_count; ++i) b.u64(kTargetsAt + 8 * i, s.targets[i]);
    TemplateHeader header(a->template_count, a->template_len);
    Request r(kSplitKey, a->session);
    r.in(b)
        .in(header.bytes, sizeof header.bytes)
        .in(a->template_bytes, a->template_len)
        .out(reply, sizeof reply)
        .key(s.split_key)
        .accept_partial()
        .no_reply_word()
        .request_id(split_request_id(a));
    if (attrs) r.out(a->attr_buf, a->attr_buf_len);
    if (a->prepare_target) r.target(a->prepare_target);
    if (a->attestation && a->attestation_len) {
        rc = send_with_attestation(r, a->attestation, &a->attestation_len);
        if (rc == ZYM2_SUCCESS && !r.has_target() &&
            is_token_template(a->template_len, a->template_bytes) == 0)
            mark_session_handles(a->attestation);
    } else {
        rc = r.send();
        if (r.has_target()) return rc;
    }
    if (r.has_target()) return rc;
    if (rc != ZYM2_SUCCESS && rc != ZYM2_CLUSTER_OP_PARTIAL) return rc;
    if (r.delivered(0) < 4) return short_reply(r.delivered(0), 4);
    rc = get_be32(reply);
    if (rc != ZYM2_SUCCESS && rc != ZYM2_HSM_RESPONSE_TOO_SMALL) return rc;
    // The count and the handles it names must have come.
    uint64_t handles_end = kHandlesAt + uint64_t{r.reply_be32(16)} * 8;
    if (r.delivered(0) < 20 ||
        (rc == ZYM2_SUCCESS && handles_end <= sizeof reply && handles_end > r.delivered(0)))
        return short_reply(r.delivered(0), static_cast<uint32_t>(handles_end));
    rc = copy_handles(s, reply, creation_result(r, rc));
    if (attrs) rc = attribute_size(*a, rc);
    return rc;
}

extern "C" StatusCode ZymSplitSecretKey(KeyGenArgs *a) {
    if (!a) return ZYM2_ERR_INVALID_INPUT;
    StatusCode rc = check_split(*a);
    if (rc != ZYM2_SUCCESS) return rc;
    KeyAttrSet &set = a->attrs;
    set.op = TEMPLATE_OP_GENERATE;
    set.key_class = KEY_CLASS_SECRET;
    BuiltTemplate t(&a->template_bytes, &a->template_len, &a->template_count);
    if ((rc = t.build_only(set)) != ZYM2_SUCCESS) return rc;
    return ZymSplitSecretKeyWithTemplate(a);
}

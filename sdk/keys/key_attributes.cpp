// Attributes of a stored key: one (19/20) or all (33/34) read back, with
// an optional attestation, and a template set (21) after the host-side
// check against the key's class and type. Stateless; any thread.
#include <cstdio>

#include "key_requests.h"

using namespace zym2;
using namespace zym2::keys;

namespace {

// The reply's last four bytes, offsets 16 to 19, hold the big-endian length of the answer, so the
// length is read at `reply + 16` and the buffer can't shrink below 20.
constexpr uint32_t kAttrReplyLen = 20;
constexpr uint32_t kSetOverhead = 40;  // body and the two length words
// The most one answer carries: its outputs are named within 16 bits.
constexpr uint32_t kMaxAnswer = 0xFFFF;

// Option word 00 00 X 00 of the attribute reads.
uint32_t option_word(uint8_t undefined_ff, uint8_t kcv) {
    // Bit 0x04 is set in each word; the two flags add to it. With both set, x is 0x04 | 0x10 |
    // 0x80 = 0x94 and the word is 0x9400; with neither it is 0x0400. Any nonzero flag counts as
    // set here, so the range check on `kcv` is left to the callers.
    uint32_t x = 0x04;
    if (undefined_ff) x |= 0x10;
    if (kcv) x |= 0x80;
    return x << 8;
}

// Both read paths send through here. A null `attestation` picks the plain send, and
// `attestation_len` is then ignored.
StatusCode send_read(Request &r, uint8_t *attestation, uint32_t *attestation_len) {
    if (attestation) return send_with_attestation(r, attestation, attestation_len);
    return r.send();
}

}  // namespace

// One attribute, or only its length when `value` is null: that case uses the size opcode and adds
// no second output. `*len` is the capacity of `value` on entry and takes the length from the
// answer. It is read in the size query too, so it must be set beforehand.
extern "C" StatusCode Zym2GetAttributeCommon(uint32_t session, uint64_t handle, uint32_t attr,
                                             uint8_t undefined_ff, uint8_t *value, uint32_t *len,
                                             uint8_t *attestation, uint32_t *attestation_len,
                                             uint32_t *request_id, uint8_t kcv) {
    if (kcv > 1 || !len) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[40], reply[kAttrReplyLen] = {};
    Body b(body);
    b.handle(session).u32(16, option_word(undefined_ff, kcv)).u64(24, handle).u32(32, attr);
    // Taken once before the send, so the output buffer and the later length check work from the
    // same number even after `*len` is rewritten.
    uint32_t capacity = *len;
    Request r(value ? kGetAttribute : kGetAttributeSize, session);
    r.in(b).out(reply, sizeof reply).key(handle).request_id(request_id).reply_fields(sizeof reply);
    // The reply is output 0 and the value output 1, which is the index `delivered(1)` asks for
    // below. Adding another output ahead of it would make that check count the wrong buffer.
    if (value) r.out(value, capacity);
    StatusCode rc = send_read(r, attestation, attestation_len);
    // A too-small status goes on to the length handling, because the reply can still tell the
    // caller the length. Other errors return before `*len` is written here.
    if (rc != ZYM2_SUCCESS && rc != ZYM2_HSM_RESPONSE_TOO_SMALL) return rc;
    return answer_length("attribute length", rc, get_be32(reply + 16), capacity,
                         value ? r.delivered(1) : 0, len, !value);
}

extern "C" StatusCode Zym2GetAttribute(uint32_t session, uint64_t handle, uint32_t attr,
                                       uint8_t *value, uint32_t *len) {
    return Zym2GetAttributeCommon(session, handle, attr, 0, value, len, nullptr, nullptr, nullptr,
                                  0);
}

extern "C" StatusCode Zym2GetAttribute2(uint32_t session, uint64_t handle, uint32_t attr,
                                        uint8_t *value, uint32_t *len, uint8_t *attestation,
                                        uint32_t *attestation_len, uint32_t *request_id) {
    return Zym2GetAttributeCommon(session, handle, attr, 0, value, len, attestation,
                                  attestation_len, request_id, 0);
}

extern "C" StatusCode Zym2GetAttribute3(uint32_t session, uint64_t handle, uint32_t attr,
                                        uint8_t undefined_ff, uint8_t *value, uint32_t *len,
                                        uint8_t *attestation, uint32_t *attestation_len,
                                        uint32_t *request_id) {
    return Zym2GetAttributeCommon(session, handle, attr, undefined_ff, value, len, attestation,
                                  attestation_len, request_id, 0);
}

// Of the wrappers for a single attribute, only this one takes `kcv` from the caller; the others
// pass 0.
extern "C" StatusCode Zym2GetAttributeWithFlags(uint32_t session, uint64_t handle, uint32_t attr,
                                                uint8_t undefined_ff, uint8_t *value, uint32_t *len,
                                                uint8_t *attestation, uint32_t *attestation_len,
                                                uint32_t *request_id, uint8_t kcv) {
    return Zym2GetAttributeCommon(session, handle, attr, undefined_ff, value, len, attestation,
                                  attestation_len, request_id, kcv);
}

// The whole attribute list, or only its size when `buf` is null. The length handed back counts the
// 20 reply bytes on top of the list: a 100-byte list gives 120, while the capacity is compared
// with the 100 alone.
extern "C" StatusCode Zym2GetAllAttributesCommon(uint32_t session, uint64_t handle,
                                                 uint8_t undefined_ff, uint8_t *buf, uint32_t *len,
                                                 uint8_t *attestation, uint32_t *attestation_len,
                                                 uint32_t *request_id, uint8_t kcv) {
    if (kcv > 1 || !len) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[32], reply[kAttrReplyLen] = {};
    Body b(body);
    b.handle(session).u32(16, option_word(undefined_ff, kcv)).u64(24, handle);
    uint32_t capacity = *len;
    Request r(buf ? kGetAllAttributes : kGetAllAttributesSize, session);
    r.in(b).out(reply, sizeof reply).key(handle).request_id(request_id).reply_fields(sizeof reply);
    if (buf) r.out(buf, capacity);
    StatusCode rc = send_read(r, attestation, attestation_len);
    if (rc != ZYM2_SUCCESS && rc != ZYM2_HSM_RESPONSE_TOO_SMALL) return rc;
    // Summed in 64 bits: a size near 4 GiB must not wrap to a small length,
    // and no answer carries more than its 16-bit lengths can name.
    uint64_t size = get_be32(reply + 16);
    // The largest list accepted is 65515 bytes, since 65515 + 20 is exactly 0xFFFF. The limit
    // holds for size queries too, and a refused size leaves `*len` as it was.
    if (size + kAttrReplyLen > kMaxAnswer) {
        std::printf("Invalid attribute list size %llu returned\n",
                    static_cast<unsigned long long>(size));
        return ZYM2_ERR_INVALID_MEMCPY;
    }
    // A short buffer still falls through to the `*len` assignment, so the caller learns the size
    // to retry with. Both numbers fit an int here, as capacity is below a size already capped at
    // 65515.
    if (buf && capacity < size) {
        std::printf("%d size 2 %d\n", static_cast<int>(capacity), static_cast<int>(size));
        // Only a success is replaced; a too-small status from the HSM reaches the caller
        // unchanged.
        if (rc == ZYM2_SUCCESS) rc = kBufferTooSmall;
    } else if (buf && rc == ZYM2_SUCCESS &&
               !reported_fits("attribute list size", size, capacity, r.delivered(1))) {
        // The list would fit, but the bytes delivered don't bear out the reported size, so neither
        // the size nor a success is passed on.
        return ZYM2_ERR_INVALID_MEMCPY;
    }
    *len = static_cast<uint32_t>(size) + kAttrReplyLen;
    // `*len` has been set whether this is success, a short buffer or the HSM's too-small status.
    return rc;
}

extern "C" StatusCode Zym2GetAllAttributes(uint32_t session, uint64_t handle, uint8_t *buf,
                                           uint32_t *len) {
    return Zym2GetAllAttributesCommon(session, handle, 0, buf, len, nullptr, nullptr, nullptr, 0);
}

extern "C" StatusCode Zym2GetAllAttributes2(uint32_t session, uint64_t handle, uint8_t *buf,
                                            uint32_t *len, uint8_t *attestation,
                                            uint32_t *attestation_len, uint32_t *request_id) {
    return Zym2GetAllAttributesCommon(session, handle, 0, buf, len, attestation, attestation_len,
                                      request_id, 0);
}

extern "C" StatusCode Zym2GetAllAttributes3(uint32_t session, uint64_t handle, uint8_t undefined_ff,
                                            uint8_t *buf, uint32_t *len, uint8_t *attestation,
                                            uint32_t *attestation_len, uint32_t *request_id) {
    return Zym2GetAllAttributesCommon(session, handle, undefined_ff, buf, len, attestation,
                                      attestation_len, request_id, 0);
}

extern "C" StatusCode Zym2GetAllAttributesWithFlags(uint32_t session, uint64_t handle,
                                                    uint8_t undefined_ff, uint8_t *buf,
                                                    uint32_t *len, uint8_t *attestation,
                                                    uint32_t *attestation_len, uint32_t *request_id,
                                                    uint8_t kcv) {
    return Zym2GetAllAttributesCommon(session, handle, undefined_ff, buf, len, attestation,
                                      attestation_len, request_id, kcv);
}

// The template is checked on the host first, so one that fails validation never becomes a request.
extern "C" StatusCode Zym2SetAttributeCommon(uint32_t session, uint64_t handle, uint32_t count,
                                             const uint8_t *tmpl, uint32_t len, void *target,
                                             uint32_t *request_id) {
    StatusCode rc = validate_setAttribute_template(session, handle, count, tmpl, len);
    if (rc != ZYM2_SUCCESS) return rc;
    // The overhead is subtracted from the limit rather than added to `len`: in 32 bits, 0xFFFFFFF0
    // + 40 would wrap to 24 and pass.
    if (len > kCheckedInputLimit - kSetOverhead) return ZYM2_ERR_INPUT_TOO_BIG;
    // The 32 bytes of `body` and 8 of `lengths` make up the 40 of `kSetOverhead`; resizing either
    // means changing that constant.
    uint8_t body[32], lengths[8], reply[16] = {};
    Body b(body);
    b.handle(session).u32(16, kOptionWord).u64(24, handle);
    // Attribute count first, then template length in bytes, both big-endian. They travel as a
    // separate input between the body and the template.
    put_be32(lengths, count);
    put_be32(lengths + 4, len);
    // The inputs go in the order body, lengths, template. The temporary Request lasts until the
    // end of this statement, and the local buffers it is given outlive it.
    return Request(kSetAttribute, session)
        .in(b)
        .in(lengths, sizeof lengths)
        .in_opt(tmpl, len)
        .out(reply, sizeof reply)
        .key(handle)
        .accept_partial()
        .target(target)
        .request_id(request_id)
        .send();
}

extern "C" StatusCode Zym2SetAttribute(uint32_t session, uint64_t handle, uint32_t count,
                                       const uint8_t *tmpl, uint32_t len) {
    return Zym2SetAttributeCommon(session, handle, count, tmpl, len, nullptr, nullptr);
}

extern "C" StatusCode Zym2SetAttribute2(uint32_t session, uint64_t handle, uint32_t count,
                                        const uint8_t *tmpl, uint32_t len, void *target,
                                        uint32_t *request_id) {
    return Zym2SetAttributeCommon(session, handle, count, tmpl, len, target, request_id);
}

// Two separate reads, exponent first. If the modulus read fails, `exponent4` may already have been
// filled, so its contents mean nothing without a success status.
extern "C" StatusCode Zym2ExportRSAPublicKeyPlain(uint32_t session, uint64_t handle,
                                                  uint8_t *modulus, uint32_t *modulus_len,
                                                  uint8_t *exponent4) {
    if (!modulus_len || !exponent4) return ZYM2_ERR_INVALID_INPUT;
    // Offered as the capacity, this limits the exponent to the four bytes the caller must provide.
    uint32_t exponent_len = 4;
    StatusCode rc =
        Zym2GetAttribute(session, handle, OBJ_ATTR_PUBLIC_EXPONENT, exponent4, &exponent_len);
    if (rc != ZYM2_SUCCESS) return rc;
    // A null `modulus` turns this into a size query, so a caller can learn the modulus length
    // first; the exponent is fetched in that case as well.
    return Zym2GetAttribute(session, handle, OBJ_ATTR_MODULUS, modulus, modulus_len);
}

// Parked objects (230 park, 231 unpark): a key taken out under a parking
// key and put back, and the attestation step that attribute reads, park,
// unpark and the other key-creating requests share. Stateless; any thread.
#include <cstdio>
#include <cstring>
#include <vector>

#include "key_requests.h"

using namespace zym2;
using namespace zym2::keys;

namespace {

constexpr uint32_t kParkReplyLen = 20;
constexpr uint32_t kUnparkReplyLen = 24;
constexpr uint32_t kMaxResponseBeforeAttestation = 8744;
constexpr uint32_t kUnparkOverhead = 44;  // body and length word

// Bytes [from, from + n) of the answer as it was scattered over the
// outputs (in their order), into `to`; false when the outputs end first.
bool gather(const ApiRequest &rec, const uint32_t *sizes, uint64_t from, uint64_t n, uint8_t *to) {
    uint64_t pos = 0;
    for (uint32_t i = 0; i < rec.n_out && n; ++i) {
        uint64_t end = pos + sizes[i];
        if (from < end) {
            uint64_t take = std::min<uint64_t>(end - from, n);
            if (!rec.out_ptr[i]) return false;
            std::memcpy(to, static_cast<const uint8_t *>(rec.out_ptr[i]) + (from - pos), take);
            to += take;
            from += take;
            n -= take;
        }
        pos = end;
    }
    return n == 0;
}

// Park: the reply, then the parked object and the attestation that follows
// it in the answer. The length comes from the HSM: it must fit what arrived
// and the caller's buffer before anything is copied.
StatusCode copy_parked(const ApiRequest &rec, const uint32_t *sizes, uint64_t answer_len,
                       uint8_t *buf, uint32_t *len) {
    const auto *reply = static_cast<const uint8_t *>(rec.out_ptr[0]);
    uint64_t parked = get_be32(reply + 12);
    uint64_t total = kParkReplyLen + parked + kAttestationLen;
    if (total > *len) {
        std::printf("Buffer is too small");
        return kBufferTooSmall;
    }
    if (!reported_fits("parked object length", total, *len, answer_len))
        return ZYM2_ERR_INVALID_MEMCPY;
    std::vector<uint8_t> copy(total);
    if (!gather(rec, sizes, 0, total, copy.data())) return kBufferTooSmall;
    std::memcpy(buf, copy.data(), total);
    *len = static_cast<uint32_t>(total);
    return ZYM2_SUCCESS;
}

void copy_outputs(const ApiRequest &rec, const uint32_t *sizes, uint8_t *buf) {
    uint32_t at = 0;
    for (uint32_t i = 0; i + 1 < rec.n_out; ++i) {
        if (rec.out_ptr[i]) std::memmove(buf + at, rec.out_ptr[i], sizes[i]);
        at += sizes[i];
    }
}

}  // namespace

StatusCode zym2::keys::send_with_attestation(Request &r, uint8_t *buf, uint32_t *len) {
    if (!buf || !len) {
        std::printf("Attestation Buffer empty");
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint32_t before = r.out_total();
    if (uint64_t{*len} < uint64_t{before} + kAttestationLen) {
        std::printf("Buffer is too small");
        return kBufferTooSmall;
    }
    if (before > kMaxResponseBeforeAttestation) {
        std::printf("Response length is too large");
        return ZYM2_ERR_INPUT_TOO_BIG;
    }
    r.out(buf + before, kAttestationLen).attest();
    ApiRequest &rec = r.record();
    // The transport may lower the sizes to what arrived; the copy follows
    // the places the outputs had.
    uint32_t sizes[ZYM2_MAX_BUFFERS];
    std::memcpy(sizes, rec.out_size, sizeof sizes);
    StatusCode rc = r.send();
    if (r.has_target() || rec.nonblocking) return rc;
    // What arrived ends where the first output that stopped short ends.
    uint64_t arrived = 0;
    for (uint32_t i = 0; i < rec.n_out; ++i) arrived += rec.out_size[i];
    if (rec.opcode == kParkObject) {
        StatusCode copied = copy_parked(rec, sizes, arrived, buf, len);
        return copied != ZYM2_SUCCESS ? copied : rc;
    }
    if (rc == ZYM2_SUCCESS && r.delivered(rec.n_out - 1) < kAttestationLen) {
        std::printf("Attestation of %u bytes arrived\n", r.delivered(rec.n_out - 1));
        return ZYM2_ERR_INVALID_MEMCPY;
    }
    copy_outputs(rec, sizes, buf);
    *len = before + kAttestationLen;
    return rc;
}

extern "C" StatusCode ZymParkObject(ParkObjectArgs *a) {
    if (!a || !a->object || a->object_len < kParkReplyLen) return ZYM2_ERR_INVALID_INPUT;
    a->session &= kHandleMask;
    uint8_t body[40];
    Body b(body);
    b.handle(a->session).u32(16, kOptionWord).u64(24, a->handle).u64(32, a->second_handle);
    // The reply and the parked object behind it land in the caller's
    // buffer, whose bytes 4-5 then give the object's offset.
    std::memset(a->object, 0, kParkReplyLen);
    Request r(kParkObject, a->session);
    r.in(b)
        .out(a->object, kParkReplyLen)
        .out(a->object + kParkReplyLen, a->object_len - kParkReplyLen)
        .key(a->handle)
        .reply_fields(kParkReplyLen)
        .request_id(reinterpret_cast<uint32_t *>(&a->request_id));
    StatusCode rc =
        a->attestation ? send_with_attestation(r, a->attestation, &a->attestation_len) : r.send();
    if (rc != ZYM2_SUCCESS) return rc;
    // Both forms: the object's length must lie in the caller's buffer and in
    // what came (the attested form's copy in the attestation buffer does not
    // vouch for the object's own length word).
    uint32_t parked = get_be32(a->object + 16);
    if (uint64_t{parked} + kParkReplyLen > a->object_len) return kBufferTooSmall;
    if (!reported_fits("parked object length", parked, a->object_len - kParkReplyLen,
                       r.delivered(1)))
        return ZYM2_ERR_INVALID_MEMCPY;
    a->object_len = parked;
    return rc;
}

extern "C" StatusCode ZymUnparkObject(ParkObjectArgs *a) {
    if (!a || !a->object || a->object_len == 0) return ZYM2_ERR_INVALID_INPUT;
    if (a->handle && (a->handle & ZYM2_KEY_OBJECT_MASK) > ZYM2_MAX_OBJECT_NUMBER)
        return ZYM2_ERR_INVALID_INPUT;
    if (a->object_len > kCheckedInputLimit - kUnparkOverhead) return ZYM2_ERR_INPUT_TOO_BIG;
    a->session &= kHandleMask;
    uint8_t body[40], length[4], reply[kUnparkReplyLen] = {};
    Body b(body);
    b.u32(4, a->unpark_word)
        .handle(a->session)
        .u32(16, kOptionWord)
        .u32(20, a->unpark_flag & 1)
        .u64(24, a->handle)
        .u64(32, a->second_handle);
    put_be32(length, a->object_len);
    Request r(kUnparkObject, a->session);
    r.in(b)
        .in(length, sizeof length)
        .in(a->object, a->object_len)
        .out(reply, sizeof reply)
        .reply_fields(sizeof reply)
        .accept_partial()
        .request_id(reinterpret_cast<uint32_t *>(&a->request_id));
    StatusCode rc =
        a->attestation ? send_with_attestation(r, a->attestation, &a->attestation_len) : r.send();
    a->handle = get_be64(reply + 16);
    return rc;
}

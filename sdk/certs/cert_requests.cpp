// Certificate sub-commands 0-9 of request class 9: the opcode field holds
// the sub-command and param1/param2 carry a selector, flags, a type or a
// presence mask. Every length the HSM returns is checked against the
// caller's buffer before it is handed on. Stateless; any thread.
#include <cstdio>

#include "request_frame.h"
#include "returned_length.h"
#include "zym2_certs.h"

using namespace zym2;

namespace {

// Wraps each certificate sub-command in a function that checks its arguments and then sends a
// CertRequest. Peer verification and secure boot put their fields in a Body; the others use param1
// and param2 plus plain inputs and outputs. Slot and version exist only for PARTITION_TA
// certificates and travel in a TaBlock for store, get and remove. Where the HSM returns a length,
// the caller's *len goes in as capacity and is settled by returned_length(), which also needs the
// position of the data among the outputs, counted from 0.
constexpr uint16_t kSubPeerVerify = 0;
constexpr uint16_t kSubSecureBoot = 1;
constexpr uint16_t kSubStore = 2;
constexpr uint16_t kSubCertRequest = 3;
constexpr uint16_t kSubGetCert = 4;
constexpr uint16_t kSubSourceRandom = 5;
constexpr uint16_t kSubValidate = 6;
constexpr uint16_t kSubSourceKx = 7;
constexpr uint16_t kSubTargetKx = 8;
constexpr uint16_t kSubRemove = 9;
constexpr uint32_t kRandomLen = 64;
// Slots 1 and 2 are real; 0 means that no slot was given and is required for types other than
// PARTITION_TA.
constexpr uint32_t kMaxSlot = 2;
constexpr uint8_t kFlagHsmOnly = 2;

// Presence bits of the validation request's param2.
constexpr uint16_t kHasPeerRandom = 1;
// The mask has to match the optional inputs and outputs that are really attached, because it is
// what states which of them are present.
constexpr uint16_t kHasSecondCert = 2;
constexpr uint16_t kWantsRandom = 4;
constexpr uint16_t kWantsKeyExchange = 8;

// Accepts exactly one set bit, up to the PARTITION_TA value. 4 & 3 is 0 and passes this test,
// while 6 & 5 is 4 and fails. Zero needs its own check because 0 & (0 - 1) is also 0.
bool is_cert_type(uint32_t type) {
    return type && type <= ZYM2_CERT_PARTITION_TA && (type & (type - 1)) == 0;
}

// A request of class 9; `handle` may be 0 (no session).
class CertRequest : public Request {
  public:
    CertRequest(uint16_t sub, uint32_t handle) : Request(sub, handle, REQ_CLASS_CERT) {}
};

// The PARTITION_TA parameter block as its two inputs: its length 8, then
// {slot; version}.
class TaBlock {
  public:
    // Slot 2 with version 5 gives the length 8, then the words 2 and 5. The bytes live in this
    // object, so callers create it ahead of the request and it is still there when send() runs.
    TaBlock(uint32_t slot, uint32_t version) {
        put_be32(len_, sizeof block_);
        put_be32(block_, slot);
        put_be32(block_ + 4, version);
    }
    void add_to(Request &req) const { req.in(len_, sizeof len_).in(block_, sizeof block_); }

  private:
    uint8_t len_[4];
    uint8_t block_[8];
};

// Sub-commands 3 and 7: a length word, then the caller's buffer.
StatusCode read_with_length(CertRequest &req, const char *what, uint8_t *buf, uint32_t *len) {
    uint8_t word[4] = {};
    // Saved before sending because *len is both the capacity going in and the returned length
    // coming out.
    uint32_t capacity = *len;
    StatusCode r = req.out(word, sizeof word).out(buf, capacity).no_reply_word().send();
    // On failure *len keeps the caller's capacity, so the same call can be repeated without
    // setting it again.
    if (r != ZYM2_SUCCESS) return r;
    return returned_length(what, r, get_be32(word), capacity, req.delivered(1), len);
}

}  // namespace

extern "C" StatusCode Zym2CertAuthPeerCertVerify(uint32_t handle, const uint8_t *cert,
                                                 uint32_t cert_len, uint8_t byte24, uint8_t *out,
                                                 uint32_t *len) {
    if (!cert || cert_len == 0 || !out || !len) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[28], reply[20] = {};
    Body b(body);
    b.handle(handle).u32(20, cert_len).u8(24, byte24);
    uint32_t capacity = *len;
    CertRequest req(kSubPeerVerify, handle);
    StatusCode r = req.in(b).in(cert, cert_len).out(reply, sizeof reply).out(out, capacity).send();
    // A response that didn't fit is not treated as a plain failure: its length word at 12 still
    // goes to returned_length(), so that the caller can learn the size. Other errors leave *len
    // alone.
    if (r != ZYM2_SUCCESS && r != ZYM2_HSM_RESPONSE_TOO_SMALL) return r;
    return returned_length("peer verification length", r, get_be32(reply + 12), capacity,
                           req.delivered(1), len);
}

// The handle argument is ignored and the request carries 0, so no session is needed. Null data is
// fine as long as len is 0.
extern "C" StatusCode Zym2CertAuthSecureBoot(uint32_t, const uint8_t *data, uint32_t len) {
    if (!data && len) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[24], reply[16] = {};
    Body b(body);
    b.u32(16, len);
    return CertRequest(kSubSecureBoot, 0).in(b).in_opt(data, len).out(reply, sizeof reply).send();
}

// Stores a certificate under the owner given in param2. The owner is tested against a list of
// names and not by bit pattern, so a new certificate type has to be added here as well as in
// is_cert_type().
extern "C" StatusCode Zym2StoreCert2(uint32_t handle, uint32_t owner, const uint8_t *cert,
                                     uint32_t len, uint32_t slot, uint32_t version) {
    bool known = owner == ZYM2_CERT_HSM || owner == ZYM2_CERT_PARTITION_OWNER ||
                 owner == ZYM2_CERT_PARTITION || owner == ZYM2_CERT_HSM_OWNER_CERT ||
                 owner == ZYM2_CERT_HSM_CERT_ISSUED_BY_HO || owner == ZYM2_CERT_PARTITION_TA;
    if (!known || slot > kMaxSlot) return ZYM2_HSM_INVALID_PARAMS;
    bool ta = owner == ZYM2_CERT_PARTITION_TA;
    // PARTITION_TA needs slot 1 or 2 and a nonzero version; for other owners both must be 0. A
    // mixed call is refused, not silently trimmed.
    if (ta ? slot == 0 || version == 0 : slot != 0 || version != 0) return ZYM2_HSM_INVALID_PARAMS;
    if (!cert) return ZYM2_ERR_INVALID_INPUT;
    TaBlock block(slot, version);
    CertRequest req(kSubStore, handle);
    // The block must come before the certificate. For other owners it is built but not attached.
    if (ta) block.add_to(req);
    return req.in(cert, len).param2(static_cast<uint16_t>(owner)).no_reply_word().send();
}

// With slot and version fixed at 0, this variant refuses PARTITION_TA; such a certificate has to
// go through Zym2StoreCert2.
extern "C" StatusCode Zym2StoreCert(uint32_t handle, uint32_t owner, const uint8_t *cert,
                                    uint32_t len) {
    return Zym2StoreCert2(handle, owner, cert, len, 0, 0);
}

extern "C" StatusCode Zym2GetCertReq(uint32_t handle, uint32_t subject, uint8_t *buf,
                                     uint32_t *len) {
    if (subject != ZYM2_CERT_PARTITION && subject != ZYM2_CERT_HSM) {
        std::printf("\n\tCert Subject is neither PARTITION nor HSM for GET_CERT_REQ command");
        return ZYM2_HSM_INVALID_PARAMS;
    }
    if (!buf || !len) return ZYM2_ERR_INVALID_INPUT;
    CertRequest req(kSubCertRequest, handle);
    req.param2(static_cast<uint16_t>(subject));
    return read_with_length(req, "certificate request length", buf, len);
}

// Reads one certificate, and for PARTITION_TA its version too. The caller must pass version_out
// for that type and must leave it null for the others, just as slot must be nonzero for one and 0
// for the rest.
extern "C" StatusCode Zym2GetCertCommon(uint32_t handle, uint32_t type, uint8_t *buf, uint32_t *len,
                                        uint32_t slot, uint32_t *version_out, uint8_t flags) {
    if (!is_cert_type(type) || slot > kMaxSlot) return ZYM2_HSM_INVALID_PARAMS;
    bool ta = type == ZYM2_CERT_PARTITION_TA;
    if (ta ? slot == 0 || !version_out : slot != 0 || version_out) return ZYM2_HSM_INVALID_PARAMS;
    if (!buf || !len) {
        std::printf("Invalid certificate ");
        return ZYM2_ERR_NULL_REQUEST_ID;
    }
    // Flag bit 2 is accepted only together with the HSM certificate type; other flag bits are
    // passed on in param1 unchecked.
    if ((flags & kFlagHsmOnly) && type != ZYM2_CERT_HSM) return ZYM2_HSM_INVALID_PARAMS;
    uint8_t length_word[4] = {}, version_word[4] = {};
    uint32_t capacity = *len;
    // The version is 0 because it is an answer here: the HSM returns it in version_word.
    TaBlock block(slot, 0);
    CertRequest req(kSubGetCert, handle);
    if (ta) block.add_to(req);
    req.out(length_word, sizeof length_word);
    // This extra output moves the certificate buffer from position 1 to 2, which is why the index
    // given to delivered() below depends on ta.
    if (ta) req.out(version_word, sizeof version_word);
    StatusCode r = req.out(buf, capacity)
                       .param1(flags)
                       .param2(static_cast<uint16_t>(type))
                       .no_reply_word()
                       .send();
    if (r != ZYM2_SUCCESS) return r;
    r = returned_length("certificate length", r, get_be32(length_word), capacity,
                        req.delivered(ta ? 2 : 1), len);
    // The version is handed on for every result of the length check except
    // ZYM2_ERR_INVALID_MEMCPY, so a status other than success doesn't mean it was left unset.
    if (r != ZYM2_ERR_INVALID_MEMCPY && ta) *version_out = get_be32(version_word);
    return r;
}

extern "C" StatusCode Zym2GetCert(uint32_t handle, uint32_t type, uint8_t *buf, uint32_t *len) {
    return Zym2GetCertCommon(handle, type, buf, len, 0, nullptr, 0);
}

extern "C" StatusCode Zym2GetCert2(uint32_t handle, uint32_t type, uint8_t *buf, uint32_t *len,
                                   uint32_t slot, uint32_t *version_out) {
    return Zym2GetCertCommon(handle, type, buf, len, slot, version_out, 0);
}

// Passes the caller's flags, which the two variants above fix at 0. Slot stays 0 and version_out
// null, so PARTITION_TA is refused here.
extern "C" StatusCode Zym2GetCertWithArgs(GetCertArgs *a) {
    if (!a) return ZYM2_ERR_NULL_REQUEST_ID;
    return Zym2GetCertCommon(a->handle, a->type, a->buf, a->len, 0, nullptr, a->flags);
}

// The length is fixed and never reported, so the buffer must have room for 64 bytes.
extern "C" StatusCode Zym2GetSourceRandom(uint32_t handle, uint8_t selector, uint8_t *random64) {
    if (!random64) return ZYM2_ERR_INVALID_INPUT;
    return CertRequest(kSubSourceRandom, handle)
        .out(random64, kRandomLen)
        .param1(selector)
        .no_reply_word()
        .send();
}

// Builds its request from optional parts, each adding its buffers and its mask bit together. With
// random64 and kx given but no second certificate and no random_out64, the mask is 1 | 8 = 9.
extern "C" StatusCode Zym2ValidateCert(uint32_t handle, uint8_t selector, const uint8_t *cert,
                                       uint32_t cert_len, const uint8_t *random64,
                                       const uint8_t *cert2, uint32_t cert2_len,
                                       uint8_t *random_out64, uint8_t *kx, uint32_t *kx_len) {
    if (!cert && cert_len) {
        std::printf("Invalid input for pTargetCert parameter with ulTargetCertLen %d \n",
                    static_cast<int>(cert_len));
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (kx && !kx_len) {
        std::printf("Invalid input for pulSourceKeyExchangeLen parameter ");
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint8_t cert_word[4], cert2_word[4], kx_word[4] = {};
    put_be32(cert_word, cert_len);
    put_be32(cert2_word, cert2_len);
    uint32_t capacity = kx ? *kx_len : 0;
    uint16_t mask = 0;
    CertRequest req(kSubValidate, handle);
    // Attached even when there is no certificate: cert_word is then 0, and the position of the
    // inputs that follow doesn't change.
    req.in(cert_word, sizeof cert_word).in(cert, cert_len);
    if (random64) {
        req.in(random64, kRandomLen);
        mask |= kHasPeerRandom;
    }
    if (cert2) {
        req.in(cert2_word, sizeof cert2_word).in(cert2, cert2_len);
        mask |= kHasSecondCert;
    }
    if (random_out64) {
        req.out(random_out64, kRandomLen);
        mask |= kWantsRandom;
    }
    // Position of the kx buffer: its length word takes the next free output and kx the one after.
    // With random_out64 attached n_out is 1, so kx is at 2; without it, at 1. It must be read
    // before the two outputs are added.
    uint32_t kx_at = req.record().n_out + 1;
    if (kx) {
        req.out(kx_word, sizeof kx_word).out(kx, capacity);
        mask |= kWantsKeyExchange;
    }
    StatusCode r = req.param1(selector).param2(mask).no_reply_word().send();
    // A caller may pass kx_len without kx. No key exchange is requested then, and kx_word still
    // holds its initial 0, so a length of 0 with capacity 0 goes into the check.
    if (r != ZYM2_SUCCESS || !kx_len) return r;
    return returned_length("key exchange length", r, get_be32(kx_word), capacity,
                           kx ? req.delivered(kx_at) : 0, kx_len);
}

extern "C" StatusCode Zym2SourceKeyExchange(uint32_t handle, uint8_t selector, uint8_t *buf,
                                            uint32_t *len) {
    if (!buf || !len) return ZYM2_ERR_INVALID_INPUT;
    CertRequest req(kSubSourceKx, handle);
    req.param1(selector);
    return read_with_length(req, "key exchange length", buf, len);
}

extern "C" StatusCode Zym2TargetKeyExchange(uint32_t handle, uint8_t selector, const uint8_t *data,
                                            uint32_t len) {
    if (!data) return ZYM2_ERR_INVALID_INPUT;
    return CertRequest(kSubTargetKx, handle).in(data, len).param1(selector).no_reply_word().send();
}

extern "C" StatusCode Zym2RemoveCert(uint32_t handle, uint32_t owner, uint32_t slot) {
    // Only PARTITION_TA certificates can be removed, and slot must name one of the two slots. The
    // version in the block is 0, since the slot alone selects the certificate.
    if (owner != ZYM2_CERT_PARTITION_TA || slot < 1 || slot > kMaxSlot)
        return ZYM2_HSM_INVALID_PARAMS;
    TaBlock block(slot, 0);
    CertRequest req(kSubRemove, handle);
    block.add_to(req);
    return req.param2(ZYM2_CERT_PARTITION_TA).no_reply_word().send();
}

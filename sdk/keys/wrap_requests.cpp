// The wrap request (225) in its plain and extended builders, the mechanism
// tables wrap and unwrap share, the extended forms' KDF inputs, and the
// export step that unwraps a freshly wrapped key again through 227.
// Stateless; any thread.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wrap_internal.h"
#include "zym2_helpers.h"

using namespace zym2;
using namespace zym2::keys;
using namespace zym2::wrap;

// Turns a wrap call into request 225, sends it and hands back the wrapped bytes with their length.
// The exported calls at the end fill in defaults and go either to the template layer or, for the
// export forms with mode 0, straight to Zym2WrapCommon. Both builders follow one path: settle the
// initial value, translate the mechanism, fill the 40-byte body, add inputs and outputs in a fixed
// order, send, and read the length from the reply. With mode 0 or 2 and an output buffer they then
// unwrap the result in place. Nothing is kept between calls, but the extended builder writes into
// the caller's WrapParams.
const uint8_t zym2::wrap::kZeroIv[16] = {};

namespace {

// The fixed part of the reply, whose last word, at byte 16, is the wrapped key's length. Both
// builders count it when they work out the capacity.
constexpr uint32_t kWrapReplyLen = 20;
// AES-GCM's IV and tag fields in the wrap reply.
constexpr uint32_t kGcmField = 16;
// Size of the block of zeros that stands in for a missing HKDF salt; add() refuses a digest larger
// than this, as it would read past the block.
constexpr uint32_t kMaxHkdfDigest = 64;
const uint8_t kZeroSalt[kMaxHkdfDigest] = {};

// The exported wrappers that set bit 0 of the mode can never match here: a mode of 2 becomes 3.
bool exports(uint32_t mode) {
    return mode == 0 || mode == 2;
}

// Body of 225: no flag bytes; the two handles as the HSM knows them.
void wrap_body(Body &b, uint32_t session, uint32_t flags, uint32_t mechanism, uint64_t wrapping_key,
               uint64_t key) {
    // The last handle starts at byte 32 and ends at 40, which is the size of the body array in
    // both builders.
    b.handle(session)
        .u32(16, flags)
        .u32(20, mechanism)
        .u64(24, zym2_key_handle_on_node(wrapping_key))
        .u64(32, zym2_key_handle_on_node(key));
}

// The length word of the reply once 225 answered 0 or 183: longer than the
// capacity is 0x4000020e with the length needed; on 0 it must have come.
StatusCode wrapped_length(StatusCode rc, const Request &r, uint32_t out_at, bool out,
                          uint32_t capacity, uint32_t *len) {
    // out_at is the position of the wrapped key among the outputs added to the request, counting
    // the reply as 0. Without an output buffer there is no such entry, so delivered() is not asked
    // and the call is a plain length query.
    return answer_length("wrapped key length", rc, get_be32(r.reply() + 16), capacity,
                         out ? r.delivered(out_at) : 0, len, !out);
}

}  // namespace

// A null pointer counts as all zero. Otherwise p must reach n bytes.
bool zym2::wrap::any_nonzero(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; p && i < n; ++i)
        if (p[i]) return true;
    return false;
}

// Leaves the buffer alone unless token is 0 and a length is given; 22 bytes is the shortest that
// gets the mark. The bit is or-ed in, so the rest of byte 21 is kept.
void zym2::wrap::mark_session_key(uint8_t *attestation, const uint32_t *attestation_len,
                                  uint8_t token) {
    // Bit 41 of the little-endian third word: byte 16 + 5, bit 1; only in
    // a buffer known to reach it.
    if (attestation && token == 0 && attestation_len && *attestation_len > 21)
        attestation[21] |= 0x02;
}

// The length words are members and not locals so that they still exist when the caller sends r;
// the object must therefore outlive the send. After an error r may already hold some of the inputs
// and has to be dropped, as Zym2WrapCommonExtended does by returning.
StatusCode zym2::wrap::KdfInputs::add(Request &r, const WrapParams &p) {
    if (p.kdf_type == 0) return ZYM2_SUCCESS;
    if (p.label_len > kMaxKdfText) return ZYM2_ERR_INVALID_INPUT;
    put_be32(kdf_, p.kdf_type);
    put_be32(size_, p.aes_key_size);
    r.in(kdf_, 4).in(size_, 4);
    // The null KDF sends its type and key size only, without even a label length.
    if (p.kdf_type == 1) {
        if (p.label || p.label_len) {
            std::printf(
                "pWrpLabelInfo should be NULL and wrp_label_len should be 0 for CKD_NULL KDF.");
            return ZYM2_ERR_INVALID_INPUT;
        }
        return ZYM2_SUCCESS;
    }
    if (is_HKDF_kdf(p.kdf_type)) {
        // Whether a salt was given is decided by the pointer, not the length. With no salt and a
        // 32-byte digest, the inputs are the word 32 and then 32 zero bytes.
        uint32_t n = p.salt ? p.salt_len : get_hash_size_from_kdf_type(p.kdf_type);
        if (!p.salt && n > kMaxHkdfDigest) return ZYM2_ERR_INVALID_INPUT;
        put_be32(salt_len_, n);
        r.in(salt_len_, 4).in(p.salt ? p.salt : kZeroSalt, n);
    }
    put_be32(label_len_, p.label_len);
    // The length word is sent for an empty label too, so the HSM still finds it in its place.
    r.in(label_len_, 4).in(p.label, p.label_len);
    return ZYM2_SUCCESS;
}

// Must run before the request is built, because the length it may write into p.iv_len is the one
// sent. On success *iv is the caller's buffer, the shared zeros, or null for AES-ECB and ECDH AES
// key wrap.
StatusCode zym2::wrap::check_extended(uint32_t mechanism, WrapParams &p, const uint8_t **iv) {
    *iv = p.iv;
    if (!p.iv) {
        // Only the length in the record changes: 8 for the AES key wraps, 4 for the DES3 one. p.iv
        // stays null, so using the record again gives the same result.
        if (takes_zero_iv(mechanism)) {
            *iv = kZeroIv;
            p.iv_len = static_cast<uint8_t>(get_key_wrap_iv_len(mechanism));
        } else if (mechanism != ZYM2_WRAP_AES_ECB && mechanism != ZYM2_WRAP_ECDH_AES) {
            return ZYM2_ERR_INVALID_INPUT;
        }
    }
    // The pad type is later shifted into the flags from bit 16 up, so it has to be in range before
    // that.
    if (mechanism == ZYM2_WRAP_AES_ECB && p.pad_type > 2) {
        std::printf("\n\tInvalid pad type for CRYPTO_MECH_AES_ECB");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (mechanism == ZYM2_WRAP_ECDH_AES) {
        if (p.hash_type != 0) {
            std::printf("\nhash_type is not supported for CRYPTO_MECH_ECDH_AES_KEY_WRAP.");
            return ZYM2_ERR_INVALID_INPUT;
        }
        // KDF types 1 to 6 take no salt here, and even a length without a pointer is refused.
        if (p.kdf_type >= 1 && p.kdf_type <= 6 && (p.salt || p.salt_len)) {
            std::printf("\nSalt is not supported for this kdf.");
            return ZYM2_ERR_INVALID_INPUT;
        }
    }
    // A pointer with a length of 0 is accepted; a length with no pointer would have the request
    // read from null.
    if ((p.label_len && !p.label) || (p.salt_len && !p.salt)) return ZYM2_ERR_INVALID_INPUT;
    return ZYM2_SUCCESS;
}

// Zym2WrapKey5 asks this before anything else. ECDH AES key wrap is not in the list although
// check_extended knows it, so it is refused here.
extern "C" StatusCode is_valid_key_wrap_mechanism(uint32_t mechanism) {
    switch (mechanism) {
        case ZYM2_WRAP_RSA_PKCS:
        case ZYM2_WRAP_RSA_OAEP:
        case ZYM2_WRAP_DES3_ECB:
        case ZYM2_WRAP_DES3_CBC:
        case ZYM2_WRAP_DES3_CBC_PAD:
        case ZYM2_WRAP_DES3_KEY_WRAP:
        case ZYM2_WRAP_RSA_AES:
        case ZYM2_WRAP_AES_ECB:
        case ZYM2_WRAP_AES_CBC:
        case ZYM2_WRAP_AES_CBC_PAD:
        case ZYM2_WRAP_AES_GCM:
        case kMechAesKw:
        case kMechAesKwp:
        case kMechAesKwPkcs5:
            return ZYM2_SUCCESS;
        default:
            return ZYM2_ERR_INVALID_INPUT;
    }
}

// The wrappers pass this length along with the caller's pointer, so the caller's buffer must hold
// that many bytes. A result of 0 means that Zym2WrapCommon adds no initial value to the request,
// as for the RSA mechanisms.
extern "C" uint32_t get_key_wrap_iv_len(uint32_t mechanism) {
    switch (mechanism) {
        case ZYM2_WRAP_DES3_CBC_PAD:
        case kMechAesKw:
        case kMechAesKwp:
        case kMechAesKwPkcs5:
            return 8;
        case ZYM2_WRAP_DES3_KEY_WRAP:
            return 4;
        case ZYM2_WRAP_AES_CBC:
        case ZYM2_WRAP_AES_CBC_PAD:
        case ZYM2_WRAP_AES_GCM:
            return 16;
        default:
            return 0;
    }
}

extern "C" uint64_t get_default_iv(uint32_t mechanism) {
    // The standard initial values written as numbers, first byte on top. For the padded form only
    // the upper half is fixed; the lower 32 bits are left at zero for the key's length in bytes.
    if (mechanism == kMechAesKw || mechanism == kMechAesKwPkcs5) return 0xA6A6A6A6A6A6A6A6ULL;
    if (mechanism == kMechAesKwp) return 0xA65959A600000000ULL;
    return 0;
}

// *len is the capacity on entry and the length on return. A null out asks for the length only.
// Errors other than a short buffer return before *len is touched.
extern "C" StatusCode Zym2WrapCommon(uint32_t session, uint32_t mode, uint32_t mechanism,
                                     int32_t hash_type, const uint8_t *iv, uint32_t iv_len,
                                     uint64_t wrapping_key, uint64_t key, uint8_t *out,
                                     uint32_t *len) {
    if (!len) return ZYM2_ERR_INVALID_INPUT;
    if (!iv) {
        // Mechanisms with a default get zeros, the three RSA ones go without, and the others need
        // the caller's value.
        if (takes_zero_iv(mechanism)) {
            iv = kZeroIv;
            iv_len = get_key_wrap_iv_len(mechanism);
        } else if (mechanism != ZYM2_WRAP_RSA_PKCS && mechanism != ZYM2_WRAP_RSA_OAEP &&
                   mechanism != ZYM2_WRAP_RSA_AES) {
            return ZYM2_ERR_INVALID_INPUT;
        }
    }
    // Reads eight bytes whatever iv_len says, so a caller's value for this mechanism must be at
    // least that long.
    if (mechanism == kMechAesKwp && any_nonzero(iv, 8)) {
        std::printf("IV must be zero for KEY_WRAP_PAD");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // Cut to the low byte so that a hash type cannot run into the flag bits above it; -1 and 0xFF
    // both give 0xFF.
    uint32_t flags = static_cast<uint8_t>(hash_type);
    uint32_t sent = mechanism;
    // The request has no mechanism of its own for PKCS #1 v1.5: it goes out as OAEP with a flag. A
    // hash type of 0xFF then makes the flags 0x20FF.
    if (mechanism == ZYM2_WRAP_RSA_PKCS) {
        sent = ZYM2_WRAP_RSA_OAEP;
        flags |= kRsaV15Flag;
    }
    uint8_t body[40], reply[kWrapReplyLen] = {};
    Body b(body);
    wrap_body(b, session, flags, sent, wrapping_key, key);
    // Kept in a variable of its own because *len is overwritten with the answer while the capacity
    // is still needed for comparison.
    uint32_t capacity = wire_capacity(*len, kWrapReplyLen);
    Request r(kWrapKey, session);
    r.in(b).key(key).key_node(zym2_key_handle_node(key));
    if (iv && iv_len) r.in(iv, iv_len);
    r.out(reply, sizeof reply).reply_fields(sizeof reply);
    if (out) r.out(out, capacity);
    StatusCode rc = r.send();
    // A short buffer is let through so that wrapped_length can report the length needed.
    if (rc != ZYM2_SUCCESS && rc != ZYM2_HSM_RESPONSE_TOO_SMALL) return rc;
    rc = wrapped_length(rc, r, 1, out, capacity, len);
    if (rc != ZYM2_SUCCESS || !out || !exports(mode)) return rc;
    // Input and output are the same buffer, so the wrapped bytes are replaced. It is given the
    // caller's mechanism and not the one sent, which would turn v1.5 into OAEP.
    return Zym2ExportUnwrapKey(session, out, *len, out, len, wrapping_key, mechanism, iv, nullptr);
}

// Takes the initial value, KDF, pad type, AAD and tag from params, which must not be null. The
// record is also an output: iv_len may be filled in, and for AES-GCM the bytes behind iv and tag
// are written.
extern "C" StatusCode Zym2WrapCommonExtended(uint32_t session, uint32_t mode, uint32_t mechanism,
                                             uint64_t wrapping_key, uint64_t key, uint8_t *out,
                                             uint32_t *len, WrapParams *params) {
    if (!len || !params) return ZYM2_ERR_INVALID_INPUT;
    WrapParams &p = *params;
    const uint8_t *iv = nullptr;
    StatusCode rc = check_extended(mechanism, p, &iv);
    if (rc != ZYM2_SUCCESS) return rc;
    uint32_t flags = 0, sent = mechanism;
    if (mechanism == ZYM2_WRAP_RSA_PKCS) {
        sent = ZYM2_WRAP_RSA_OAEP;
        flags |= kRsaV15Flag;
    }
    // Pad type 1 becomes 0x10000 and 2 becomes 0x20000, clear of the v1.5 flag.
    if (mechanism == ZYM2_WRAP_AES_ECB) flags |= uint32_t{p.pad_type} << 16;
    bool gcm = mechanism == ZYM2_WRAP_AES_GCM;
    uint8_t body[40], reply[kWrapReplyLen] = {};
    Body b(body);
    wrap_body(b, session, flags, sent, wrapping_key, key);
    Request r(kWrapKey, session);
    r.in(b).key(key).key_node(zym2_key_handle_node(key));
    // Declared at this level so that its words live until r.send() below.
    KdfInputs kdf;
    if ((rc = kdf.add(r, p)) != ZYM2_SUCCESS) return rc;
    // The inputs are added in the order body, KDF words, initial value, AAD; moving one would
    // shift what the HSM reads after it.
    r.in(iv, p.iv_len);
    if (gcm) r.in(p.aad, p.aad_len);
    // The HSM answers AES-GCM's IV and tag in fixed 16-byte fields whatever
    // the caller keeps: an end-to-end request names no output sizes, so the
    // fields are taken whole and cut here, or the wrapped key would start
    // inside the tag.
    uint8_t gcm_iv[kGcmField] = {}, gcm_tag[kGcmField] = {};
    // For AES-GCM 52 bytes come ahead of the wrapped key: 20 of reply and two fields of 16.
    uint32_t capacity = wire_capacity(*len, kWrapReplyLen + (gcm ? 2 * kGcmField : 0));
    r.out(reply, sizeof reply).reply_fields(sizeof reply);
    if (gcm) r.out(gcm_iv, kGcmField).out(gcm_tag, kGcmField);
    if (out) r.out(out, capacity);
    rc = r.send();
    if (rc != ZYM2_SUCCESS && rc != ZYM2_HSM_RESPONSE_TOO_SMALL) return rc;
    // On a short buffer the caller's IV and tag stay as they were. A tag_len of 12 takes the first
    // 12 bytes of the field, and one above 16 still takes only 16. Here iv points to the same
    // bytes as p.iv, so the unwrap below works with the IV the HSM returned.
    if (gcm && rc == ZYM2_SUCCESS) {
        if (p.iv) std::memcpy(p.iv, gcm_iv, std::min<uint32_t>(p.iv_len, kGcmField));
        if (p.tag) std::memcpy(p.tag, gcm_tag, std::min<uint32_t>(p.tag_len, kGcmField));
    }
    // With AES-GCM the IV and tag are outputs 1 and 2, which moves the wrapped key from 1 to 3.
    rc = wrapped_length(rc, r, gcm ? 3 : 1, out, capacity, len);
    if (rc != ZYM2_SUCCESS || !out || !exports(mode)) return rc;
    return Zym2UnWrapHostKey2(session, out, *len, out, len, wrapping_key, mechanism, iv, nullptr);
}

// ---- the exported wrap calls

extern "C" StatusCode Zym2WrapKey(uint32_t session, uint64_t wrapping_key, uint64_t key,
                                  uint8_t *out, uint32_t *len) {
    // RFC 5649 with the zero value the HSM reads as its own default: the
    // 4241 rule refuses any other.
    return Zym2WrapWithTemplateCommon(session, 0, 1, kMechAesKwp, 0xFF, kZeroIv, 8, wrapping_key,
                                      key, out, len);
}

// A null iv is passed on with the mechanism's length.
extern "C" StatusCode Zym2WrapKey2(uint32_t session, uint64_t wrapping_key, uint64_t key,
                                   const uint8_t *iv, uint32_t mechanism, uint8_t *out,
                                   uint32_t *len) {
    return Zym2WrapWithTemplateCommon(session, 0, 1, mechanism, 0xFF, iv,
                                      get_key_wrap_iv_len(mechanism), wrapping_key, key, out, len);
}

// Bit 0 is forced on whatever the caller asks for, so the mode that goes down is odd.
extern "C" StatusCode Zym2WrapKey3(uint32_t session, uint64_t wrapping_key, uint64_t key,
                                   const uint8_t *iv, uint32_t mechanism, uint32_t mode_flags,
                                   uint8_t *out, uint32_t *len) {
    return Zym2WrapWithTemplateCommon(session, 0, mode_flags | 1, mechanism, 0xFF, iv,
                                      get_key_wrap_iv_len(mechanism), wrapping_key, key, out, len);
}

extern "C" StatusCode Zym2WrapKey4(uint32_t session, uint64_t wrapping_key, uint64_t key,
                                   const uint8_t *iv, uint32_t mechanism, uint32_t mode_flags,
                                   uint8_t *out, uint32_t *len, uint32_t template_flag) {
    return Zym2WrapWithTemplateCommon(session, template_flag, mode_flags | 1, mechanism, 0xFF, iv,
                                      get_key_wrap_iv_len(mechanism), wrapping_key, key, out, len);
}

// Same result as Zym2WrapKey4, odd mode included, despite the name; the export calls that pass
// mode 0 are the ones at the end.
extern "C" StatusCode Zym2ExportWrapKey(uint32_t session, uint64_t wrapping_key, uint64_t key,
                                        const uint8_t *iv, uint32_t mechanism, uint32_t mode_flags,
                                        uint8_t *out, uint32_t *len, uint32_t template_flag) {
    return Zym2WrapKey4(session, wrapping_key, key, iv, mechanism, mode_flags, out, len,
                        template_flag);
}

extern "C" StatusCode Zym2WrapKeyNew(uint32_t session, uint64_t wrapping_key, uint64_t key,
                                     const uint8_t *iv, uint32_t mechanism, uint32_t mode_flags,
                                     uint8_t *out, uint32_t *len, uint32_t template_flag) {
    return Zym2WrapKey4(session, wrapping_key, key, iv, mechanism, mode_flags, out, len,
                        template_flag);
}

// The only wrapper here that checks the mechanism first and lets the caller choose the hash type.
// The last argument is ignored.
extern "C" StatusCode Zym2WrapKey5(uint32_t session, uint64_t wrapping_key, uint64_t key,
                                   const uint8_t *iv, uint32_t mechanism, int32_t hash_type,
                                   uint32_t mode_flags, uint8_t *out, uint32_t *len,
                                   uint32_t template_flag, void *) {
    StatusCode rc = is_valid_key_wrap_mechanism(mechanism);
    if (rc != ZYM2_SUCCESS) return rc;
    return Zym2WrapWithTemplateCommon(session, template_flag, mode_flags | 1, mechanism, hash_type,
                                      iv, get_key_wrap_iv_len(mechanism), wrapping_key, key, out,
                                      len);
}

// The initial value and its length travel in params, so no length is looked up from the mechanism
// here.
extern "C" StatusCode Zym2WrapKeyExtended(uint32_t session, uint64_t wrapping_key, uint64_t key,
                                          uint32_t mechanism, uint32_t mode_flags, uint8_t *out,
                                          uint32_t *len, WrapParams *params) {
    return Zym2WrapWithTemplateExtended(session, 0, mode_flags | 1, mechanism, wrapping_key, key,
                                        out, len, params, nullptr);
}

// Mode 0 makes Zym2WrapCommon unwrap the result under the same wrapping key. With a null out it
// stops before that, so the length reported is that of the wrapped form.
extern "C" StatusCode Zym2ExportKey(uint32_t session, const uint8_t *iv, uint32_t mechanism,
                                    uint64_t wrapping_key, uint64_t key, uint8_t *out,
                                    uint32_t *len) {
    return Zym2WrapCommon(session, 0, mechanism, 0xFF, iv, get_key_wrap_iv_len(mechanism),
                          wrapping_key, key, out, len);
}

// The key comes before the wrapping key, the reverse of Zym2ExportKey. Both are 64-bit numbers, so
// the compiler will not notice a swap.
extern "C" StatusCode Zym2ExportSymmetricKey(uint32_t session, uint64_t key, uint64_t wrapping_key,
                                             uint8_t *out, uint32_t *len, uint64_t iv) {
    // Zym2WrapCommon accepts only zeros for this mechanism, so any iv other than 0 is refused and
    // the byte order of the copy makes no difference.
    uint8_t bytes[8];
    std::memcpy(bytes, &iv, sizeof bytes);
    return Zym2WrapCommon(session, 0, kMechAesKwp, 0xFF, bytes, sizeof bytes, wrapping_key, key,
                          out, len);
}

// Nothing differs for a private key: the same padded AES wrap is used, with the same argument
// order and the same rule that iv must be 0.
extern "C" StatusCode Zym2ExportPrivateKey(uint32_t session, uint64_t key, uint64_t wrapping_key,
                                           uint8_t *out, uint32_t *len, uint64_t iv) {
    return Zym2ExportSymmetricKey(session, key, wrapping_key, out, len, iv);
}

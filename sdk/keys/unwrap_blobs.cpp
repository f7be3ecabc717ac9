// Wrapped-key blobs back into template and wrapped key, the checks a blob's
// template must pass (a blob comes from a file: every entry must lie within
// the template and the template within the blob), and the exported unwrap
// calls that take their template from a blob or from the caller.
// Stateless; any thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "template_codec.h"
#include "wrap_internal.h"

using namespace zym2;
using namespace zym2::keys;
using namespace zym2::wrap;

namespace {

// The longest template a blob may carry, inclusive: validateWrappedKeyTemplate takes 4096 bytes
// and refuses 4097.
constexpr uint32_t kMaxBlobTemplate = 4096;

// Value lengths a blob's template may carry, by attribute.
struct LengthRule {
    uint32_t id;
    // Both bounds count bytes of the value and are inclusive, so min equal to max demands one
    // exact length.
    uint32_t min, max;
};
// An id with no row here is refused by checkValidAttribute, so a new attribute needs a row before
// blobs carrying it can be decoded. OBJ_ATTR_CLASS and OBJ_ATTR_MODULUS_BITS have none because
// their contents count as well as their lengths; they are handled ahead of the lookup. A maximum
// of ~0u sets no limit of its own, but the entry must still fit in the template.
constexpr LengthRule kLengthRules[] = {
    {OBJ_ATTR_TOKEN, 1, 1},       {OBJ_ATTR_PRIVATE, 1, 1},
    {OBJ_ATTR_SENSITIVE, 1, 1},   {OBJ_ATTR_ENCRYPT, 1, 1},
    {OBJ_ATTR_DECRYPT, 1, 1},     {OBJ_ATTR_WRAP, 1, 1},
    {OBJ_ATTR_UNWRAP, 1, 1},      {OBJ_ATTR_SIGN, 1, 1},
    {OBJ_ATTR_LABEL, 1, 128},     {OBJ_ATTR_KEY_TYPE, 1, 2},
    {OBJ_ATTR_ID, 1, 129},        {OBJ_ATTR_PUBLIC_EXPONENT, 4, 4},
    {OBJ_ATTR_VALUE_LEN, 1, ~0u}, {OBJ_ATTR_VENDOR_DEFINED, 1, ~0u},
    {OBJ_ATTR_ACCESS, 2, 2},
};

// The text of a value read as strtoul reads it with base 0.
unsigned long text_number(const uint8_t *v, uint32_t len) {
    // The value carries no terminator, so it is copied into a zeroed buffer and cut to 7 bytes,
    // which leaves at least one zero for strtoul to stop at. Base 0 also reads a 0x prefix as
    // hexadecimal and a leading 0 as octal: "65535" gives 65535, "0x100" gives 256.
    char text[8] = {};
    std::memcpy(text, v, len < sizeof text - 1 ? len : sizeof text - 1);
    return std::strtoul(text, nullptr, 0);
}

// The size rule of the wrapped bytes by mechanism.
bool wrapped_size_ok(uint32_t mechanism, uint32_t s) {
    // msg is the verdict as well as the text: it stays null while the size is acceptable. Each
    // format takes one %u, which the shared printf below fills with s, so a new message must do
    // the same.
    const char *msg = nullptr;
    switch (mechanism) {
        case ZYM2_WRAP_RSA_OAEP:
            // Both ends are allowed: 128, 256 and 512 pass, while 200 fails because 200 % 32 is 8.
            if (s < 128 || s > 512 || s % 32)
                msg = "Invalid key data size %u for RSA_OAEP unwrap\n";
            break;
        case ZYM2_WRAP_DES3_KEY_WRAP:
            if (s % 4) msg = "Invalid key data size %u for 3DES key unwrap\n";
            break;
        case ZYM2_WRAP_RSA_AES:
            // 128 itself is refused here, unlike for OAEP; 136 is the smallest size that passes.
            if (s <= 128 || s % 8) msg = "Invalid key data size %u for RSA_AES unwrap \n";
            break;
        case kMechAesKwp:
            if (s % 8) msg = "Invalid key data size %u for AES key unwrap\n";
            break;
        // A mechanism with no size rule passes. Whether it is a wrapping mechanism at all is not
        // judged here.
        default:
            break;
    }
    if (msg) std::printf(msg, s);
    return msg == nullptr;
}

// False means the walk ended without a match, be it at the end of the template or at a malformed
// entry. decodeTemplate asks only after the template has passed validateWrappedKeyTemplate, so
// there it means that the attribute is absent.
bool has_entry(const uint8_t *tmpl, uint32_t len, uint32_t id) {
    attr::TemplateCursor cur(tmpl, len);
    attr::AttrEntry e;
    while (cur.next(&e) == attr::Walk::kEntry)
        if (e.id == id) return true;
    return false;
}

// A blob decoded for an unwrap: template and wrapped bytes inside it.
struct Blob {
    // Both pointers refer into the caller's buffer: nothing here is owned or freed, and the buffer
    // must outlive the unwrap call.
    uint8_t *tmpl = nullptr;
    uint32_t tmpl_len = 0, count = 0;
    const uint8_t *wrapped = nullptr;
    uint32_t wrapped_len = 0;
};

// Turns the offset from decodeTemplate into a pointer and a length. Zero can stand for refusal
// because an accepted template has at least 8 bytes, which puts the wrapped bytes past offset 0.
// On false *b has not been filled in and must not be used.
bool decode(uint8_t *blob, uint32_t len, uint8_t token, uint32_t mechanism, Blob *b) {
    uint32_t at = decodeTemplate(blob, len, token, mechanism, &b->tmpl, &b->tmpl_len, &b->count);
    if (!at) return false;
    b->wrapped = blob + at;
    // At least 1, since decodeTemplate refuses a blob whose template reaches to its end.
    b->wrapped_len = len - at;
    return true;
}

// A caller's template, validated for an unwrap; its count comes back.
StatusCode validated(const uint8_t *tmpl, uint32_t len, uint32_t *count) {
    if (!tmpl) return ZYM2_ERR_INVALID_INPUT;
    StatusCode rc = validateTemplateFromUser2(len, tmpl, count, TEMPLATE_OP_UNWRAP);
    // Other failure codes are folded into one, so the caller sees the same error for a null
    // template and for a bad one.
    return rc == ZYM2_SUCCESS ? rc : ZYM2_ERR_INVALID_INPUT;
}

}  // namespace

// Judges one entry: a 4-byte big-endian id, a 4-byte big-endian value length, then the value. The
// size of the buffer is not passed in, so the caller must already know that the header and the
// whole value can be read; validateWrappedKeyTemplate gets this from walking with the cursor.
extern "C" StatusCode checkValidAttribute(const uint8_t *entry) {
    if (!entry) return ZYM2_ERR_INVALID_INPUT;
    uint32_t id = get_be32(entry), len = get_be32(entry + 4);
    const uint8_t *v = entry + 8;
    // The value is text, so the byte compared is 0x33 or 0x34 and not the number 3 or 4. The
    // length is tested first, so an empty value is never read.
    if (id == OBJ_ATTR_CLASS) {
        // A hexadecimal digit 3 (private key) or 4 (secret key).
        bool ok = len == 1 && (v[0] == '3' || v[0] == '4');
        return ok ? ZYM2_SUCCESS : ZYM2_ERR_INVALID_INPUT;
    }
    if (id == OBJ_ATTR_MODULUS_BITS) {
        // Up to four characters pass on length alone, such as "2048". Five are accepted only if
        // they read as 65535, so "16384" is refused, and so is anything longer.
        bool ok = (len >= 1 && len <= 4) || (len == 5 && text_number(v, len) == 65535);
        return ok ? ZYM2_SUCCESS : ZYM2_ERR_INVALID_INPUT;
    }
    // The first row with the id settles the result: an OBJ_ATTR_ACCESS value of 2 bytes passes and
    // one of 3 fails.
    for (const LengthRule &r : kLengthRules)
        if (r.id == id) return len >= r.min && len <= r.max ? ZYM2_SUCCESS : ZYM2_ERR_INVALID_INPUT;
    std::printf("Invalid attribute 0x%x\n", id);
    return ZYM2_ERR_INVALID_INPUT;
}

// Accepts a template only if the walk reaches its end, each entry passes checkValidAttribute and
// the number of entries equals count. It only reads, so decodeTemplate can run it before it
// changes anything in the blob.
extern "C" StatusCode validateWrappedKeyTemplate(const uint8_t *tmpl, uint32_t len,
                                                 uint32_t count) {
    // A count of 0 is refused at once, so an empty template cannot get through by agreeing with
    // it.
    if (!tmpl || len >= kMaxBlobTemplate + 1 || count == 0) {
        std::printf("%s:%d: Invalid parameters are passed\n", "validateWrappedKeyTemplate",
                    __LINE__);
        return ZYM2_ERR_INVALID_INPUT;
    }
    // Every entry's header and value must lie within the template.
    attr::TemplateCursor cur(tmpl, len);
    attr::AttrEntry e;
    uint32_t walked = 0;
    // Declared outside the loop because its last value is needed afterwards, to tell a walk
    // stopped by a malformed entry from one that reached the end.
    attr::Walk w;
    while ((w = cur.next(&e)) == attr::Walk::kEntry) {
        if (checkValidAttribute(e.start) != ZYM2_SUCCESS) {
            std::printf("Validation of attributes in template failed");
            return ZYM2_ERR_INVALID_INPUT;
        }
        ++walked;
    }
    if (w == attr::Walk::kMalformed) {
        std::printf("%s:%d: Invalid parameters are passed\n", "validateWrappedKeyTemplate",
                    __LINE__);
        return ZYM2_ERR_INVALID_INPUT;
    }
    // For a blob, count comes from the header and not from the template, and it later goes out
    // beside the template in the request. A header that claims 5 entries over a template of 4 is
    // refused here.
    if (walked != count) {
        std::printf("%s:%d : Attribute count not matching\n", "validateWrappedKeyTemplate",
                    __LINE__);
        return ZYM2_ERR_INVALID_INPUT;
    }
    return ZYM2_SUCCESS;
}

// Splits a blob in place. It starts with two little-endian words, the entry count at 0 and the
// template length at 4; the template follows the header and the wrapped bytes fill the rest.
// Returns the offset of the wrapped bytes, or 0 on refusal. The order matters: lengths are bounded
// first, then the entries are checked, and only then is the blob written to.
extern "C" uint32_t decodeTemplate(uint8_t *blob, uint32_t blob_len, uint8_t token,
                                   uint32_t mechanism, uint8_t **tmpl, uint32_t *tmpl_len,
                                   uint32_t *count) {
    if (!blob || !tmpl || !tmpl_len || !count || blob_len < 9 || blob_len > kMaxWrapped) return 0;
    uint32_t n = get_le32(blob), t = get_le32(blob + 4);
    // The sum is taken in 64 bits because t is read from the blob: with t at 0xFFFFFFFF a 32-bit
    // sum would wrap to a small number and pass. Equality is refused too, so at least one wrapped
    // byte follows the template.
    if (uint64_t{t} + ZYM2_WRAPPED_BLOB_HEADER >= blob_len) return 0;
    uint8_t *tp = blob + ZYM2_WRAPPED_BLOB_HEADER;
    if (validateWrappedKeyTemplate(tp, t, n) != ZYM2_SUCCESS) {
        std::printf("[ %s ] : [%d] : validateWrappedKeyTemplate returned error\n", "decodeTemplate",
                    __LINE__);
        return 0;
    }
    // The subtraction cannot wrap below zero after the length test above.
    if (!wrapped_size_ok(mechanism, blob_len - t - ZYM2_WRAPPED_BLOB_HEADER)) return 0;
    // The flag is written as a character. Only token 1 gives '1'; 0 and 0xFF alike give '0'.
    const uint8_t flag = token == 1 ? '1' : '0';
    // The caller's choice replaces the blob's own value, inside the caller's buffer. kLengthRules
    // has already held a token value to one byte, so a one-byte replacement leaves t and the place
    // of the wrapped bytes as they were.
    if (UpdateAttribute(tp, t, OBJ_ATTR_TOKEN, &flag, 1) != ZYM2_SUCCESS) {
        std::printf("[ %s ] : [%d] : UpdateAttribute returned error\n", "decodeTemplate", __LINE__);
        return 0;
    }
    // A template without an OBJ_ATTR_ID is refused. The token flag in the blob may have been
    // rewritten by now, but the outputs below are set only once this has passed too.
    if (t <= 7 || !has_entry(tp, t, OBJ_ATTR_ID)) return 0;
    *tmpl = tp;
    *tmpl_len = t;
    *count = n;
    return t + ZYM2_WRAPPED_BLOB_HEADER;
}

// ---- unwrap of a blob

extern "C" StatusCode Zym2UnWrapKey(uint32_t session, uint64_t unwrapping_key, uint8_t *blob,
                                    uint32_t len, uint64_t *new_handle) {
    Blob b;
    // new_handle is tested first, so a call refused for it leaves the blob unchanged. Passing
    // token 1 sets the template's OBJ_ATTR_TOKEN to '1' whatever the blob said.
    if (!new_handle || !decode(blob, len, 1, kMechAesKwp, &b)) return ZYM2_ERR_INVALID_INPUT;
    // RFC 5649 with the zero value: the 4241 rule refuses any other.
    return Zym2UnwrapWithTemplateCommon(session, 1, kMechAesKwp, 0xFF, kZeroIv, 8, b.wrapped,
                                        b.wrapped_len, b.tmpl, b.tmpl_len, b.count, unwrapping_key,
                                        new_handle, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
}

// mechanism only chooses the size rule in decode; the request itself goes out as kMechAesKwp with
// an 8-byte initial value, and ZymUnwrapWithTemplate refuses that mechanism if any of those 8
// bytes is nonzero.
extern "C" StatusCode Zym2UnWrapKey2(uint32_t session, uint64_t unwrapping_key, uint8_t *blob,
                                     uint32_t len, const uint8_t *iv, uint32_t mechanism,
                                     uint8_t token, uint64_t *new_handle) {
    Blob b;
    if (!new_handle || !decode(blob, len, token, mechanism, &b)) return ZYM2_ERR_INVALID_INPUT;
    return Zym2UnwrapWithTemplateCommon(
        session, 1, kMechAesKwp, 0xFF, iv, 8, b.wrapped, b.wrapped_len, b.tmpl, b.tmpl_len, b.count,
        unwrapping_key, new_handle, nullptr, nullptr, nullptr, nullptr, nullptr, token);
}

// Sends the caller's mechanism and takes the length of iv from it, so a non-null iv must hold
// get_key_wrap_iv_len(mechanism) bytes.
extern "C" StatusCode Zym2UnWrapKey3(uint32_t session, uint64_t unwrapping_key, uint8_t *blob,
                                     uint32_t len, const uint8_t *iv, uint32_t mechanism,
                                     uint32_t mode_flags, uint8_t token, uint64_t *new_handle) {
    Blob b;
    if (!new_handle || !decode(blob, len, token, mechanism, &b)) return ZYM2_ERR_INVALID_INPUT;
    // Setting bit 0 keeps the call out of import mode, which is mode 0 or 2: the blob's bytes are
    // already wrapped and must not be wrapped again. A mode_flags of 2 becomes 3, and the request
    // body, which sends mode >> 1, still carries 1.
    return Zym2UnwrapWithTemplateCommon(session, mode_flags | 1, mechanism, 0xFF, iv,
                                        get_key_wrap_iv_len(mechanism), b.wrapped, b.wrapped_len,
                                        b.tmpl, b.tmpl_len, b.count, unwrapping_key, new_handle,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, token);
}

extern "C" StatusCode Zym2UnWrapKeyNew(uint32_t session, uint64_t unwrapping_key, uint8_t *blob,
                                       uint32_t len, const uint8_t *iv, uint32_t mechanism,
                                       uint32_t mode_flags, uint8_t token, uint64_t *new_handle) {
    return Zym2UnWrapKey3(session, unwrapping_key, blob, len, iv, mechanism, mode_flags, token,
                          new_handle);
}

extern "C" StatusCode Zym2UnWrapKey5(uint32_t session, uint64_t unwrapping_key, uint8_t *blob,
                                     uint32_t len, const uint8_t *iv, uint32_t mechanism,
                                     uint8_t hash_type, uint32_t mode_flags, uint8_t token,
                                     uint64_t *new_handle, uint8_t *attestation,
                                     uint32_t *attestation_len, int32_t *request_id) {
    Blob b;
    if (!new_handle || !decode(blob, len, token, mechanism, &b)) return ZYM2_ERR_INVALID_INPUT;
    // decode lets a mechanism without a size rule pass, so the mechanism is checked here and the
    // checker's own error code is returned.
    StatusCode rc = is_valid_key_wrap_mechanism(mechanism);
    if (rc != ZYM2_SUCCESS) return rc;
    return Zym2UnwrapWithTemplateCommon(
        session, mode_flags | 1, mechanism, hash_type, iv, get_key_wrap_iv_len(mechanism),
        b.wrapped, b.wrapped_len, b.tmpl, b.tmpl_len, b.count, unwrapping_key, new_handle, nullptr,
        nullptr, attestation, attestation_len, request_id, token);
}

// Takes no iv of its own: check_extended supplies it in the common call, working from params. A
// null params is refused there as well, which is after the blob has been decoded.
extern "C" StatusCode Zym2UnWrapKeyExtended(uint32_t session, uint64_t unwrapping_key,
                                            uint8_t *blob, uint32_t len, uint32_t mechanism,
                                            uint32_t mode_flags, uint8_t token,
                                            uint64_t *new_handle, uint8_t *attestation,
                                            uint32_t *attestation_len, WrapParams *params,
                                            int32_t *request_id) {
    Blob b;
    if (!new_handle || !decode(blob, len, token, mechanism, &b)) return ZYM2_ERR_INVALID_INPUT;
    return Zym2UnwrapWithTemplateCommonExtended(
        session, mode_flags | 1, mechanism, b.wrapped, b.wrapped_len, b.tmpl, b.tmpl_len, b.count,
        unwrapping_key, new_handle, nullptr, nullptr, attestation, attestation_len, token, params,
        request_id);
}

// ---- unwrap with the caller's template

extern "C" StatusCode Zym2UnWrapWithTemplate(uint32_t session, const uint8_t *wrapped, uint32_t len,
                                             uint64_t unwrapping_key, const uint8_t *iv,
                                             const uint8_t *tmpl, UnwrapOutArgs *block) {
    if (!block || !wrapped || !block->new_handle) return ZYM2_ERR_INVALID_INPUT;
    // A local copy, so that the count handed back by validated does not change the caller's block.
    uint32_t count = block->count;
    StatusCode rc = validated(tmpl, block->tmpl_len, &count);
    if (rc != ZYM2_SUCCESS) return rc;
    return Zym2UnwrapWithTemplateCommon(session, 1, kMechAesKwp, 0xFF, iv, 8, wrapped, len, tmpl,
                                        block->tmpl_len, count, unwrapping_key, block->new_handle,
                                        nullptr, nullptr, block->attestation,
                                        block->attestation_len, block->request_id, block->token);
}

extern "C" StatusCode Zym2UnWrapWithTemplate2(
    uint32_t session, const uint8_t *wrapped, uint32_t len, uint64_t unwrapping_key,
    const uint8_t *iv, uint32_t iv_len, uint32_t mechanism, uint8_t hash_type, const uint8_t *tmpl,
    uint32_t tmpl_len, uint32_t count, uint64_t *new_handle, uint8_t *attestation,
    uint32_t *attestation_len, int32_t *request_id, uint8_t token) {
    // The initializer is positional and must follow the field order of UnwrapTemplateArgs. The two
    // nulls before token stand for the attribute buffer and its length, which this form does not
    // offer.
    UnwrapTemplateArgs block{mechanism,  hash_type,  tmpl,        tmpl_len,
                             count,      new_handle, attestation, attestation_len,
                             request_id, nullptr,    nullptr,     token};
    return Zym2UnWrapWithTemplate3(session, wrapped, len, unwrapping_key, iv, iv_len, &block);
}

extern "C" StatusCode Zym2UnWrapWithTemplate3(uint32_t session, const uint8_t *wrapped,
                                              uint32_t len, uint64_t unwrapping_key,
                                              const uint8_t *iv, uint32_t iv_len,
                                              UnwrapTemplateArgs *block) {
    if (!block || !wrapped || !block->new_handle) return ZYM2_ERR_INVALID_INPUT;
    // The mechanism is settled before the template is looked at, so a call that is wrong in both
    // gets the mechanism's error code.
    StatusCode rc = is_valid_key_wrap_mechanism(block->mechanism);
    if (rc != ZYM2_SUCCESS) return rc;
    uint32_t count = block->count;
    if ((rc = validated(block->tmpl, block->tmpl_len, &count)) != ZYM2_SUCCESS) return rc;
    // Mode is fixed at 1, so the bytes are sent as given, with no wrap on the HSM first.
    return Zym2UnwrapWithTemplateCommon(session, 1, block->mechanism, block->hash_type, iv, iv_len,
                                        wrapped, len, block->tmpl, block->tmpl_len, count,
                                        unwrapping_key, block->new_handle, block->attr_buf,
                                        block->attr_buf_len, block->attestation,
                                        block->attestation_len, block->request_id, block->token);
}

extern "C" StatusCode Zym2UnWrapWithTemplate4(uint32_t session, const uint8_t *wrapped,
                                              uint32_t len, uint64_t unwrapping_key,
                                              const uint8_t *iv, uint32_t iv_len,
                                              UnwrapTemplateArgs *block) {
    return Zym2UnWrapWithTemplate3(session, wrapped, len, unwrapping_key, iv, iv_len, block);
}

// Despite the name this runs in mode 1, so wrapped must already be a wrapped key and not plain key
// material. The caller's count goes into the template header as it stands and must match the
// entries in tmpl.
extern "C" StatusCode Zym2ImportUnWrapKey(uint32_t session, const uint8_t *wrapped, uint32_t len,
                                          uint64_t unwrapping_key, const uint8_t *iv,
                                          const uint8_t *tmpl, uint32_t tmpl_len, uint32_t count,
                                          uint64_t *new_handle, uint8_t *attestation,
                                          uint32_t *attestation_len, int32_t *request_id,
                                          uint8_t token) {
    if (!wrapped || !new_handle || !tmpl) return ZYM2_ERR_INVALID_INPUT;
    return Zym2UnwrapWithTemplateCommon(session, 1, kMechAesKwp, 0xFF, iv, 8, wrapped, len, tmpl,
                                        tmpl_len, count, unwrapping_key, new_handle, nullptr,
                                        nullptr, attestation, attestation_len, request_id, token);
}

extern "C" StatusCode Zym2ImportUnWrapKeySeperateMVal(
    uint32_t session, const uint8_t *wrapped, uint32_t len, uint64_t unwrapping_key,
    const uint8_t *iv, const uint8_t *tmpl, uint32_t tmpl_len, uint32_t count, uint64_t *new_handle,
    uint8_t *attestation, uint32_t *attestation_len, int32_t *request_id, uint8_t token) {
    return Zym2ImportUnWrapKey(session, wrapped, len, unwrapping_key, iv, tmpl, tmpl_len, count,
                               new_handle, attestation, attestation_len, request_id, token);
}

// mode goes through unchanged, so 0 or 2 selects import here: wrapped then holds key material,
// which is first wrapped under unwrapping_key and then unwrapped into the new key.
extern "C" StatusCode Zym2ImportKeyTemplate(uint32_t session, uint32_t mode, uint32_t mechanism,
                                            const uint8_t *iv, const uint8_t *wrapped, uint32_t len,
                                            const uint8_t *tmpl, uint32_t tmpl_len,
                                            uint64_t unwrapping_key, uint64_t *new_handle,
                                            uint8_t *attestation, uint32_t *attestation_len) {
    if (!wrapped || !new_handle) return ZYM2_ERR_INVALID_INPUT;
    // The caller gives no count; the one sent is what validated works out from the template.
    uint32_t count = 0;
    StatusCode rc = validated(tmpl, tmpl_len, &count);
    if (rc != ZYM2_SUCCESS) return rc;
    return Zym2UnwrapWithTemplateCommon(session, mode, mechanism, 0xFF, iv,
                                        get_key_wrap_iv_len(mechanism), wrapped, len, tmpl,
                                        tmpl_len, count, unwrapping_key, new_handle, nullptr,
                                        nullptr, attestation, attestation_len, nullptr, 0xFF);
}

// The unnamed parameters are accepted and ignored. Unlike Zym2ImportKeyTemplate, this form can
// hand attributes back through attr_buf and asks for no attestation. mode again decides between
// import and plain unwrap.
extern "C" StatusCode Zym2ImportKeyPkcs(uint32_t session, uint32_t, uint32_t mode,
                                        const uint8_t *wrapped, uint32_t len, uint32_t, uint32_t,
                                        uint32_t, uint32_t, const uint8_t *iv, uint32_t mechanism,
                                        uint32_t tmpl_len, const uint8_t *tmpl,
                                        uint64_t unwrapping_key, uint64_t *new_handle,
                                        uint8_t *attr_buf, int32_t *attr_buf_len) {
    if (!wrapped || !new_handle) return ZYM2_ERR_INVALID_INPUT;
    uint32_t count = 0;
    StatusCode rc = validated(tmpl, tmpl_len, &count);
    if (rc != ZYM2_SUCCESS) return rc;
    return Zym2UnwrapWithTemplateCommon(session, mode, mechanism, 0xFF, iv,
                                        get_key_wrap_iv_len(mechanism), wrapped, len, tmpl,
                                        tmpl_len, count, unwrapping_key, new_handle, attr_buf,
                                        attr_buf_len, nullptr, nullptr, nullptr, 0xFF);
}

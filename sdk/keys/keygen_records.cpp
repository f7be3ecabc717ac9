// The record forms of key creation: one KeyGenArgs in, its checks, the
// template(s) built from its attribute sets, the request, the outputs back
// into the record. A record form frees every template it built before it
// returns. Stateless; any thread.
#include <cstdio>
#include <cstdlib>

#include "backend.h"
#include "built_template.h"
#include "key_requests.h"
#include "token_flags_scope.h"
#include "zym2_helpers.h"
#include "zym2_init.h"

using namespace zym2;
using namespace zym2::keys;

namespace {

constexpr uint32_t kPbeReplyLen = 24;
// Inclusive: check_pbe accepts 10000 and refuses 10001.
constexpr uint32_t kMaxIterations = 10000;
constexpr uint32_t kRsaAesWrap = 4180;
constexpr uint32_t kPbkdf2Sha256 = 0x820D;
constexpr uint32_t kPbkdf2Sha1 = 0x8203;

// Hands out the address of the field inside the record, so the record must stay in place until the
// request has returned.
uint32_t *keygen_request_id(KeyGenArgs *a) {
    return reinterpret_cast<uint32_t *>(&a->request_id);
}

// Called by the entry points without "Common" in their names; the Common forms go ahead without
// it, so their callers answer for these values.
bool m_values_ok(const KeyAttrSet &s) {
    return validate_usekey_mvalue(s.use_key_m_value, s.manage_m_value) == 0;
}

// A generated key carries no material, check value or size of its own.
void clear_material(KeyAttrSet &s) {
    // This changes the caller's own record. The pointers are dropped, not freed, so the caller
    // needs another copy of them if the memory has to be released.
    s.kcv = nullptr;
    s.modulus = nullptr;
    s.kcv_len = 0;
    s.value_len = 0;
    s.crt_len = 0;
}

// Changes nothing in the record: the mechanism goes out through the pointer, and is stored only
// after every check has passed.
StatusCode check_pair(const KeyGenArgs &a, uint32_t *mechanism) {
    const KeyAttrSet &pub = a.attrs, &priv = a.private_attrs;
    if (priv.key_type == KEY_TYPE_RSA && (priv.manage_m_value < 1 || priv.manage_m_value > 8))
        return ZYM2_ERR_INVALID_INPUT;
    if (pub.token > 1) return ZYM2_ERR_INVALID_INPUT;
    // A set without a label passes. The length is tested first, so reserved_label looks at no more
    // than 128 bytes.
    for (const KeyAttrSet *s : {&pub, &priv}) {
        if (!s->label) continue;
        if (s->label_len > kMaxLabel) return ZYM2_ERR_INVALID_INPUT;
        if (reserved_label(s->label, s->label_len)) return kBadLabel;
    }
    *mechanism = pair_mechanism(pub.key_type);
    if (*mechanism == 0) return ZYM2_ERR_INVALID_INPUT;
    if (pub.key_type == KEY_TYPE_RSA) {
        // Must be positive and odd: 65537 passes, 65536 and 0 do not.
        if (pub.public_exponent <= 0 || pub.public_exponent % 2 == 0) return ZYM2_ERR_INVALID_INPUT;
        // With both conditions 768 is the smallest size accepted; 2048 passes, while 512 and 1000
        // give kBadModulus.
        if (pub.modulus_bits <= 512 || pub.modulus_bits % 256 != 0) return kBadModulus;
    }
    return ZYM2_SUCCESS;
}

// Unlike a key pair, this kind of key must have a label. The length is tested before the pointer,
// so a null label with length 200 gives the length status.
StatusCode check_pbe(const KeyGenArgs &a) {
    const KeyAttrSet &s = a.attrs;
    if (s.label_len > kMaxLabel) return ZYM2_ERR_INCORRECT_LENGTH;
    if (!s.label) return ZYM2_ERR_INVALID_INPUT;
    if (reserved_label(s.label, s.label_len)) return kBadLabel;
    if (a.pbe.iterations > kMaxIterations) return ZYM2_ERR_INVALID_INPUT;
    return ZYM2_SUCCESS;
}

// The 155 request of a record whose template is built.
StatusCode send_pbe(KeyGenArgs *a) {
    uint64_t inputs = 24 + 4 + (a->pbe.salt ? a->pbe.salt_len : 0) + 4 +
                      (a->pbe.password ? a->pbe.password_len : 0) + 4 + ZYM2_TEMPLATE_HEADER_SIZE +
                      uint64_t{a->template_len};
    if (inputs > kCheckedInputLimit) return ZYM2_ERR_INPUT_TOO_BIG;
    uint8_t body[24], salt_len[4], password_len[4], iterations[4], reply[kPbeReplyLen] = {};
    Body b(body);
    // The record's mechanism is only a switch here: any non-zero value selects 0x820D, zero
    // selects 0x8203, and the value itself is not sent.
    b.handle(a->session).u32(20, a->mechanism ? kPbkdf2Sha256 : kPbkdf2Sha1);
    put_be32(salt_len, a->pbe.salt_len);
    put_be32(password_len, a->pbe.password_len);
    put_be32(iterations, a->pbe.iterations);
    TemplateHeader header(a->template_count, a->template_len);
    Request r(kGeneratePbeKey, a->session);
    r.in(b)
        .in(salt_len, sizeof salt_len)
        .in_opt(a->pbe.salt, a->pbe.salt_len)
        .in(password_len, sizeof password_len)
        .in_opt(a->pbe.password, a->pbe.password_len)
        .in(iterations, sizeof iterations)
        .in(header.bytes, sizeof header.bytes)
        .in(a->template_bytes, a->template_len)
        .out(reply, sizeof reply)
        .reply_fields(sizeof reply)
        .through_compat_ioctl()  // the prepared-request path, blocking here
        .accept_partial()
        .request_id(keygen_request_id(a));
    if (a->attestation) r.out(a->attestation, a->attestation_len).attest();
    // Because partial success is accepted above, a key made on only some nodes comes back as
    // ZYM2_CLUSTER_OP_PARTIAL and not as plain success.
    StatusCode rc = creation_result(r, r.send());
    // The handle field is written whatever the HSM answered.
    a->new_handle = get_be64(reply + 16);
    return rc;
}

}  // namespace

// Fills in the mechanism, operation and class itself, so what the caller put in those fields is
// overwritten. The key type and size are the caller's and are checked first.
extern "C" StatusCode ZymGenerateKeyCommon(KeyGenArgs *a) {
    if (!a) return ZYM2_ERR_INVALID_INPUT;
    KeyAttrSet &s = a->attrs;
    // Needs its own test: the size check below accepts an 8-byte DES key, and secret_mechanism
    // would then give 0.
    if (s.key_type == KEY_TYPE_DES) {
        std::printf("%s %d Error DES key generation is not supported currently\n",
                    "ZymGenerateKeyCommon", __LINE__);
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (!is_valid_symmetric_key_type_size(s.key_type, s.value_len)) return ZYM2_ERR_INVALID_INPUT;
    a->mechanism = secret_mechanism(s.key_type);
    s.op = TEMPLATE_OP_GENERATE;
    s.key_class = KEY_CLASS_SECRET;
    // Fills the three template fields of the record and must live until the request has returned,
    // because the request reads the bytes from there. Its end releases the template on every
    // return path.
    BuiltTemplate t(&a->template_bytes, &a->template_len, &a->template_count);
    StatusCode rc = t.build(s, TEMPLATE_OP_GENERATE);
    if (rc != ZYM2_SUCCESS) return rc;
    const KeyGenWrapArgs &w = a->wrap;
    // The wrap fields count only with KEYGEN_WRAP set. Without it zeros and nulls are passed on,
    // so leftovers in a->wrap have no effect.
    bool wrap = (a->flags & KEYGEN_WRAP) != 0;
    return Zym2GenerateKeyWithTemplateCommon(
        a->session, a->mechanism, a->template_bytes, a->template_len, a->template_count,
        &a->new_handle, a->attr_buf, a->attr_buf ? &a->attr_buf_len : nullptr, a->attestation,
        keygen_request_id(a), a->flags, wrap ? w.wrap_mechanism : 0, wrap ? w.wrapping_key_len : 0,
        wrap ? w.wrapping_key : nullptr, wrap ? w.wrapped_key : nullptr,
        wrap ? w.wrapped_key_len : nullptr, wrap ? w.wrapped_key_offset : nullptr,
        a->wrap_hash_type);
}

// Both templates are built before anything is sent. If the private one fails, the public one is
// released on return and no key has been made.
extern "C" StatusCode ZymGenerateKeyPairCommon(KeyGenArgs *a) {
    if (!a) return ZYM2_ERR_INVALID_INPUT;
    uint32_t mechanism = 0;
    StatusCode rc = check_pair(*a, &mechanism);
    if (rc != ZYM2_SUCCESS) return rc;
    a->mechanism = mechanism;
    KeyAttrSet &pub = a->attrs, &priv = a->private_attrs;
    pub.op = TEMPLATE_OP_GENERATE;
    pub.key_class = KEY_CLASS_PUBLIC;
    clear_material(pub);
    // The M values belong to the private half; the public set is sent with zeros whatever the
    // caller gave.
    pub.manage_m_value = 0;
    pub.use_key_m_value = 0;
    BuiltTemplate pt(&a->template_bytes, &a->template_len, &a->template_count);
    if ((rc = pt.build(pub, TEMPLATE_OP_GENERATE)) != ZYM2_SUCCESS) return rc;
    priv.op = TEMPLATE_OP_GENERATE;
    priv.key_class = KEY_CLASS_PRIVATE;
    clear_material(priv);
    BuiltTemplate vt(&a->private_template_bytes, &a->private_template_len,
                     &a->private_template_count);
    if ((rc = vt.build(priv, TEMPLATE_OP_GENERATE)) != ZYM2_SUCCESS) return rc;
    const KeyGenWrapArgs &w = a->wrap;
    bool wrap = (a->flags & KEYGEN_WRAP) != 0;
    return Zym2GenerateKeyPairWithTemplateCommon(
        a->session, a->mechanism, a->template_bytes, a->template_len, a->template_count,
        a->private_template_bytes, a->private_template_len, a->private_template_count,
        &a->new_handle, &a->private_handle, a->attr_buf, a->attr_buf ? &a->attr_buf_len : nullptr,
        a->attestation, keygen_request_id(a), a->flags, wrap ? w.wrap_mechanism : 0,
        wrap ? w.wrapping_key_len : 0, wrap ? w.wrapping_key : nullptr,
        wrap ? w.wrapped_key : nullptr, wrap ? w.wrapped_key_len : nullptr,
        wrap ? w.wrapped_key_offset : nullptr, a->wrap_hash_type);
}

// The label, salt, password and iteration count come from the caller; the key type does not, as it
// is always set to 3DES.
extern "C" StatusCode ZymGeneratePBEKeyCommon(KeyGenArgs *a) {
    if (!a) return ZYM2_ERR_INVALID_INPUT;
    // Happens before the checks, so the record keeps the masked session even when the call is
    // refused.
    a->session &= kHandleMask;
    StatusCode rc = check_pbe(*a);
    if (rc != ZYM2_SUCCESS) return rc;
    KeyAttrSet &s = a->attrs;
    s.op = TEMPLATE_OP_GENERATE;
    s.key_class = KEY_CLASS_SECRET;
    s.key_type = KEY_TYPE_DES3;
    clear_material(s);
    // These fields describe other kinds of keys. Clearing them keeps values from an earlier use of
    // the record out of this template.
    s.prime = nullptr;
    s.base = nullptr;
    s.modulus_bits = 0;
    s.curve_id = 0;
    s.prime_bits = 0;
    s.base_len = 0;
    s.basic_only = 1;
    BuiltTemplate t(&a->template_bytes, &a->template_len, &a->template_count);
    if ((rc = t.build(s, TEMPLATE_OP_GENERATE)) != ZYM2_SUCCESS) return rc;
    if (a->template_len > kCheckedInputLimit) return ZYM2_ERR_INPUT_TOO_BIG;
    // Must be a named object: it then lasts until send_pbe has returned, while an unnamed
    // temporary would be gone before the request is sent.
    TokenFlags token_flags(a->template_bytes, a->template_len);
    return send_pbe(a);
}

extern "C" StatusCode ZymGenerateKey(KeyGenArgs *a) {
    if (!a || !m_values_ok(a->attrs)) return ZYM2_ERR_INVALID_INPUT;
    return ZymGenerateKeyCommon(a);
}

// Looks at the private set, since ZymGenerateKeyPairCommon zeroes the public set's M values
// anyway.
extern "C" StatusCode ZymGenerateKeyPair(KeyGenArgs *a) {
    if (!a || !m_values_ok(a->private_attrs)) return ZYM2_ERR_INVALID_INPUT;
    return ZymGenerateKeyPairCommon(a);
}

extern "C" StatusCode ZymGeneratePBEKey(KeyGenArgs *a) {
    if (!a || !m_values_ok(a->attrs)) return ZYM2_ERR_INVALID_INPUT;
    return ZymGeneratePBEKeyCommon(a);
}

// Makes a public key object from material the caller supplies. Class and extractable are forced,
// so the caller's values for them are lost.
extern "C" StatusCode ZymCreateObject(KeyGenArgs *a) {
    if (!a) return ZYM2_HSM_INVALID_PARAMS;
    KeyAttrSet &s = a->attrs;
    if (s.label_len > kMaxLabel) return ZYM2_ERR_INCORRECT_LENGTH;
    if (s.key_type == KEY_TYPE_RSA && s.public_exponent <= 0) return ZYM2_ERR_INVALID_INPUT;
    s.op = TEMPLATE_OP_CREATE;
    s.key_class = KEY_CLASS_PUBLIC;
    s.extractable = 1;
    // Borrows the caller's bytes: they serve the template as the modulus and are also passed below
    // as the object's value. The record still points at them after the call.
    s.modulus = a->create.object_value;
    BuiltTemplate t(&a->template_bytes, &a->template_len, &a->template_count);
    StatusCode rc = t.build(s, TEMPLATE_OP_CREATE);
    if (rc != ZYM2_SUCCESS) return rc;
    // This call takes the template's length before its bytes, the reverse of the two generate
    // calls.
    return Zym2CreateObjectWithTemplateCommon(
        a->session, a->create.object_value, a->create.object_value_len, a->template_len,
        a->template_bytes, a->template_count, &a->new_handle, a->attr_buf,
        a->attr_buf ? &a->attr_buf_len : nullptr, keygen_request_id(a));
}

namespace {

// Tests everything before it writes, so a refused record is unchanged. The null test here also
// covers both callers.
StatusCode prepare_wrap(KeyGenArgs *a) {
    if (!a || !a->wrap.wrapping_key || a->wrap.wrapping_key_len > kCheckedInputLimit ||
        !a->wrap.wrapped_key || !a->wrap.wrapped_key_len || !a->wrap.wrapped_key_offset)
        return ZYM2_ERR_INVALID_INPUT;
    // This flag makes the Common forms pass a->wrap on. It stays set afterwards, so a record
    // reused for plain generation would wrap again unless the caller clears it.
    a->flags |= KEYGEN_WRAP;
    a->mode = 1;
    a->wrap.wrap_mechanism = kRsaAesWrap;
    return ZYM2_SUCCESS;
}

}  // namespace

// From here on it is an ordinary ZymGenerateKey with the wrap flag set, so the M value check and
// the size rules apply as usual.
extern "C" StatusCode ZymAtomicGenAndWrapSymKey(KeyGenArgs *a) {
    StatusCode rc = prepare_wrap(a);
    return rc != ZYM2_SUCCESS ? rc : ZymGenerateKey(a);
}

// The pair form shares the preparation, so it too uses mechanism 4180 whatever wrap_mechanism held
// before.
extern "C" StatusCode ZymAtomicGenAndWrapASymKey(KeyGenArgs *a) {
    StatusCode rc = prepare_wrap(a);
    return rc != ZYM2_SUCCESS ? rc : ZymGenerateKeyPair(a);
}

// Unwrap and import with the new key's attributes given as values: the
// record form, the positional import family and the fixed-type imports
// build the template and run the unwrap request; the sized unwrap checks a
// key size and modulus against the input or a blob's template first.
// Stateless; any thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "template_codec.h"
#include "wrap_internal.h"
#include "zym2_helpers.h"

using namespace zym2;
using namespace zym2::keys;
using namespace zym2::wrap;

namespace {

// Marks a byte-wide attribute as not given, which keeps it distinct from a real 0 or 1.
constexpr uint8_t kUnset = 0xFF;

// The class a key type makes; 0 for a type that makes none.
uint32_t class_of(uint32_t key_type, bool des_too) {
    switch (key_type) {
        case KEY_TYPE_GENERIC_SECRET:
        case KEY_TYPE_RC4:
        case KEY_TYPE_DES3:
        case KEY_TYPE_AES:
            return KEY_CLASS_SECRET;
        case KEY_TYPE_DES:
            // ZymUnwrapCommon passes des_too as false, so single DES yields 0 there and is
            // refused, while DES3 goes through as a secret key.
            return des_too ? KEY_CLASS_SECRET : 0;
        case KEY_TYPE_RSA:
        case KEY_TYPE_DSA:
        case KEY_TYPE_EC:
            return KEY_CLASS_PRIVATE;
        default:
            return 0;
    }
}

// What the positional imports pass on.
struct ImportArgs {
    // Everything not given a value here or by an entry point stays zero or null, so each import
    // sets only what its signature names. The pointers are borrowed from the caller, which must
    // keep them valid until the import returns; nothing in this struct owns or frees memory.
    uint32_t session = 0, key_type = 0, mode = 0, mechanism = 0;
    const uint8_t *iv = nullptr;
    const uint8_t *in = nullptr;
    uint32_t in_len = 0;
    int32_t crt_len = 0, public_exponent = 0;
    uint32_t modulus_bits = 0, curve = 0;
    uint32_t *sessions = nullptr;
    uint8_t session_count = 0;
    const uint16_t *users = nullptr;
    uint8_t user_count = 0;
    uint32_t manage_m = 0;
    uint8_t use_m = 0;
    const uint8_t *id = nullptr;
    uint32_t id_len = 0;
    const char *label = nullptr;
    uint32_t label_len = 0;
    // Both default to 1, so an import whose signature has no such argument makes an extractable
    // token key unless the extras change that.
    uint8_t token = 1, extractable = 1;
    const TemplateExtras *extras = nullptr;
    uint64_t unwrapping_key = 0;
    uint64_t *new_handle = nullptr;
    // The two buffers come with in-out lengths: the capacity goes in and the length left by the
    // unwrap comes back through the same pointer. A null length pointer counts as a capacity of 0.
    uint8_t *attr_buf = nullptr;
    int32_t *attr_buf_len = nullptr;
    uint8_t *attestation = nullptr;
    uint32_t *attestation_len = nullptr;
    int32_t *request_id = nullptr;
};

// Turns the flat arguments into the record that ZymUnwrapCommon takes, runs it, and copies the
// results back through the caller's pointers. The positional and fixed-type imports all end here,
// so a new attribute has to be added both to ImportArgs and to the mapping below.
StatusCode unwrap_common(const ImportArgs &x) {
    // new_handle is written without a further test after the unwrap, so it must be checked before
    // any work starts. The other output pointers are optional and are tested where they are used.
    if (!x.new_handle || !x.in) {
        std::printf(" Invalid Arguments ");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // Value-initialised, so the record fields not assigned below hold their defaults instead of
    // stack contents.
    KeyGenArgs a{};
    a.session = x.session;
    a.mechanism = x.mechanism;
    a.mode = x.mode;
    a.iv = x.iv;
    // The length comes from the mechanism, not from the caller, so the buffer behind iv must hold
    // as many bytes as the mechanism calls for.
    a.iv_len = get_key_wrap_iv_len(x.mechanism);
    a.base_key = x.unwrapping_key;
    a.unwrap.wrapped = x.in;
    a.unwrap.wrapped_len = x.in_len;
    a.wrap_hash_type = kUnset;
    a.attestation = x.attestation;
    // A length is read only if its pointer is given; this pairs with the copy back after the
    // unwrap.
    a.attestation_len = x.attestation_len ? *x.attestation_len : 0;
    a.attr_buf = x.attr_buf;
    a.attr_buf_len = x.attr_buf_len ? static_cast<uint32_t>(*x.attr_buf_len) : 0;
    KeyAttrSet &s = a.attrs;
    s.key_type = x.key_type;
    // A placeholder: the class is not worked out yet, so the defaults call below receives -1, and
    // ZymUnwrapCommon then replaces it with the class derived from key_type.
    s.key_class = static_cast<uint32_t>(-1);
    // This is the length of the wrapped input, not of the key inside it. A 32-byte AES key under
    // RFC 5649 arrives as 40 bytes, so value_len becomes 40.
    s.value_len = x.in_len;
    s.modulus_bits = x.modulus_bits;
    s.crt_len = x.crt_len;
    s.public_exponent = x.public_exponent;
    s.curve_id = x.curve;
    s.session_handles = x.sessions;
    s.session_count = x.session_count;
    s.user_ids = x.users;
    s.user_count = x.user_count;
    s.manage_m_value = x.manage_m;
    s.use_key_m_value = x.use_m;
    s.id = x.id;
    s.id_len = x.id_len;
    s.label = x.label;
    s.label_len = x.label_len;
    s.token = x.token;
    s.extractable = x.extractable;
    // Zero would read as a definite "no" for these, so they are marked as not given.
    s.splittable = s.is_split = kUnset;
    s.ext_attr1 = kUnset;
    // The order matters: the extras go on after the plain assignments, which would otherwise
    // overwrite them, and the defaults run last so that they see the finished set.
    apply_extras(s, x.extras);
    default_attributes_for_backward_compatibility(&s, s.key_class);
    StatusCode rc = ZymUnwrapCommon(&a);
    *x.new_handle = a.new_handle;
    if (x.request_id) *x.request_id = a.request_id;
    if (x.attestation_len) *x.attestation_len = a.attestation_len;
    if (x.attr_buf_len) *x.attr_buf_len = static_cast<int32_t>(a.attr_buf_len);
    return rc;
}

// The four fixed-type imports: key material under RFC 5649 with the zero
// value (the 4241 rule refuses any other), token keys.
ImportArgs fixed_import(uint32_t session, uint64_t unwrapping_key, uint32_t key_type,
                        const uint8_t *in, uint32_t in_len, const char *label, uint32_t label_len,
                        uint64_t *new_handle) {
    // What is not set here keeps the ImportArgs defaults: no sharing, no id, M values of 0, no
    // extras and no output buffers. The calling import then adds the one or two fields its key
    // type needs.
    ImportArgs x;
    x.session = session;
    x.key_type = key_type;
    x.mode = 0;
    x.mechanism = kMechAesKwp;
    x.iv = kZeroIv;
    x.in = in;
    x.in_len = in_len;
    x.label = label;
    x.label_len = label_len;
    x.unwrapping_key = unwrapping_key;
    x.new_handle = new_handle;
    return x;
}

}  // namespace

// The record form of the import. It adjusts the caller's own record before handing it on: the iv
// length is recomputed, extractable is forced to 1 and flags are cleared, whatever was there
// before. These changes remain in the record even when the M values are then refused.
extern "C" StatusCode ZymUnwrap(KeyGenArgs *a) {
    if (!a) return ZYM2_ERR_INVALID_INPUT;
    a->iv_len = get_key_wrap_iv_len(a->mechanism);
    a->attrs.extractable = 1;
    a->flags = 0;
    if (validate_usekey_mvalue(a->attrs.use_key_m_value, a->attrs.manage_m_value) != 0)
        return ZYM2_ERR_INVALID_INPUT;
    return ZymUnwrapCommon(a);
}

// The shared core of the record and positional forms: it derives the class, clears what an unwrap
// does not take, builds and validates a template, and runs the request with it. It works on the
// record in place, so the changed attributes are still there when it returns.
extern "C" StatusCode ZymUnwrapCommon(KeyGenArgs *a) {
    if (!a) {
        std::printf(" Invalid Arguments ");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (!a->unwrap.wrapped) return ZYM2_ERR_INVALID_INPUT;
    KeyAttrSet &s = a->attrs;
    // The class always follows from the key type and replaces whatever the record held, so the two
    // cannot disagree in the template. A type that gives 0 ends the call before anything is
    // allocated.
    uint32_t key_class = class_of(s.key_type, false);
    if (!key_class) return ZYM2_ERR_INVALID_INPUT;
    s.key_class = key_class;
    // Modes 0 to 3 are accepted, and token must be a plain 0 or 1; the not-given marker 0xFF is
    // refused here too.
    if (a->mode > 3 || s.token > 1) return ZYM2_ERR_INVALID_INPUT;
    if (reserved_label(s.label, s.label_len)) return kBadLabel;
    s.op = TEMPLATE_OP_UNWRAP;
    // These fields are cleared whatever the caller left in them, so stale values from an earlier
    // use of the record cannot get into the template. Only the modulus bytes go; modulus_bits,
    // crt_len and public_exponent stay and still describe the key.
    s.kcv_len = 0;
    s.kcv = nullptr;
    s.modulus = nullptr;
    s.prime = nullptr;
    s.base = nullptr;
    s.prime_bits = 0;
    s.base_len = 0;
    a->wrap_hash_type = kUnset;
    uint32_t len = 0, count = 0;
    // The template is a heap buffer that this function owns and must release with free, on the
    // success and failure paths alike.
    uint8_t *tmpl = CreateTemplate(&s, &len, &count);
    if (!tmpl) return ZYM2_ERR_TEMPLATE_SETUP;
    // count goes in by address, so the value stored in the record below is the one validation
    // leaves behind. A template that fails validation is not sent.
    StatusCode rc = validateTemplateFromUser2(len, tmpl, &count, TEMPLATE_OP_UNWRAP);
    if (rc == ZYM2_SUCCESS) {
        a->template_bytes = tmpl;
        a->template_len = len;
        a->template_count = count;
        rc = ZymUnwrapWithTemplate(a);
        // The record only borrowed the buffer. The pointer and sizes are reset before the free, so
        // the caller's record is not left pointing at released memory.
        a->template_bytes = nullptr;
        a->template_len = a->template_count = 0;
    }
    std::free(tmpl);
    return rc;
}

namespace {

// The arguments every positional import names (Zym2ImportKey to
// Zym2ImportKey7); `x` brings what only the wider forms name.
StatusCode import_key(uint32_t session, uint32_t key_type, uint32_t mode, const uint8_t *in,
                      uint32_t in_len, int32_t crt_len, int32_t public_exponent,
                      uint32_t modulus_bits, uint32_t curve, uint32_t *sessions,
                      uint8_t session_count, const uint16_t *users, uint8_t user_count,
                      const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len,
                      const uint8_t *iv, uint32_t mechanism, uint8_t token, uint64_t unwrapping_key,
                      uint64_t *new_handle, ImportArgs x) {
    // x arrives by value, so these assignments change a copy. They overwrite the fields named in
    // the signature; the M values, extras, extractable, output buffers and request id come through
    // from the caller's x untouched. Many neighbouring arguments are plain integers, so a swapped
    // pair would still compile: check the order against the signature when editing a call.
    x.session = session;
    x.key_type = key_type;
    x.mode = mode;
    x.in = in;
    x.in_len = in_len;
    x.crt_len = crt_len;
    x.public_exponent = public_exponent;
    x.modulus_bits = modulus_bits;
    x.curve = curve;
    x.sessions = sessions;
    x.session_count = session_count;
    x.users = users;
    x.user_count = user_count;
    x.id = id;
    x.id_len = id_len;
    x.label = label;
    x.label_len = label_len;
    x.iv = iv;
    x.mechanism = mechanism;
    x.token = token;
    x.unwrapping_key = unwrapping_key;
    x.new_handle = new_handle;
    return unwrap_common(x);
}

// The positional family's common arguments with both M values.
StatusCode positional(uint32_t session, uint32_t key_type, uint32_t mode, uint32_t mechanism,
                      const uint8_t *iv, const uint8_t *in, uint32_t in_len, int32_t crt_len,
                      int32_t public_exponent, uint32_t modulus_bits, uint32_t curve,
                      uint32_t *sessions, uint8_t session_count, const uint16_t *users,
                      uint8_t user_count, uint32_t manage_m_value, uint8_t use_m_value,
                      const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len,
                      uint8_t token, const TemplateExtras *extras, uint64_t unwrapping_key,
                      uint64_t *new_handle, uint8_t *attr_buf, int32_t *attr_buf_len,
                      uint8_t *attestation, uint32_t *attestation_len, int32_t *request_id) {
    // This follows the argument order of the wider forms, with mechanism and iv ahead of the
    // input, while import_key takes iv and mechanism after the label. The fields import_key has no
    // parameter for travel in x, and the call below does the reordering.
    ImportArgs x;
    x.manage_m = manage_m_value;
    x.use_m = use_m_value;
    x.extras = extras;
    x.attr_buf = attr_buf;
    x.attr_buf_len = attr_buf_len;
    x.attestation = attestation;
    x.attestation_len = attestation_len;
    x.request_id = request_id;
    return import_key(session, key_type, mode, in, in_len, crt_len, public_exponent, modulus_bits,
                      curve, sessions, session_count, users, user_count, id, id_len, label,
                      label_len, iv, mechanism, token, unwrapping_key, new_handle, x);
}

}  // namespace

// The widest positional form. The manage-key and use-key M values are separate arguments here and
// may differ, so the pair is checked before anything is built.
extern "C" StatusCode Zym2ImportKey7(
    uint32_t session, uint32_t key_type, uint32_t mode, uint32_t mechanism, const uint8_t *iv,
    const uint8_t *in, uint32_t in_len, int32_t crt_len, int32_t public_exponent,
    uint32_t modulus_bits, uint32_t curve, uint32_t *sessions, uint8_t session_count,
    const uint16_t *users, uint8_t user_count, uint32_t manage_m_value, uint8_t use_m_value,
    const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len, uint8_t token,
    const TemplateExtras *extras, uint64_t unwrapping_key, uint64_t *new_handle, uint8_t *attr_buf,
    int32_t *attr_buf_len, uint8_t *attestation, uint32_t *attestation_len, int32_t *request_id) {
    if (validate_usekey_mvalue(use_m_value, manage_m_value) != 0) return ZYM2_ERR_INVALID_INPUT;
    return positional(session, key_type, mode, mechanism, iv, in, in_len, crt_len, public_exponent,
                      modulus_bits, curve, sessions, session_count, users, user_count,
                      manage_m_value, use_m_value, id, id_len, label, label_len, token, extras,
                      unwrapping_key, new_handle, attr_buf, attr_buf_len, attestation,
                      attestation_len, request_id);
}

// Takes a single M value and uses it for both roles, the use-key one narrowed to a byte: an
// m_value of 2 gives 2 and 2.
extern "C" StatusCode Zym2ImportKey6(
    uint32_t session, uint32_t key_type, uint32_t mode, uint32_t mechanism, const uint8_t *iv,
    const uint8_t *in, uint32_t in_len, int32_t crt_len, int32_t public_exponent,
    uint32_t modulus_bits, uint32_t curve, uint32_t *sessions, uint8_t session_count,
    const uint16_t *users, uint8_t user_count, uint32_t m_value, const uint8_t *id, uint32_t id_len,
    const char *label, uint32_t label_len, uint8_t token, const TemplateExtras *extras,
    uint64_t unwrapping_key, uint64_t *new_handle, uint8_t *attr_buf, int32_t *attr_buf_len,
    uint8_t *attestation, uint32_t *attestation_len, int32_t *request_id) {
    return positional(session, key_type, mode, mechanism, iv, in, in_len, crt_len, public_exponent,
                      modulus_bits, curve, sessions, session_count, users, user_count, m_value,
                      static_cast<uint8_t>(m_value), id, id_len, label, label_len, token, extras,
                      unwrapping_key, new_handle, attr_buf, attr_buf_len, attestation,
                      attestation_len, request_id);
}

// The same as Zym2ImportKey6 with an M value of 0, which then stands for both roles.
extern "C" StatusCode Zym2ImportKey5(
    uint32_t session, uint32_t key_type, uint32_t mode, uint32_t mechanism, const uint8_t *iv,
    const uint8_t *in, uint32_t in_len, int32_t crt_len, int32_t public_exponent,
    uint32_t modulus_bits, uint32_t curve, uint32_t *sessions, uint8_t session_count,
    const uint16_t *users, uint8_t user_count, const uint8_t *id, uint32_t id_len,
    const char *label, uint32_t label_len, uint8_t token, const TemplateExtras *extras,
    uint64_t unwrapping_key, uint64_t *new_handle, uint8_t *attr_buf, int32_t *attr_buf_len,
    uint8_t *attestation, uint32_t *attestation_len, int32_t *request_id) {
    return Zym2ImportKey6(session, key_type, mode, mechanism, iv, in, in_len, crt_len,
                          public_exponent, modulus_bits, curve, sessions, session_count, users,
                          user_count, 0, id, id_len, label, label_len, token, extras,
                          unwrapping_key, new_handle, attr_buf, attr_buf_len, attestation,
                          attestation_len, request_id);
}

// The narrowest positional form. The default ImportArgs means no attribute buffer, attestation,
// extras or request id, with extractable left at 1.
extern "C" StatusCode Zym2ImportKey(uint32_t session, uint32_t key_type, uint32_t mode,
                                    const uint8_t *in, uint32_t in_len, int32_t crt_len,
                                    int32_t public_exponent, uint32_t modulus_bits, uint32_t curve,
                                    uint32_t *sessions, uint8_t session_count,
                                    const uint16_t *users, uint8_t user_count, const uint8_t *id,
                                    uint32_t id_len, const char *label, uint32_t label_len,
                                    const uint8_t *iv, uint32_t mechanism, uint8_t token,
                                    uint64_t unwrapping_key, uint64_t *new_handle) {
    return import_key(session, key_type, mode, in, in_len, crt_len, public_exponent, modulus_bits,
                      curve, sessions, session_count, users, user_count, id, id_len, label,
                      label_len, iv, mechanism, token, unwrapping_key, new_handle, ImportArgs{});
}

// Adds the attribute buffer to the Zym2ImportKey arguments. attr_buf_len holds the capacity on
// entry and is updated on return, also after a failed unwrap.
extern "C" StatusCode Zym2ImportKey2(uint32_t session, uint32_t key_type, uint32_t mode,
                                     const uint8_t *in, uint32_t in_len, int32_t crt_len,
                                     int32_t public_exponent, uint32_t modulus_bits, uint32_t curve,
                                     uint32_t *sessions, uint8_t session_count,
                                     const uint16_t *users, uint8_t user_count, const uint8_t *id,
                                     uint32_t id_len, const char *label, uint32_t label_len,
                                     const uint8_t *iv, uint32_t mechanism, uint8_t token,
                                     uint64_t unwrapping_key, uint64_t *new_handle,
                                     uint8_t *attr_buf, int32_t *attr_buf_len) {
    ImportArgs x;
    x.attr_buf = attr_buf;
    x.attr_buf_len = attr_buf_len;
    return import_key(session, key_type, mode, in, in_len, crt_len, public_exponent, modulus_bits,
                      curve, sessions, session_count, users, user_count, id, id_len, label,
                      label_len, iv, mechanism, token, unwrapping_key, new_handle, x);
}

// Zym2ImportKey4 with extractable fixed at 1.
extern "C" StatusCode Zym2ImportKey3(uint32_t session, uint32_t key_type, uint32_t mode,
                                     const uint8_t *in, uint32_t in_len, int32_t crt_len,
                                     int32_t public_exponent, uint32_t modulus_bits, uint32_t curve,
                                     uint32_t *sessions, uint8_t session_count,
                                     const uint16_t *users, uint8_t user_count, const uint8_t *id,
                                     uint32_t id_len, const char *label, uint32_t label_len,
                                     const uint8_t *iv, uint32_t mechanism, uint8_t token,
                                     uint64_t unwrapping_key, uint64_t *new_handle,
                                     uint8_t *attestation, uint32_t *attestation_len) {
    return Zym2ImportKey4(session, key_type, mode, in, in_len, crt_len, public_exponent,
                          modulus_bits, curve, sessions, session_count, users, user_count, id,
                          id_len, label, label_len, iv, mechanism, token, unwrapping_key,
                          new_handle, attestation, attestation_len, 1);
}

// Adds the attestation buffer and lets the caller choose extractable, which the other positional
// forms do not name as an argument of their own. attestation_len is in-out in the same way as the
// attribute buffer length.
extern "C" StatusCode Zym2ImportKey4(
    uint32_t session, uint32_t key_type, uint32_t mode, const uint8_t *in, uint32_t in_len,
    int32_t crt_len, int32_t public_exponent, uint32_t modulus_bits, uint32_t curve,
    uint32_t *sessions, uint8_t session_count, const uint16_t *users, uint8_t user_count,
    const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len, const uint8_t *iv,
    uint32_t mechanism, uint8_t token, uint64_t unwrapping_key, uint64_t *new_handle,
    uint8_t *attestation, uint32_t *attestation_len, uint8_t extractable) {
    ImportArgs x;
    x.attestation = attestation;
    x.attestation_len = attestation_len;
    x.extractable = extractable;
    return import_key(session, key_type, mode, in, in_len, crt_len, public_exponent, modulus_bits,
                      curve, sessions, session_count, users, user_count, id, id_len, label,
                      label_len, iv, mechanism, token, unwrapping_key, new_handle, x);
}

// The two unnamed integers are accepted to keep the signature and have no effect. modulus_bits
// stays 0 for this import, so the template describes the RSA key by crt_len and public_exponent.
extern "C" StatusCode Zym2ImportRSAPrivateKey(uint32_t session, uint32_t, uint32_t,
                                              uint64_t unwrapping_key, const uint8_t *in,
                                              uint32_t in_len, const char *label,
                                              uint32_t label_len, int32_t crt_len,
                                              int32_t public_exponent, uint64_t *new_handle) {
    ImportArgs x = fixed_import(session, unwrapping_key, KEY_TYPE_RSA, in, in_len, label, label_len,
                                new_handle);
    x.crt_len = crt_len;
    x.public_exponent = public_exponent;
    return unwrap_common(x);
}

// modulus_bits is the one size this import passes on; crt_len, public_exponent and curve stay 0.
extern "C" StatusCode Zym2ImportDSAPrivateKey(uint32_t session, uint32_t, uint32_t,
                                              uint64_t unwrapping_key, const uint8_t *in,
                                              uint32_t in_len, const char *label,
                                              uint32_t label_len, uint32_t modulus_bits,
                                              uint64_t *new_handle) {
    ImportArgs x = fixed_import(session, unwrapping_key, KEY_TYPE_DSA, in, in_len, label, label_len,
                                new_handle);
    x.modulus_bits = modulus_bits;
    return unwrap_common(x);
}

// The curve id is all that is added to the fixed arguments; the modulus and exponent fields stay
// 0.
extern "C" StatusCode Zym2ImportECDSAPrivateKey(uint32_t session, uint32_t, uint32_t,
                                                uint64_t unwrapping_key, const uint8_t *in,
                                                uint32_t in_len, const char *label,
                                                uint32_t label_len, uint32_t curve,
                                                uint64_t *new_handle) {
    ImportArgs x = fixed_import(session, unwrapping_key, KEY_TYPE_EC, in, in_len, label, label_len,
                                new_handle);
    x.curve = curve;
    return unwrap_common(x);
}

// The key type comes from the caller and is not checked at this level. ZymUnwrapCommon refuses a
// type that makes no class, single DES among them.
extern "C" StatusCode Zym2ImportSymmetricKey(uint32_t session, uint32_t, uint32_t,
                                             uint64_t unwrapping_key, uint32_t key_type,
                                             const uint8_t *in, uint32_t in_len, const char *label,
                                             uint32_t label_len, uint64_t *new_handle) {
    ImportArgs x =
        fixed_import(session, unwrapping_key, key_type, in, in_len, label, label_len, new_handle);
    return unwrap_common(x);
}

// Builds an unwrap template and hands it to the caller without sending any request. The bytes go
// to out, the size to len and the attribute count to count. out must have room for the whole
// template, as all of it is copied in one go.
extern "C" StatusCode Zym2CreateUnwrapTemplate(
    uint32_t key_class, uint32_t key_type, uint8_t token, const uint16_t *users, uint8_t user_count,
    uint32_t manage_m_value, uint8_t use_m_value, const uint8_t *id, uint32_t id_len,
    const char *label, uint32_t label_len, uint32_t key_size, uint32_t modulus_bits,
    int32_t public_exponent, uint32_t curve, uint8_t extractable, uint8_t *out, uint32_t *len,
    uint32_t *count) {
    if (!out || !len || !count) return ZYM2_HSM_INVALID_PARAMS;
    // Five values of half the modulus length each, which matches the five CRT parts of an RSA
    // private key. For 2048 bits: 2048 / 8 = 256 bytes, times 5 is 1280, halved is 640. With
    // modulus_bits at 0, as for a symmetric key, the result is 0.
    int32_t crt_len = static_cast<int32_t>(modulus_bits / 8 * 5 / 2);
    uint8_t *tmpl =
        SetTemplate4(0, TEMPLATE_OP_UNWRAP, key_class, key_type, token, nullptr, 0, users,
                     user_count, manage_m_value, use_m_value, id, id_len, label, label_len, nullptr,
                     0, key_size, modulus_bits, nullptr, crt_len, public_exponent, curve, 0,
                     nullptr, 0, nullptr, extractable, nullptr, len, count);
    // A null template is the one sign of failure here, and nothing has been written to out at that
    // point.
    if (!tmpl) return ZYM2_HSM_INVALID_PARAMS;
    // *len was set by the call above, so the copy covers exactly the template; the heap original
    // is then released, leaving the caller with only its own buffer.
    std::memcpy(out, tmpl, *len);
    std::free(tmpl);
    return ZYM2_SUCCESS;
}

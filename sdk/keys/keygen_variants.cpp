// The positional and template forms of key creation: each fills a zeroed
// KeyGenArgs (or checks the caller's template) and runs the record form or
// the Common builder; outputs go back to the caller's pointers. Stateless;
// any thread.
#include <cstdio>
#include <cstring>

#include "key_requests.h"
#include "template_codec.h"
#include "zym2_helpers.h"

using namespace zym2;
using namespace zym2::keys;

namespace {

// The sharing and identity arguments the positional forms have in common.
struct Common {
    // Common keeps the caller's pointers and copies none of the arrays behind them. The sessions,
    // users, id and label must therefore stay valid until the entry point returns.
    uint32_t *sessions;
    uint8_t session_count;
    const uint16_t *users;
    uint8_t user_count;
    // manage_m is 32 bits wide and use_m 8 bits. Forms that take a single m_value feed both fields
    // from it and narrow the second with a cast, so an m_value of 2 gives 2 in each.
    uint32_t manage_m;
    uint8_t use_m;
    const uint8_t *id;
    uint32_t id_len;
    const char *label;
    uint32_t label_len;
    uint8_t token;
    uint8_t extractable;
};

// Outputs of a positional call: copied back from the record.
struct Outputs {
    // Every helper that takes an Outputs refuses a null handle with ZYM2_ERR_INVALID_INPUT before
    // it builds a record.
    uint64_t *handle;
    // The buffer and its length count as one option. If either pointer is null, take_outputs
    // treats both as absent and reports no error.
    uint8_t *attr_buf;
    // Read and written: on entry it holds the room in attr_buf, and give_outputs replaces it with
    // the length the record holds after the call.
    uint32_t *attr_buf_len;
    // Goes into the record as the caller's own pointer, so give_outputs has nothing to copy back
    // for it.
    uint8_t *attestation;
    // Read and written: the value found here on entry is put into the record, so a caller that
    // passes a pointer must set it first. Null sends 0.
    uint32_t *request_id;
};

// Starts a set from nothing, so it must run before any field particular to the key is assigned.
// The callers then add modulus, curve or value length, and after that apply the class defaults. It
// stores pointers only, and the set depends on the caller's memory for as long as the record is in
// use.
void fill_set(KeyAttrSet &s, uint32_t key_class, uint32_t key_type, const Common &c) {
    // Clears the fields that this function doesn't assign, such as prime, base and value_len. A
    // secret key thus carries null and 0 for the public-key parameters, and the other way round.
    std::memset(&s, 0, sizeof s);
    s.key_class = key_class;
    s.key_type = key_type;
    s.session_handles = c.sessions;
    s.session_count = c.session_count;
    s.user_ids = c.users;
    s.user_count = c.user_count;
    s.manage_m_value = c.manage_m;
    s.use_key_m_value = c.use_m;
    s.id = c.id;
    s.id_len = c.id_len;
    s.label = c.label;
    s.label_len = c.label_len;
    s.token = c.token;
    s.extractable = c.extractable;
    // These three hold 0xFF and not the 0 left by the memset, so they have to be assigned after
    // it. No caller here changes them directly; what happens to them later is up to the default
    // and extras helpers.
    s.splittable = 0xFF;
    s.is_split = 0xFF;
    s.ext_attr1 = 0xFF;
}

// Has to be the first step on a new KeyGenArgs, because it zeroes the whole record. A session,
// mechanism or attribute set stored earlier would be lost, and a stack record that skipped it
// would hold indeterminate values.
void take_outputs(KeyGenArgs &a, const Outputs &o) {
    std::memset(&a, 0, sizeof a);
    // Both pointers are needed before the buffer is used. With attr_buf set and attr_buf_len null,
    // the record gets a null buffer and length 0, and the call goes on without attribute output.
    a.attr_buf = o.attr_buf && o.attr_buf_len ? o.attr_buf : nullptr;
    // The dereference is covered by the line above: a non-null a.attr_buf means that attr_buf_len
    // was non-null too.
    a.attr_buf_len = a.attr_buf ? *o.attr_buf_len : 0;
    a.attestation = o.attestation;
    // The record holds the id as signed and the caller as unsigned. The casts here and in
    // give_outputs undo each other: 0xFFFFFFFF goes in as -1 and comes back as 0xFFFFFFFF.
    a.request_id = o.request_id ? static_cast<int32_t>(*o.request_id) : 0;
}

// Counterpart of take_outputs, run after the builder whatever the status. The handle depends on
// the status, while the attribute length and the request id are copied back on failure as well, so
// a caller can still read them then.
void give_outputs(const KeyGenArgs &a, const Outputs &o, StatusCode rc) {
    // If created(rc) is false, the caller's handle keeps its earlier value. Callers should go by
    // the status and not by a changed handle.
    if (created(rc) && o.handle) *o.handle = a.new_handle;
    // One test stands for both of the caller's pointers, since take_outputs leaves a.attr_buf null
    // unless both were given. Testing o.attr_buf alone would allow a write through a null
    // attr_buf_len.
    if (a.attr_buf) *o.attr_buf_len = a.attr_buf_len;
    if (o.request_id) *o.request_id = static_cast<uint32_t>(a.request_id);
}

// Shared body of the positional secret-key forms. It works in a fixed order: outputs, common
// attributes, key length, class defaults, caller extras, then the builder. Each step writes over
// or adds to what the earlier ones left, so the order decides which value wins.
StatusCode generate_secret(uint32_t session, uint32_t key_type, uint32_t key_size, const Common &c,
                           const TemplateExtras *extras, const Outputs &o) {
    // The M values are checked together, because whether use_m is acceptable is judged against
    // manage_m. A nonzero answer means refusal, and nothing has been written to the caller's
    // outputs at that point.
    if (!o.handle || validate_usekey_mvalue(c.use_m, c.manage_m) != 0)
        return ZYM2_ERR_INVALID_INPUT;
    KeyGenArgs a;
    take_outputs(a, o);
    a.session = session;
    fill_set(a.attrs, KEY_CLASS_SECRET, key_type, c);
    // The size is passed on as given; no range check is made on this path, unlike in
    // Zym2GenerateSymmetricKeyPkcs.
    a.attrs.value_len = key_size;
    default_attributes_for_backward_compatibility(&a.attrs, KEY_CLASS_SECRET);
    // Comes after the defaults so that the extras act on a set already completed and are not
    // changed by the default step. Zym2GenerateSymmetricKey3 and the forms built on it pass null
    // here.
    apply_extras(a.attrs, extras);
    StatusCode rc = ZymGenerateKeyCommon(&a);
    give_outputs(a, o, rc);
    return rc;
}

// The key pair's own arguments.
struct PairSpec {
    // Sizes are in bits here, as the record wants them, so generate_pair stores them without the
    // multiplication that create_public does.
    uint32_t key_type, modulus_bits;
    int32_t exponent;
    uint32_t curve, prime_bits;
    const uint8_t *prime;
    uint32_t base_len;
    const uint8_t *base;
    // The private half has its own label and id. Those of the public half travel in Common, which
    // otherwise serves both halves.
    const char *priv_label;
    uint32_t priv_label_len;
    const uint8_t *priv_id;
    uint32_t priv_id_len;
    // Outputs has room for one handle, which is the public key's; the private key's destination is
    // carried here.
    uint64_t *priv_out;
};

// Shared body of the positional key-pair forms. One record holds both attribute sets: the public
// one is filled first, the private one is filled and takes values from it, and then its own label,
// id and curve are put on top. Defaults for each class follow, and a single builder call makes
// both keys.
StatusCode generate_pair(uint32_t session, const PairSpec &p, const Common &c, const Outputs &o) {
    // Both handle pointers are required, since a pair of which the caller could learn only one
    // handle is not allowed to start.
    if (!o.handle || !p.priv_out || validate_usekey_mvalue(c.use_m, c.manage_m) != 0)
        return ZYM2_ERR_INVALID_INPUT;
    KeyGenArgs a;
    take_outputs(a, o);
    a.session = session;
    // These are references into the record, not copies. What is written through them is what
    // copy_public_attr_to_priv_attr and the builder see through &a.
    KeyAttrSet &pub = a.attrs, &priv = a.private_attrs;
    // Gives the public set the label and id from Common, which are the public ones. The key
    // parameters come after it because fill_set zeroes the set.
    fill_set(pub, KEY_CLASS_PUBLIC, p.key_type, c);
    pub.modulus_bits = p.modulus_bits;
    pub.public_exponent = p.exponent;
    pub.curve_id = p.curve;
    pub.prime_bits = p.prime_bits;
    pub.prime = p.prime;
    pub.base_len = p.base_len;
    pub.base = p.base;
    pub.basic_only = 1;
    // Gives the private set the same sharing, token and extractable values. It also puts the
    // public label and id there for the moment; the assignments further down replace them.
    fill_set(priv, KEY_CLASS_PRIVATE, p.key_type, c);
    // Needs a finished public set to copy from, and has to follow the private fill_set, whose
    // memset would wipe the copied values. The private curve, label and id are assigned afterwards
    // so that they hold whatever the copy did.
    copy_public_attr_to_priv_attr(&a);
    priv.curve_id = p.curve;
    // Replaces the public label and id that came from Common. The assignment is unconditional: a
    // null private id with length 0, as Zym2GenerateKeyPair3 sends, leaves the private key without
    // an id and does not fall back to the public one.
    priv.label = p.priv_label;
    priv.label_len = p.priv_label_len;
    priv.id = p.priv_id;
    priv.id_len = p.priv_id_len;
    priv.basic_only = 1;
    // The defaults are applied last, one call per class, when each set holds its final caller
    // values. Moving them above the copy would let public-class defaults reach the private set.
    default_attributes_for_backward_compatibility(&pub, KEY_CLASS_PUBLIC);
    default_attributes_for_backward_compatibility(&priv, KEY_CLASS_PRIVATE);
    StatusCode rc = ZymGenerateKeyPairCommon(&a);
    give_outputs(a, o, rc);
    // Follows the same rule as the public handle in give_outputs, so the caller gets both handles
    // or neither.
    if (created(rc)) *p.priv_out = a.private_handle;
    return rc;
}

// The PBE key's own arguments.
struct PbeSpec {
    // Salt and password are borrowed pointers with byte counts, passed to the record uncopied.
    const uint8_t *salt;
    uint32_t salt_len;
    const uint8_t *password;
    uint32_t password_len;
    uint32_t iterations;
    // Becomes the record's mechanism; the key type does not depend on it.
    uint32_t mode;
};

// Shared body of the password-based forms. Unlike generate_secret it leaves the M values to its
// callers, and Zym2GeneratePBEKey3 checks them before it gets here. It also writes its outputs
// itself instead of using give_outputs.
StatusCode generate_pbe(uint32_t session, const PbeSpec &p, const Common &c, const Outputs &o) {
    if (!o.handle) return ZYM2_ERR_INVALID_INPUT;
    KeyGenArgs a;
    take_outputs(a, o);
    a.session = session;
    a.mechanism = p.mode;
    // The length is stated only when there is a buffer; otherwise it stays at the 0 set by
    // take_outputs. The caller supplies no size for this buffer, so the constant is what the
    // record declares for it.
    if (o.attestation) a.attestation_len = kKeygenAttestationLen;
    a.pbe.salt = p.salt;
    a.pbe.salt_len = p.salt_len;
    a.pbe.password = p.password;
    a.pbe.password_len = p.password_len;
    a.pbe.iterations = p.iterations;
    // The key type is fixed to DES3 whatever mode was passed, so no form takes a key type or size
    // for these keys.
    fill_set(a.attrs, KEY_CLASS_SECRET, KEY_TYPE_DES3, c);
    default_attributes_for_backward_compatibility(&a.attrs, KEY_CLASS_SECRET);
    StatusCode rc = ZymGeneratePBEKeyCommon(&a);
    // The handle is the HSM's answer whatever it was.
    *o.handle = a.new_handle;
    // give_outputs is not used because it would hold back the handle when created(rc) is false.
    // Its attribute-length step is not missed, as the callers of this function all pass a null
    // attribute buffer.
    if (o.request_id) *o.request_id = static_cast<uint32_t>(a.request_id);
    return rc;
}

// The public key's own arguments (lengths in bytes).
struct PublicSpec {
    // The modulus and prime lengths become bit counts in create_public. A caller used to PairSpec,
    // which takes bits, must not pass bits here.
    uint32_t key_type, modulus_len;
    int32_t exponent;
    uint32_t curve, prime_len;
    const uint8_t *prime;
    uint32_t base_len;
    const uint8_t *base;
    // The key material itself, stored as the object value. For RSA imports it is the modulus, with
    // value_len equal to modulus_len.
    const uint8_t *value;
    uint32_t value_len;
};

// Shared body of the positional public-key forms. It brings in existing key material, so it runs
// ZymCreateObject and not a generate builder, with the value placed in the record's create part
// next to the attribute set.
StatusCode create_public(uint32_t session, const PublicSpec &p, const Common &c, const Outputs &o) {
    if (!o.handle) return ZYM2_ERR_INVALID_INPUT;
    KeyGenArgs a;
    take_outputs(a, o);
    a.session = session;
    fill_set(a.attrs, KEY_CLASS_PUBLIC, p.key_type, c);
    KeyAttrSet &s = a.attrs;
    // Bytes to bits: a 256-byte modulus gives 2048. A length of 0, as for a key without a modulus,
    // stays 0.
    s.modulus_bits = p.modulus_len * 8;
    s.public_exponent = p.exponent;
    s.curve_id = p.curve;
    // The same conversion for the prime: 128 bytes give 1024 bits. base_len below is stored as
    // passed, without conversion.
    s.prime_bits = p.prime_len * 8;
    s.prime = p.prime;
    s.base_len = p.base_len;
    s.base = p.base;
    s.basic_only = 1;
    // The positional path passes no class here (the secret-key defaults).
    default_attributes_for_backward_compatibility(&s, ZYM2_ANY);
    // The value goes beside the attributes and not into them. Its length stays in bytes, although
    // the modulus and prime sizes above were turned into bits.
    a.create.object_value = p.value;
    a.create.object_value_len = p.value_len;
    StatusCode rc = ZymCreateObject(&a);
    give_outputs(a, o, rc);
    return rc;
}

// Finds the class entry of a template and decodes its number. An entry has its value length as a
// big-endian 32-bit word at offset 4 and the value from offset 8: length bytes 00 00 00 04 mean
// that the number is read from the four bytes at offset 8.
StatusCode class_of(const uint8_t *tmpl, uint32_t len, uint32_t *out) {
    const uint8_t *e = get_attribute_template(tmpl, OBJ_ATTR_CLASS, len);
    // On a missing class entry *out is not touched, so the caller must look at the status before
    // using it.
    if (!e) return ZYM2_ERR_INVALID_INPUT;
    *out = attr::value_number(e + 8, get_be32(e + 4));
    return ZYM2_SUCCESS;
}

// Checks a template pair from the cheap tests to the full ones: presence, the class of each half,
// validation of each template, and finally the mechanism from the public key type. The first
// failure ends it with ZYM2_ERR_INVALID_INPUT, which is the same for each cause, so the printed
// text is what tells many of them apart. On success counts and *mechanism are ready for the
// builder.
StatusCode check_pair_templates(const uint8_t *pub, uint32_t pub_len, const uint8_t *priv,
                                uint32_t priv_len, bool say_invalid, uint32_t counts[2],
                                uint32_t *mechanism) {
    if (!pub || !priv) return ZYM2_ERR_INVALID_INPUT;
    // Used for both halves in turn; the private lookup overwrites the public class once that has
    // been tested.
    uint32_t cls = 0;
    if (class_of(pub, pub_len, &cls) != ZYM2_SUCCESS) {
        std::printf(
            "\n\tError: Key class attribute (OBJ_ATTR_CLASS) is not passed in Public Key "
            "Template");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // Catches templates passed in the wrong order: a private template in the public position is
    // stopped here before validation.
    if (cls != KEY_CLASS_PUBLIC) {
        std::printf(
            "\n\tError: Invalid OBJ_ATTR_CLASS attribute %d passed in Public Key Template\n",
            static_cast<int32_t>(cls));
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (class_of(priv, priv_len, &cls) != ZYM2_SUCCESS) {
        std::printf(
            "\n\tError: Key class attribute (OBJ_ATTR_CLASS) is not passed in Private Key "
            "Template");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (cls != KEY_CLASS_PRIVATE) {
        std::printf(
            "\n\tError: Invalid OBJ_ATTR_CLASS attribute %d passed in Private Key Template\n",
            static_cast<int32_t>(cls));
        return ZYM2_ERR_INVALID_INPUT;
    }
    // Besides judging the template, the validator reports its number of entries, which the builder
    // needs. The public count goes to index 0 and the private one to index 1, the order
    // pair_from_templates relies on.
    if (validateTemplateFromUser2(pub_len, pub, &counts[0], TEMPLATE_OP_GENERATE) != 0)
        return ZYM2_ERR_INVALID_INPUT;
    if (validateTemplateFromUser2(priv_len, priv, &counts[1], TEMPLATE_OP_GENERATE) != 0) {
        // This is the one message that say_invalid controls. Zym2GenerateKeyPairTemplate turns it
        // on and Zym2GenerateKeyPairTemplate2 turns it off; the other messages are printed for
        // both.
        if (say_invalid) std::printf("\n\tError: validateTemplateFromUser2 returned failure \r");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // The key type is taken from the public template alone. No comparison with a type in the
    // private template is made at this point.
    const uint8_t *type = get_attribute_template(pub, OBJ_ATTR_KEY_TYPE, pub_len);
    if (!type) {
        std::printf(
            "\n\tError: Key type attribute (OBJ_ATTR_KEY_TYPE) is not passed in Public key "
            "Template");
        return ZYM2_ERR_INVALID_INPUT;
    }
    *mechanism = pair_mechanism(attr::value_number(type + 8, get_be32(type + 4)));
    // A mechanism of 0 means that the key type has no pair mechanism. It is reported as invalid
    // input, so a success status guarantees a nonzero mechanism.
    return *mechanism ? ZYM2_SUCCESS : ZYM2_ERR_INVALID_INPUT;
}

// Common body of the two template pair forms, which differ in the request id and in one message.
// Nothing is sent to the builder unless both templates passed the checks. These forms offer no
// attribute buffer, hence the two nulls after priv_out.
StatusCode pair_from_templates(uint32_t session, const uint8_t *pub, uint32_t pub_len,
                               const uint8_t *priv, uint32_t priv_len, uint64_t *pub_out,
                               uint64_t *priv_out, uint8_t *attestation, uint32_t *request_id,
                               bool say_invalid) {
    uint32_t counts[2] = {}, mechanism = 0;
    StatusCode rc =
        check_pair_templates(pub, pub_len, priv, priv_len, say_invalid, counts, &mechanism);
    if (rc != ZYM2_SUCCESS) return rc;
    // The entry counts are those found by validation, not numbers given by the caller as in
    // Zym2GenerateKeyPairPkcs.
    return Zym2GenerateKeyPairWithTemplateCommon(
        session, mechanism, pub, pub_len, counts[0], priv, priv_len, counts[1], pub_out, priv_out,
        nullptr, nullptr, attestation, request_id, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0);
}

// Fixes the limit argument for the PKCS form, the one secret-key entry point here that checks the
// size before calling a builder.
bool pkcs_secret_size_ok(uint32_t key_type, uint32_t size) {
    return secret_size_within(key_type, size, 4096);
}

}  // namespace

// ---- secret keys

extern "C" StatusCode Zym2GenerateSymmetricKey5(
    uint32_t session, uint32_t key_type, uint32_t key_size, uint32_t *sessions,
    uint8_t session_count, const uint16_t *users, uint8_t user_count, uint32_t manage_m_value,
    uint8_t use_m_value, const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len,
    uint8_t token, uint8_t extractable, const TemplateExtras *extras, uint64_t *handle_out,
    uint8_t *attr_buf, uint32_t *attr_buf_len, uint8_t *attestation, uint32_t *request_id) {
    // The widest positional form, where the shorter ones end up: each fills in what its own
    // signature lacks and calls the next. The braces initialize Common by position, so this list
    // must keep the order of the struct's fields. Several neighbours have the same type, and the
    // compiler would accept them swapped.
    Common c{sessions, session_count, users, user_count, manage_m_value, use_m_value,
             id,       id_len,        label, label_len,  token,          extractable};
    return generate_secret(session, key_type, key_size, c, extras,
                           {handle_out, attr_buf, attr_buf_len, attestation, request_id});
}

// Takes one M value for both managing and using the key. The second is the value cast to 8 bits,
// and the pair then goes through the check in generate_secret.
extern "C" StatusCode Zym2GenerateSymmetricKey4(
    uint32_t session, uint32_t key_type, uint32_t key_size, uint32_t *sessions,
    uint8_t session_count, const uint16_t *users, uint8_t user_count, uint32_t m_value,
    const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len, uint8_t token,
    uint8_t extractable, const TemplateExtras *extras, uint64_t *handle_out, uint8_t *attr_buf,
    uint32_t *attr_buf_len, uint8_t *attestation, uint32_t *request_id) {
    return Zym2GenerateSymmetricKey5(session, key_type, key_size, sessions, session_count, users,
                                     user_count, m_value, static_cast<uint8_t>(m_value), id, id_len,
                                     label, label_len, token, extractable, extras, handle_out,
                                     attr_buf, attr_buf_len, attestation, request_id);
}

// Adds no extras: the null in the call takes the place of the TemplateExtras pointer.
extern "C" StatusCode Zym2GenerateSymmetricKey3(
    uint32_t session, uint32_t key_type, uint32_t key_size, uint32_t *sessions,
    uint8_t session_count, const uint16_t *users, uint8_t user_count, uint32_t m_value,
    const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len, uint8_t token,
    uint8_t extractable, uint64_t *handle_out, uint8_t *attr_buf, uint32_t *attr_buf_len,
    uint8_t *attestation, uint32_t *request_id) {
    return Zym2GenerateSymmetricKey4(session, key_type, key_size, sessions, session_count, users,
                                     user_count, m_value, id, id_len, label, label_len, token,
                                     extractable, nullptr, handle_out, attr_buf, attr_buf_len,
                                     attestation, request_id);
}

// For callers that don't choose extractability: the key is requested as extractable (1), with no
// attestation and no request id. take_outputs turns the missing request id into 0.
extern "C" StatusCode Zym2GenerateSymmetricKey2(
    uint32_t session, uint32_t key_type, uint32_t key_size, uint32_t *sessions,
    uint8_t session_count, const uint16_t *users, uint8_t user_count, uint32_t m_value,
    const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len, uint8_t token,
    uint64_t *handle_out, uint8_t *attr_buf, uint32_t *attr_buf_len) {
    return Zym2GenerateSymmetricKey3(session, key_type, key_size, sessions, session_count, users,
                                     user_count, m_value, id, id_len, label, label_len, token, 1,
                                     handle_out, attr_buf, attr_buf_len, nullptr, nullptr);
}

// The shortest form, with the handle as its sole output. Its null attribute buffer and length make
// take_outputs leave attribute output off.
extern "C" StatusCode Zym2GenerateSymmetricKey(uint32_t session, uint32_t key_type,
                                               uint32_t key_size, uint32_t *sessions,
                                               uint8_t session_count, const uint16_t *users,
                                               uint8_t user_count, uint32_t m_value,
                                               const uint8_t *id, uint32_t id_len,
                                               const char *label, uint32_t label_len, uint8_t token,
                                               uint64_t *handle_out) {
    return Zym2GenerateSymmetricKey2(session, key_type, key_size, sessions, session_count, users,
                                     user_count, m_value, id, id_len, label, label_len, token,
                                     handle_out, nullptr, nullptr);
}

// Here the template describes the key and the caller supplies its entry count. key_type picks the
// mechanism and, with key_size, serves the size check; key_size itself is not passed to the
// builder, so the length that counts is the template's.
extern "C" StatusCode Zym2GenerateSymmetricKeyPkcs(uint32_t session, uint32_t key_type,
                                                   uint32_t key_size, const uint8_t *tmpl,
                                                   uint32_t tmpl_len, uint32_t count,
                                                   uint64_t *handle_out, uint8_t *attr_buf,
                                                   uint32_t *attr_buf_len, uint8_t *attestation,
                                                   uint32_t *request_id) {
    if (!pkcs_secret_size_ok(key_type, key_size)) return ZYM2_ERR_INVALID_INPUT;
    return Zym2GenerateKeyWithTemplateCommon(
        session, secret_mechanism(key_type), tmpl, tmpl_len, count, handle_out, attr_buf,
        attr_buf_len, attestation, request_id, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0);
}

// Needs no key type argument, because the type is read from the template and turned into a
// mechanism. The entry count is worked out from the template bytes, so the caller passes just the
// pointer and the byte length.
extern "C" StatusCode Zym2GenerateSymmetricKeyTemplate2(uint32_t session, const uint8_t *tmpl,
                                                        uint32_t tmpl_len, uint64_t *handle_out,
                                                        uint8_t *attestation,
                                                        uint32_t *request_id) {
    if (!tmpl) return ZYM2_ERR_INVALID_INPUT;
    // A null result means that the template has no key type. It must be tested before the decoding
    // below, which reads the entry at offsets 4 and 8.
    const uint8_t *type = get_attribute_template(tmpl, OBJ_ATTR_KEY_TYPE, tmpl_len);
    if (!type) {
        std::printf("\n\tError: Key type attribute (OBJ_ATTR_KEY_TYPE) is not passed in Template");
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint32_t mechanism = secret_mechanism(attr::value_number(type + 8, get_be32(type + 4)));
    // 0 stands for a key type without a secret-key mechanism, for instance one that belongs to key
    // pairs, and is refused before the builder runs.
    if (!mechanism) return ZYM2_ERR_INVALID_INPUT;
    return Zym2GenerateKeyWithTemplateCommon(
        session, mechanism, tmpl, tmpl_len, template_entries(tmpl, tmpl_len), handle_out, nullptr,
        nullptr, attestation, request_id, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0);
}

extern "C" StatusCode Zym2GenerateSymmetricKeyTemplate(uint32_t session, const uint8_t *tmpl,
                                                       uint32_t tmpl_len, uint64_t *handle_out,
                                                       uint8_t *attestation) {
    return Zym2GenerateSymmetricKeyTemplate2(session, tmpl, tmpl_len, handle_out, attestation,
                                             nullptr);
}

// ---- key pairs

extern "C" StatusCode Zym2GenerateKeyPair6(
    uint32_t session, uint32_t key_type, uint32_t modulus_bits, int32_t public_exponent,
    uint32_t curve_id, uint32_t prime_bits, const uint8_t *prime, uint32_t base_len,
    const uint8_t *base, uint32_t *sessions, uint8_t session_count, const uint16_t *users,
    uint8_t user_count, uint32_t manage_m_value, uint8_t use_m_value, const char *pub_label,
    uint32_t pub_label_len, const char *priv_label, uint32_t priv_label_len, uint8_t token,
    uint8_t extractable, const uint8_t *pub_id, uint32_t pub_id_len, const uint8_t *priv_id,
    uint32_t priv_id_len, uint64_t *pub_out, uint64_t *priv_out, uint8_t *attr_buf,
    uint32_t *attr_buf_len, uint8_t *attestation, uint32_t *request_id) {
    // The arguments are split by half: the private label, id and handle go to PairSpec, while the
    // public label and id go to Common and the public handle to Outputs. Both lists are
    // positional, so a swap of the two labels would compile and name the keys the wrong way round.
    PairSpec p{key_type, modulus_bits, public_exponent, curve_id, prime_bits,  prime,   base_len,
               base,     priv_label,   priv_label_len,  priv_id,  priv_id_len, priv_out};
    Common c{sessions, session_count, users,     user_count,    manage_m_value, use_m_value,
             pub_id,   pub_id_len,    pub_label, pub_label_len, token,          extractable};
    return generate_pair(session, p, c, {pub_out, attr_buf, attr_buf_len, attestation, request_id});
}

// Drops the prime, the base and the session list, sending null with 0 for each, and uses one M
// value for both roles. A caller that must supply domain parameters has to use
// Zym2GenerateKeyPair6.
extern "C" StatusCode Zym2GenerateKeyPair5(
    uint32_t session, uint32_t key_type, uint32_t modulus_bits, int32_t public_exponent,
    uint32_t curve_id, const uint16_t *users, uint8_t user_count, uint32_t m_value,
    const char *pub_label, uint32_t pub_label_len, const char *priv_label, uint32_t priv_label_len,
    uint8_t token, uint8_t extractable, const uint8_t *pub_id, uint32_t pub_id_len,
    const uint8_t *priv_id, uint32_t priv_id_len, uint64_t *pub_out, uint64_t *priv_out,
    uint8_t *attr_buf, uint32_t *attr_buf_len, uint8_t *attestation, uint32_t *request_id) {
    return Zym2GenerateKeyPair6(
        session, key_type, modulus_bits, public_exponent, curve_id, 0, nullptr, 0, nullptr, nullptr,
        0, users, user_count, m_value, static_cast<uint8_t>(m_value), pub_label, pub_label_len,
        priv_label, priv_label_len, token, extractable, pub_id, pub_id_len, priv_id, priv_id_len,
        pub_out, priv_out, attr_buf, attr_buf_len, attestation, request_id);
}

// Same as the fifth form without attribute output; the two nulls before attestation are the buffer
// and its length.
extern "C" StatusCode Zym2GenerateKeyPair4(
    uint32_t session, uint32_t key_type, uint32_t modulus_bits, int32_t public_exponent,
    uint32_t curve_id, const uint16_t *users, uint8_t user_count, uint32_t m_value,
    const char *pub_label, uint32_t pub_label_len, const char *priv_label, uint32_t priv_label_len,
    uint8_t token, uint8_t extractable, const uint8_t *pub_id, uint32_t pub_id_len,
    const uint8_t *priv_id, uint32_t priv_id_len, uint64_t *pub_out, uint64_t *priv_out,
    uint8_t *attestation, uint32_t *request_id) {
    return Zym2GenerateKeyPair5(session, key_type, modulus_bits, public_exponent, curve_id, users,
                                user_count, m_value, pub_label, pub_label_len, priv_label,
                                priv_label_len, token, extractable, pub_id, pub_id_len, priv_id,
                                priv_id_len, pub_out, priv_out, nullptr, nullptr, attestation,
                                request_id);
}

// Sends no id for either half, so both attribute sets end up with a null id and length 0.
extern "C" StatusCode Zym2GenerateKeyPair3(uint32_t session, uint32_t key_type,
                                           uint32_t modulus_bits, int32_t public_exponent,
                                           uint32_t curve_id, const uint16_t *users,
                                           uint8_t user_count, uint32_t m_value,
                                           const char *pub_label, uint32_t pub_label_len,
                                           const char *priv_label, uint32_t priv_label_len,
                                           uint8_t token, uint8_t extractable, uint64_t *pub_out,
                                           uint64_t *priv_out, uint8_t *attestation) {
    return Zym2GenerateKeyPair4(session, key_type, modulus_bits, public_exponent, curve_id, users,
                                user_count, m_value, pub_label, pub_label_len, priv_label,
                                priv_label_len, token, extractable, nullptr, 0, nullptr, 0, pub_out,
                                priv_out, attestation, nullptr);
}

// Requests both keys with extractable set to 1 and without attestation. The RSA, DSA and ECC
// shortcuts below come through here and share these choices.
extern "C" StatusCode Zym2GenerateKeyPair2(uint32_t session, uint32_t key_type,
                                           uint32_t modulus_bits, int32_t public_exponent,
                                           uint32_t curve_id, const uint16_t *users,
                                           uint8_t user_count, uint32_t m_value,
                                           const char *pub_label, uint32_t pub_label_len,
                                           const char *priv_label, uint32_t priv_label_len,
                                           uint8_t token, uint64_t *pub_out, uint64_t *priv_out) {
    return Zym2GenerateKeyPair3(session, key_type, modulus_bits, public_exponent, curve_id, users,
                                user_count, m_value, pub_label, pub_label_len, priv_label,
                                priv_label_len, token, 1, pub_out, priv_out, nullptr);
}

// Shares the keys with no users and passes an M value of 1, which the fifth form uses for both
// managing and using.
extern "C" StatusCode Zym2GenerateKeyPair(uint32_t session, uint32_t key_type,
                                          uint32_t modulus_bits, int32_t public_exponent,
                                          uint32_t curve_id, const char *pub_label,
                                          uint32_t pub_label_len, const char *priv_label,
                                          uint32_t priv_label_len, uint8_t token, uint64_t *pub_out,
                                          uint64_t *priv_out) {
    return Zym2GenerateKeyPair2(session, key_type, modulus_bits, public_exponent, curve_id, nullptr,
                                0, 1, pub_label, pub_label_len, priv_label, priv_label_len, token,
                                pub_out, priv_out);
}

// RSA has no curve, so curve_id is 0. The size and exponent are passed on without the checks that
// Zym2GenerateKeyPairPkcs makes.
extern "C" StatusCode Zym2RSAGenKeyPair(uint32_t session, uint32_t modulus_bits,
                                        int32_t public_exponent, const char *pub_label,
                                        uint32_t pub_label_len, const char *priv_label,
                                        uint32_t priv_label_len, uint8_t token, uint64_t *pub_out,
                                        uint64_t *priv_out) {
    return Zym2GenerateKeyPair2(session, KEY_TYPE_RSA, modulus_bits, public_exponent, 0, nullptr, 0,
                                1, pub_label, pub_label_len, priv_label, priv_label_len, token,
                                pub_out, priv_out);
}

// The exponent and curve are 0 because DSA uses neither. The M value is 0 here, while the RSA and
// ECC shortcuts pass 1; keep this in mind before merging the three.
extern "C" StatusCode Zym2DSAGenKeyPair(uint32_t session, uint32_t modulus_bits,
                                        const char *pub_label, uint32_t pub_label_len,
                                        const char *priv_label, uint32_t priv_label_len,
                                        uint8_t token, uint64_t *pub_out, uint64_t *priv_out) {
    return Zym2GenerateKeyPair2(session, KEY_TYPE_DSA, modulus_bits, 0, 0, nullptr, 0, 0, pub_label,
                                pub_label_len, priv_label, priv_label_len, token, pub_out,
                                priv_out);
}

// The curve alone fixes the key size, so the modulus and exponent are both 0.
extern "C" StatusCode Zym2ECCGenKeyPair(uint32_t session, uint32_t curve_id, const char *pub_label,
                                        uint32_t pub_label_len, const char *priv_label,
                                        uint32_t priv_label_len, uint8_t token, uint64_t *pub_out,
                                        uint64_t *priv_out) {
    return Zym2GenerateKeyPair2(session, KEY_TYPE_EC, 0, 0, curve_id, nullptr, 0, 1, pub_label,
                                pub_label_len, priv_label, priv_label_len, token, pub_out,
                                priv_out);
}

// Template form for callers that already know the key type and entry counts. modulus_bits and
// public_exponent are used for the RSA check only; the builder receives the templates, so the
// values in those are what describe the key.
extern "C" StatusCode Zym2GenerateKeyPairPkcs(
    uint32_t session, uint32_t key_type, uint32_t modulus_bits, int32_t public_exponent,
    const uint8_t *pub_tmpl, uint32_t pub_len, uint32_t pub_count, const uint8_t *priv_tmpl,
    uint32_t priv_len, uint32_t priv_count, uint64_t *pub_out, uint64_t *priv_out,
    uint8_t *attr_buf, uint32_t *attr_buf_len, uint8_t *attestation, uint32_t *request_id) {
    uint32_t mechanism = pair_mechanism(key_type);
    if (!mechanism) return ZYM2_ERR_INVALID_INPUT;
    // An RSA exponent must be positive and odd, and the modulus above 512 bits and a multiple of
    // 256. 65537 with 2048 passes, and so does 768; 512 fails the lower bound, and 1000 fails
    // because it leaves 232. A bad exponent returns the same kBadModulus as a bad size. Other key
    // types skip the test.
    if (key_type == KEY_TYPE_RSA && (public_exponent <= 0 || public_exponent % 2 == 0 ||
                                     modulus_bits <= 512 || modulus_bits % 256 != 0))
        return kBadModulus;
    return Zym2GenerateKeyPairWithTemplateCommon(session, mechanism, pub_tmpl, pub_len, pub_count,
                                                 priv_tmpl, priv_len, priv_count, pub_out, priv_out,
                                                 attr_buf, attr_buf_len, attestation, request_id, 0,
                                                 0, 0, nullptr, nullptr, nullptr, nullptr, 0);
}

// Passes no request id, and asks for the extra message when the private template fails validation.
extern "C" StatusCode Zym2GenerateKeyPairTemplate(uint32_t session, const uint8_t *pub_tmpl,
                                                  uint32_t pub_len, const uint8_t *priv_tmpl,
                                                  uint32_t priv_len, uint64_t *pub_out,
                                                  uint64_t *priv_out, uint8_t *attestation) {
    return pair_from_templates(session, pub_tmpl, pub_len, priv_tmpl, priv_len, pub_out, priv_out,
                               attestation, nullptr, true);
}

// Returns the request id as well, and stays silent when validation of the private template fails.
extern "C" StatusCode Zym2GenerateKeyPairTemplate2(uint32_t session, const uint8_t *pub_tmpl,
                                                   uint32_t pub_len, const uint8_t *priv_tmpl,
                                                   uint32_t priv_len, uint64_t *pub_out,
                                                   uint64_t *priv_out, uint8_t *attestation,
                                                   uint32_t *request_id) {
    return pair_from_templates(session, pub_tmpl, pub_len, priv_tmpl, priv_len, pub_out, priv_out,
                               attestation, request_id, false);
}

// ---- PBE keys

extern "C" StatusCode Zym2GeneratePBEKey3(
    uint32_t session, uint32_t *sessions, uint8_t session_count, const uint16_t *users,
    uint8_t user_count, uint32_t manage_m_value, uint8_t use_m_value, const uint8_t *id,
    uint32_t id_len, const char *label, uint32_t label_len, const uint8_t *salt, uint32_t salt_len,
    const uint8_t *password, uint32_t password_len, uint32_t iterations, uint32_t, uint8_t token,
    uint32_t mode, uint8_t extractable, uint64_t *handle_out, uint8_t *attestation,
    uint32_t *request_id) {
    // The check is made here because generate_pbe does not do it, and only this form lets the two
    // M values differ. The unnamed uint32_t after iterations holds its place in the signature and
    // its value is ignored.
    if (validate_usekey_mvalue(use_m_value, manage_m_value) != 0) return ZYM2_ERR_INVALID_INPUT;
    Common c{sessions, session_count, users, user_count, manage_m_value, use_m_value,
             id,       id_len,        label, label_len,  token,          extractable};
    PbeSpec p{salt, salt_len, password, password_len, iterations, mode};
    return generate_pbe(session, p, c, {handle_out, nullptr, nullptr, attestation, request_id});
}

// One M value serves both roles, so there are no separate values to compare. As in the third form,
// the unnamed argument after iterations has no effect.
extern "C" StatusCode Zym2GeneratePBEKey2(
    uint32_t session, uint32_t *sessions, uint8_t session_count, const uint16_t *users,
    uint8_t user_count, uint32_t m_value, const uint8_t *id, uint32_t id_len, const char *label,
    uint32_t label_len, const uint8_t *salt, uint32_t salt_len, const uint8_t *password,
    uint32_t password_len, uint32_t iterations, uint32_t, uint8_t token, uint32_t mode,
    uint8_t extractable, uint64_t *handle_out, uint8_t *attestation, uint32_t *request_id) {
    Common c{sessions, session_count, users, user_count, m_value, static_cast<uint8_t>(m_value),
             id,       id_len,        label, label_len,  token,   extractable};
    PbeSpec p{salt, salt_len, password, password_len, iterations, mode};
    return generate_pbe(session, p, c, {handle_out, nullptr, nullptr, attestation, request_id});
}

// Uses 0 for both M values and 1 for extractable. With no attestation buffer, generate_pbe leaves
// the attestation length at 0 too.
extern "C" StatusCode Zym2GeneratePBEKey(uint32_t session, uint32_t *sessions,
                                         uint8_t session_count, const uint16_t *users,
                                         uint8_t user_count, const uint8_t *id, uint32_t id_len,
                                         const char *label, uint32_t label_len, const uint8_t *salt,
                                         uint32_t salt_len, const uint8_t *password,
                                         uint32_t password_len, uint32_t iterations, uint8_t token,
                                         uint32_t mode, uint64_t *handle_out) {
    Common c{sessions, session_count, users, user_count, 0,     0,
             id,       id_len,        label, label_len,  token, 1};
    PbeSpec p{salt, salt_len, password, password_len, iterations, mode};
    return generate_pbe(session, p, c, {handle_out, nullptr, nullptr, nullptr, nullptr});
}

// ---- public keys

extern "C" StatusCode Zym2CreatePublicKey4(
    uint32_t session, uint32_t key_type, uint32_t modulus_len, int32_t public_exponent,
    uint32_t curve_id, uint32_t prime_len, const uint8_t *prime, uint32_t base_len,
    const uint8_t *base, const uint8_t *value, uint32_t value_len, uint32_t *sessions,
    uint8_t session_count, const uint16_t *users, uint8_t user_count, uint32_t manage_m_value,
    const char *label, uint32_t label_len, uint8_t token, uint8_t use_m_value, const uint8_t *id,
    uint32_t id_len, uint64_t *handle_out, uint8_t *attr_buf, uint32_t *attr_buf_len,
    uint32_t *request_id) {
    // Where the other public-key forms end up. Note that use_m_value comes after token in this
    // signature, away from manage_m_value; both neighbours are uint8_t, so swapping them would
    // compile.
    PublicSpec p{key_type, modulus_len, public_exponent, curve_id, prime_len, prime,
                 base_len, base,        value,           value_len};
    // extractable is fixed to 1 for public keys, and no form offers it as an argument. The null in
    // the Outputs list below is the attestation, which is not offered either.
    Common c{sessions, session_count, users, user_count, manage_m_value, use_m_value,
             id,       id_len,        label, label_len,  token,          1};
    return create_public(session, p, c, {handle_out, attr_buf, attr_buf_len, nullptr, request_id});
}

// Leaves out the session list and the attribute buffer, and passes the one M value twice: whole
// for managing, cast to 8 bits for using.
extern "C" StatusCode Zym2CreatePublicKey3(
    uint32_t session, uint32_t key_type, uint32_t modulus_len, int32_t public_exponent,
    uint32_t curve_id, uint32_t prime_len, const uint8_t *prime, uint32_t base_len,
    const uint8_t *base, const uint8_t *value, uint32_t value_len, const uint16_t *users,
    uint8_t user_count, uint32_t m_value, const char *label, uint32_t label_len, uint8_t token,
    const uint8_t *id, uint32_t id_len, uint64_t *handle_out, uint32_t *request_id) {
    return Zym2CreatePublicKey4(
        session, key_type, modulus_len, public_exponent, curve_id, prime_len, prime, base_len, base,
        value, value_len, nullptr, 0, users, user_count, m_value, label, label_len, token,
        static_cast<uint8_t>(m_value), id, id_len, handle_out, nullptr, nullptr, request_id);
}

// Same as the third form for callers that don't want the request id; the record then starts with
// 0.
extern "C" StatusCode Zym2CreatePublicKey2(
    uint32_t session, uint32_t key_type, uint32_t modulus_len, int32_t public_exponent,
    uint32_t curve_id, uint32_t prime_len, const uint8_t *prime, uint32_t base_len,
    const uint8_t *base, const uint8_t *value, uint32_t value_len, const uint16_t *users,
    uint8_t user_count, uint32_t m_value, const char *label, uint32_t label_len, uint8_t token,
    const uint8_t *id, uint32_t id_len, uint64_t *handle_out) {
    return Zym2CreatePublicKey3(session, key_type, modulus_len, public_exponent, curve_id,
                                prime_len, prime, base_len, base, value, value_len, users,
                                user_count, m_value, label, label_len, token, id, id_len,
                                handle_out, nullptr);
}

// Creates a key shared with no users, with an M value of 0 and no id.
extern "C" StatusCode Zym2CreatePublicKey(uint32_t session, uint32_t key_type, uint32_t modulus_len,
                                          int32_t public_exponent, uint32_t curve_id,
                                          uint32_t prime_len, const uint8_t *prime,
                                          uint32_t base_len, const uint8_t *base,
                                          const uint8_t *value, uint32_t value_len,
                                          const char *label, uint32_t label_len, uint8_t token,
                                          uint64_t *handle_out) {
    return Zym2CreatePublicKey2(session, key_type, modulus_len, public_exponent, curve_id,
                                prime_len, prime, base_len, base, value, value_len, nullptr, 0, 0,
                                label, label_len, token, nullptr, 0, handle_out);
}

// The modulus is the object value, so its length is passed twice: once to be turned into
// modulus_bits and once as the value's byte count. A 256-byte modulus gives 2048 bits and a value
// of 256 bytes. Curve, prime and base are 0 or null, as RSA has none.
extern "C" StatusCode Zym2ImportRSAPublicKey(uint32_t session, const uint8_t *modulus,
                                             uint32_t modulus_len, int32_t public_exponent,
                                             const char *label, uint32_t label_len, uint8_t token,
                                             uint64_t *handle_out, uint32_t *request_id) {
    return Zym2CreatePublicKey3(session, KEY_TYPE_RSA, modulus_len, public_exponent, 0, 0, nullptr,
                                0, nullptr, modulus, modulus_len, nullptr, 0, 0, label, label_len,
                                token, nullptr, 0, handle_out, request_id);
}

// The same import without a request id.
extern "C" StatusCode Zym2CreateRSAPublicKey(uint32_t session, const uint8_t *modulus,
                                             uint32_t modulus_len, int32_t public_exponent,
                                             const char *label, uint32_t label_len, uint8_t token,
                                             uint64_t *handle_out) {
    return Zym2ImportRSAPublicKey(session, modulus, modulus_len, public_exponent, label, label_len,
                                  token, handle_out, nullptr);
}

// Validates the template for creation, not for generation as the pair forms do, and takes the
// entry count from that. The class and key type are not looked at separately here.
extern "C" StatusCode Zym2CreatePublicKeyPkcs(uint32_t session, const uint8_t *value,
                                              uint32_t value_len, const uint8_t *tmpl,
                                              uint32_t tmpl_len, uint64_t *handle_out,
                                              uint8_t *attr_buf, uint32_t *attr_buf_len,
                                              uint32_t *request_id) {
    uint32_t count = 0;
    // The null test comes first so that the validator is not called with a null template.
    if (!tmpl || validateTemplateFromUser2(tmpl_len, tmpl, &count, TEMPLATE_OP_CREATE) != 0)
        return ZYM2_ERR_INVALID_INPUT;
    // This builder takes the template length before the pointer, the reverse of the key generation
    // builders above.
    return Zym2CreateObjectWithTemplateCommon(session, value, value_len, tmpl_len, tmpl, count,
                                              handle_out, attr_buf, attr_buf_len, request_id);
}

// Adds nothing to the checks of the PKCS form; it just goes without the attribute buffer and its
// length.
extern "C" StatusCode Zym2CreatePublicKeyTemplate(uint32_t session, const uint8_t *value,
                                                  uint32_t value_len, const uint8_t *tmpl,
                                                  uint32_t tmpl_len, uint64_t *handle_out,
                                                  uint32_t *request_id) {
    return Zym2CreatePublicKeyPkcs(session, value, value_len, tmpl, tmpl_len, handle_out, nullptr,
                                   nullptr, request_id);
}

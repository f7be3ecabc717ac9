// The positional template builders (SetTemplate4, 3, 2 over CreateTemplate,
// and the older stand-alone SetTemplate) and the in-place value replacement
// UpdateAttribute. Caller's thread; returned buffers belong to the caller.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "template_codec.h"
#include "zym2_helpers.h"

namespace {

using attr::TemplateWriter;

// Prints a step's message and hands back false, so a failing step can report and stop in one
// return statement. The text goes through "%s", so a percent sign in it is not read as a format,
// and no newline is added.
bool set_failed(const char *msg) {
    std::printf("%s", msg);
    return false;
}

// Arguments of the older builder, gathered so its steps stay small.
struct LegacyArgs {
    uint8_t op;
    uint32_t key_class, key_type;
    uint8_t token;
    // Not const, because put_sessions clears the device bits in the caller's own array before it
    // writes the record.
    uint32_t *sessions;
    uint8_t session_count;
    const uint16_t *users;
    uint8_t user_count;
    uint32_t m_value;
    const uint8_t *id;
    uint32_t id_len;
    const char *label;
    uint32_t label_len;
    const uint8_t *kcv;
    uint32_t kcv_len;
    uint32_t value_len, modulus_bits;
    const uint8_t *modulus;
    int32_t crt_len, public_exponent;
    uint32_t curve_id, prime_bits;
    const uint8_t *prime;
    uint32_t base_len;
    const uint8_t *base;
};

// Decides which arguments are mandatory and which defaults are added. Derive is not in this list,
// so a derive call takes the lenient path here, with token and user count optional.
bool legacy_creating(const LegacyArgs &a) {
    return a.op == TEMPLATE_OP_CREATE || a.op == TEMPLATE_OP_GENERATE || a.op == TEMPLATE_OP_UNWRAP;
}

// Class, extractable, key type, token with sessions, owners.
bool legacy_identity(TemplateWriter &w, const LegacyArgs &a) {
    // The entries go out in the order of the steps below. A false return may leave earlier entries
    // in the buffer, which is harmless because SetTemplate frees the buffer when a step fails.
    bool creating = legacy_creating(a);
    // ZYM2_ANY means no class was chosen, so the class entry is left out instead of being written
    // as a number.
    if (a.key_class != ZYM2_ANY && !w.number(OBJ_ATTR_CLASS, static_cast<int32_t>(a.key_class)))
        return set_failed("Failed to copy key class.");
    if (creating) {
        if (!w.boolean(OBJ_ATTR_EXTRACTABLE, true)) return false;
        // A new AES secret key may also wrap and unwrap other keys. The remaining usage flags are
        // added later by legacy_flags, which leaves these two alone so that neither appears twice.
        if (a.key_class == KEY_CLASS_SECRET && a.key_type == KEY_TYPE_AES &&
            (!w.boolean(OBJ_ATTR_WRAP, true) || !w.boolean(OBJ_ATTR_UNWRAP, true)))
            return false;
    }
    if (!w.number(OBJ_ATTR_KEY_TYPE, static_cast<int32_t>(a.key_type)))
        return set_failed("Failed to copy key type.");
    // A token of 255 stands for "not given". Find and other non-creating operations then simply
    // omit the entry, while an operation that makes a key must say where it goes and fails without
    // a message.
    if (a.token != 255) {
        if (!w.number(OBJ_ATTR_TOKEN, a.token)) return set_failed("Failed to copy key location.");
    } else if (creating) {
        return false;
    }
    // Session handles are recorded only for token 0 with a nonzero count; for another token they
    // are ignored. A count without an array is an error, not an empty list.
    if (a.token == 0 && a.session_count &&
        (!a.sessions || !attr::put_sessions(w, a.sessions, a.session_count)))
        return false;
    // 255 again means "not given". Outside the creating operations this ends the step with
    // success, so no owner count, users or M value entry is written; the later steps still run.
    if (a.user_count == 255) {
        if (!creating) return true;
        std::printf("Owner Attribute %d is unsupported for this mode\n", a.user_count);
        return false;
    }
    // The count is the key's owner plus the users it is shared with: user_count 0 gives 1, and
    // user_count 9 gives 10. The sum is done in a wider type than uint8_t, so 254 becomes 255
    // without trouble.
    if (!attr::put_owner_count(w, a.user_count + 1u))
        return set_failed("Failed to copy key owner count.");
    // The M value goes in only together with a user list. With no shared users, a.m_value is
    // ignored whatever it holds.
    if (a.user_count) {
        if (!a.users) {
            std::printf("Invalid pUsers param Info with UserCount %u\n", a.user_count);
            return false;
        }
        if (!attr::put_users(w, a.users, a.user_count))
            return set_failed("Failed to copy user attribute");
        if (!attr::put_m_value(w, a.m_value)) return false;
    }
    return true;
}

// Label, KCV, id and the fixed capability flags.
bool legacy_flags(TemplateWriter &w, const LegacyArgs &a) {
    bool find = a.op == TEMPLATE_OP_FIND;
    // The label is copied as raw bytes of the given length, with no NUL added. Create and generate
    // fail without one; find, unwrap and the other operations just leave it out.
    if (a.label && a.label_len) {
        if (!w.bytes(OBJ_ATTR_LABEL, a.label, a.label_len)) return false;
    } else if (a.op == TEMPLATE_OP_CREATE || a.op == TEMPLATE_OP_GENERATE) {
        return false;
    }
    // KCV and id are optional: a null pointer or a zero length skips the entry, and only a failed
    // append stops the build.
    if (a.kcv && a.kcv_len && !w.bytes(OBJ_ATTR_KCV, a.kcv, a.kcv_len)) return false;
    if (a.id && a.id_len && !w.bytes(OBJ_ATTR_ID, a.id, a.id_len)) return false;
    // The extra RSA encrypt and decrypt flags describe a key being made or handled. In a find
    // template they are left out, so they do not become part of the search.
    bool rsa_outside_find = a.key_type == KEY_TYPE_RSA && !find;
    bool ok = true;
    // The && chains fix both the order of entries and the stop at the first failed append. A
    // condition such as !rsa_outside_find || append reads as "append if RSA, otherwise carry on",
    // so a private EC key gets only the sign flag while a private RSA key outside find gets sign
    // and decrypt.
    switch (a.key_class) {
        case KEY_CLASS_PRIVATE:
            ok = w.boolean(OBJ_ATTR_SIGN, true) &&
                 (!rsa_outside_find || w.boolean(OBJ_ATTR_DECRYPT, true));
            break;
        case KEY_CLASS_SECRET:
            ok = w.boolean(OBJ_ATTR_ENCRYPT, true) && w.boolean(OBJ_ATTR_DECRYPT, true);
            break;
        case KEY_CLASS_PUBLIC:
            ok = (!rsa_outside_find || w.boolean(OBJ_ATTR_ENCRYPT, true)) &&
                 w.boolean(OBJ_ATTR_VERIFY, true);
            break;
        default:
            ok = !rsa_outside_find ||
                 (w.boolean(OBJ_ATTR_ENCRYPT, true) && w.boolean(OBJ_ATTR_DECRYPT, true));
            break;
    }
    if (!ok) return false;
    // Private and secret keys are marked private and sensitive for every operation, find included.
    // Public keys and templates without a class get neither flag.
    if ((a.key_class == KEY_CLASS_PRIVATE || a.key_class == KEY_CLASS_SECRET) &&
        (!w.boolean(OBJ_ATTR_PRIVATE, true) || !w.boolean(OBJ_ATTR_SENSITIVE, true)))
        return false;
    // Only secret keys carry a value length; a zero length is treated as not given and the
    // argument is ignored for the other classes.
    if (a.key_class == KEY_CLASS_SECRET && a.value_len &&
        !w.number(OBJ_ATTR_VALUE_LEN, static_cast<int32_t>(a.value_len)))
        return set_failed("Failed to copy key length.");
    return true;
}

// Exponent, modulus or CRT size, modulus bits, curve, DSA search values.
// *done is set when the template ends early.
bool legacy_sizes(TemplateWriter &w, const LegacyArgs &a, bool *done) {
    bool find = a.op == TEMPLATE_OP_FIND;
    bool unwrap = a.op == TEMPLATE_OP_UNWRAP;
    bool rsa = a.key_type == KEY_TYPE_RSA;
    // A find may search on these values whatever the key type, so it enters this block even for a
    // key that is not RSA.
    if (rsa || find) {
        if (a.public_exponent && (a.key_class == KEY_CLASS_PUBLIC || unwrap)) {
            // The exponent has two encodings. A private class, which gets here only on unwrap,
            // takes four big-endian bytes, so 65537 becomes 00 01 00 01; the other classes take
            // decimal text, "65537" and a newline.
            bool ok =
                a.key_class == KEY_CLASS_PRIVATE
                    ? w.be32(OBJ_ATTR_PUBLIC_EXPONENT, static_cast<uint32_t>(a.public_exponent))
                    : w.number(OBJ_ATTR_PUBLIC_EXPONENT, a.public_exponent);
            if (!ok) return set_failed("Failed to copy public exponent.");
        }
        // The modulus has no length argument of its own, so its size comes from the bit count:
        // 2048 bits means 256 bytes are read from a.modulus. The CRT size is tried only when no
        // modulus was called for, so one template does not carry both.
        if (a.modulus && a.modulus_bits && (a.op == TEMPLATE_OP_CREATE || find)) {
            if (!w.bytes(OBJ_ATTR_MODULUS, a.modulus, a.modulus_bits / 8)) return false;
        } else if (a.crt_len && (unwrap || find) && !w.number(OBJ_ATTR_VENDOR_DEFINED, a.crt_len)) {
            return set_failed("Failed to copy CRT size.");
        }
    }
    bool rsa_or_dsa = rsa || a.key_type == KEY_TYPE_DSA;
    // The bit length is written for public RSA and DSA keys, for DSA generation and for every
    // unwrap. A private RSA key in a find with 2048 bits and no curve falls to the next branch and
    // ends the template without the entry.
    if (a.modulus_bits &&
        ((rsa_or_dsa && a.key_class == KEY_CLASS_PUBLIC) ||
         (a.key_type == KEY_TYPE_DSA && a.op == TEMPLATE_OP_GENERATE) || unwrap)) {
        if (!w.number(OBJ_ATTR_MODULUS_BITS, static_cast<int32_t>(a.modulus_bits)))
            return set_failed("Failed to copy modulus length.");
    } else if (a.modulus_bits && rsa_or_dsa && !a.curve_id) {
        *done = true;
        // Ending early is a success: *done tells build_legacy to keep what has been written and
        // skip the find-only step.
        return true;
    }
    // The curve ID travels under the modulus bits attribute, since there is no separate entry for
    // it here. Outside find, a curve given with a key type other than EC is dropped and the
    // template ends.
    if (a.curve_id) {
        if (a.key_type != KEY_TYPE_EC && !find) {
            *done = true;
            return true;
        }
        if (!w.number(OBJ_ATTR_MODULUS_BITS, static_cast<int32_t>(a.curve_id)))
            return set_failed("Failed to copy curve ID.");
    }
    return true;
}

bool legacy_find_extras(TemplateWriter &w, const LegacyArgs &a) {
    // For everything but a public key search this step adds nothing and succeeds.
    if (a.key_class != KEY_CLASS_PUBLIC || a.op != TEMPLATE_OP_FIND) return true;
    if (a.prime_bits) {
        if (!w.number(OBJ_ATTR_PRIME_BITS, static_cast<int32_t>(a.prime_bits)))
            return set_failed("Failed to copy prime length.");
        // As with the modulus, the byte length is derived from the bits: 1024 bits reads 128
        // bytes. The prime is looked at only when prime_bits is nonzero, so a pointer alone has no
        // effect.
        if (a.prime && !w.bytes(OBJ_ATTR_PRIME, a.prime, a.prime_bits / 8)) return false;
    }
    // Missing base or zero length counts as success without an append, because || stops at the
    // first true side.
    return !(a.base && a.base_len) || w.bytes(OBJ_ATTR_BASE, a.base, a.base_len);
}

bool build_legacy(TemplateWriter &w, const LegacyArgs &a) {
    // Checked before the first append, so a class and key type that disagree are refused with
    // nothing written.
    if (!attr::class_type_ok(a.key_class, a.key_type)) return false;
    if (!legacy_identity(w, a) || !legacy_flags(w, a)) return false;
    bool done = false;
    if (!legacy_sizes(w, a, &done)) return false;
    return done || legacy_find_extras(w, a);
}

}  // namespace

// Gathers the long argument list into a KeyAttrSet and leaves the building to CreateTemplate. The
// first argument is ignored. SetTemplate3 and SetTemplate2 both end up here.
extern "C" uint8_t *SetTemplate4(uint32_t, uint8_t op, uint32_t key_class, uint32_t key_type,
                                 uint8_t token, uint32_t *session_handles, uint8_t session_count,
                                 const uint16_t *user_ids, uint8_t user_count,
                                 uint32_t manage_m_value, uint8_t use_key_m_value,
                                 const uint8_t *id, uint32_t id_len, const char *label,
                                 uint32_t label_len, const uint8_t *kcv, uint32_t kcv_len,
                                 uint32_t value_len, uint32_t modulus_bits, const uint8_t *modulus,
                                 int32_t crt_len, int32_t public_exponent, uint32_t curve_id,
                                 uint32_t prime_bits, const uint8_t *prime, uint32_t base_len,
                                 const uint8_t *base, uint8_t extractable,
                                 const TemplateExtras *extras, uint32_t *len, uint32_t *count) {
    // The two M values are checked against each other first, so a bad pair returns nullptr before
    // the attribute set is filled.
    if (validate_usekey_mvalue(use_key_m_value, manage_m_value) != 0) return nullptr;
    KeyAttrSet s;
    // Fields that no assignment below reaches stay zero or null, for example the wrap template
    // pointers when there are no extras.
    std::memset(&s, 0, sizeof s);
    s.op = op;
    s.key_class = key_class;
    s.key_type = key_type;
    s.token = token;
    s.session_handles = session_handles;
    s.session_count = session_count;
    s.user_ids = user_ids;
    s.user_count = user_count;
    s.manage_m_value = manage_m_value;
    s.use_key_m_value = use_key_m_value;
    s.id = id;
    s.id_len = id_len;
    s.label = label;
    s.label_len = label_len;
    s.kcv = kcv;
    s.kcv_len = kcv_len;
    s.value_len = value_len;
    s.modulus_bits = modulus_bits;
    s.modulus = modulus;
    s.crt_len = crt_len;
    s.public_exponent = public_exponent;
    s.curve_id = curve_id;
    s.prime_bits = prime_bits;
    s.prime = prime;
    s.base_len = base_len;
    s.base = base;
    s.extractable = extractable;
    // Neither the parameters nor the extras supply these three, so they get 255 instead of the
    // zero left by the memset.
    s.splittable = 255;
    s.is_split = 255;
    s.ext_attr1 = 255;
    // Must run before the extras are applied: the block below edits the usage_flags this call
    // leaves behind, and values from the caller's extras have to win over the defaults.
    default_attributes_for_backward_compatibility(&s, key_class);
    if (extras) {
        s.wrap_template = extras->wrap_template;
        s.unwrap_template = extras->unwrap_template;
        s.wrap_template_len = extras->wrap_template_len;
        s.unwrap_template_len = extras->unwrap_template_len;
        s.derive = extras->derive;
        s.ekcv = extras->ekcv;
        s.ekcv_len = extras->ekcv_len;
        s.key_gen_mech = extras->key_gen_mech;
        s.secure_machine_only = extras->secure_machine_only;
        // Sign and verify are taken out of the default flags and put back only from bit 0 of the
        // extras, so a value of 1 switches the flag on and 0 or 2 leaves it off. The other usage
        // bits keep their defaults.
        s.usage_flags =
            static_cast<uint8_t>((s.usage_flags & ~(KEY_USAGE_SIGN | KEY_USAGE_VERIFY)) |
                                 ((extras->sign & 1) ? KEY_USAGE_SIGN : 0) |
                                 ((extras->verify & 1) ? KEY_USAGE_VERIFY : 0));
    } else {
        s.basic_only = 1;
    }
    return CreateTemplate(&s, len, count);
}

// Takes a single M value and passes it on for both managing and using the key. The use value is
// narrowed to 8 bits: 2 arrives as 2 on both sides, while 258 arrives as 258 for managing and 2
// for use.
extern "C" uint8_t *SetTemplate3(uint32_t unused, uint8_t op, uint32_t key_class, uint32_t key_type,
                                 uint8_t token, uint32_t *session_handles, uint8_t session_count,
                                 const uint16_t *user_ids, uint8_t user_count, uint32_t m_value,
                                 const uint8_t *id, uint32_t id_len, const char *label,
                                 uint32_t label_len, const uint8_t *kcv, uint32_t kcv_len,
                                 uint32_t value_len, uint32_t modulus_bits, const uint8_t *modulus,
                                 int32_t crt_len, int32_t public_exponent, uint32_t curve_id,
                                 uint32_t prime_bits, const uint8_t *prime, uint32_t base_len,
                                 const uint8_t *base, uint8_t extractable,
                                 const TemplateExtras *extras, uint32_t *len, uint32_t *count) {
    return SetTemplate4(unused, op, key_class, key_type, token, session_handles, session_count,
                        user_ids, user_count, m_value, static_cast<uint8_t>(m_value), id, id_len,
                        label, label_len, kcv, kcv_len, value_len, modulus_bits, modulus, crt_len,
                        public_exponent, curve_id, prime_bits, prime, base_len, base, extractable,
                        extras, len, count);
}

// The shortest form: it has no KCV and no extras, so SetTemplate4 receives null for both and marks
// the set basic_only.
extern "C" uint8_t *SetTemplate2(uint32_t unused, uint8_t op, uint32_t key_class, uint32_t key_type,
                                 uint8_t token, uint32_t *session_handles, uint8_t session_count,
                                 const uint16_t *user_ids, uint8_t user_count, uint32_t m_value,
                                 const uint8_t *id, uint32_t id_len, const char *label,
                                 uint32_t label_len, uint32_t value_len, uint32_t modulus_bits,
                                 const uint8_t *modulus, int32_t crt_len, int32_t public_exponent,
                                 uint32_t curve_id, uint32_t prime_bits, const uint8_t *prime,
                                 uint32_t base_len, const uint8_t *base, uint8_t extractable,
                                 uint32_t *len, uint32_t *count) {
    return SetTemplate3(unused, op, key_class, key_type, token, session_handles, session_count,
                        user_ids, user_count, m_value, id, id_len, label, label_len, nullptr, 0,
                        value_len, modulus_bits, modulus, crt_len, public_exponent, curve_id,
                        prime_bits, prime, base_len, base, extractable, nullptr, len, count);
}

// Does not pass through KeyAttrSet or CreateTemplate; build_legacy writes the entries directly. On
// success the caller owns the buffer and releases it with free. On failure it returns nullptr and
// leaves *len and *count as they were.
extern "C" uint8_t *SetTemplate(uint32_t, uint8_t op, uint32_t key_class, uint32_t key_type,
                                uint8_t token, uint32_t *session_handles, uint8_t session_count,
                                const uint16_t *user_ids, uint8_t user_count, uint32_t m_value,
                                const uint8_t *id, uint32_t id_len, const char *label,
                                uint32_t label_len, const uint8_t *kcv, uint32_t kcv_len,
                                uint32_t value_len, uint32_t modulus_bits, const uint8_t *modulus,
                                int32_t crt_len, int32_t public_exponent, uint32_t curve_id,
                                uint32_t prime_bits, const uint8_t *prime, uint32_t base_len,
                                const uint8_t *base, uint32_t *len, uint32_t *count) {
    // Both outputs are required, since they are written without a further check at the end.
    if (!len || !count) return nullptr;
    LegacyArgs a{
        op,         key_class, key_type,     token,   session_handles, session_count,   user_ids,
        user_count, m_value,   id,           id_len,  label,           label_len,       kcv,
        kcv_len,    value_len, modulus_bits, modulus, crt_len,         public_exponent, curve_id,
        prime_bits, prime,     base_len,     base};
    uint8_t *buf = attr::new_template_buffer();
    if (!buf) return nullptr;
    TemplateWriter w(buf, "SetTemplate");
    if (!build_legacy(w, a)) {
        // The writer only borrows the buffer, so a failed build has to release it here.
        std::free(buf);
        return nullptr;
    }
    *len = w.length();
    *count = w.count();
    return buf;
}

// Overwrites the value of the first entry with this id, and a later duplicate stays as it was. The
// entry's length field is not changed, so 3 bytes written into a 5-byte value leave its last two
// old bytes in place; pass a value of the full length to replace it whole.
extern "C" StatusCode UpdateAttribute(uint8_t *tmpl, uint32_t len, uint32_t id,
                                      const uint8_t *value, uint32_t value_len) {
    if (!tmpl || !value) {
        std::printf("Null parameters are passed");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // An entry header takes 8 bytes, so anything shorter cannot hold even an empty entry.
    if (len <= 7) return ZYM2_ERR_INVALID_INPUT;
    attr::TemplateCursor cur(tmpl, len);
    attr::AttrEntry e;
    // Entries that would pass the template's end are never touched: the walk
    // stops at them as at the end.
    while (cur.next(&e) == attr::Walk::kEntry) {
        if (e.id != id) continue;
        // The entries behind this one are not moved, so a value may not grow beyond the room it
        // already has.
        if (value_len > e.len) {
            std::printf("Memcpy failed while coping attribute value");
            return ZYM2_ERR_INVALID_MEMCPY;
        }
        // The cursor hands out const pointers; taking the offset from tmpl gives a writable
        // address for the same byte without a cast.
        std::memcpy(tmpl + (e.value - tmpl), value, value_len);
        return ZYM2_SUCCESS;
    }
    // Reached when the id was not found before the end or before an entry that does not fit.
    return ZYM2_ERR_INCORRECT_LENGTH;
}

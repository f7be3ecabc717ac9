// Host-side checks of a template before it goes to the HSM: duplicates, the
// class rules per attribute, nested wrap/unwrap templates, and the check of
// attributes about to be set on an existing key. Every walk stays inside
// the bytes given. Caller's thread, no state.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "template_codec.h"

namespace {

using attr::AttrEntry;
using attr::TemplateCursor;
using attr::Walk;

// Attributes that may appear once in a template.
constexpr uint32_t kOnce[] = {
    OBJ_ATTR_CLASS,
    OBJ_ATTR_TOKEN,
    OBJ_ATTR_PRIVATE,
    OBJ_ATTR_LABEL,
    OBJ_ATTR_TRUSTED,
    OBJ_ATTR_KEY_TYPE,
    OBJ_ATTR_ID,
    OBJ_ATTR_SENSITIVE,
    OBJ_ATTR_ENCRYPT,
    OBJ_ATTR_DECRYPT,
    OBJ_ATTR_WRAP,
    OBJ_ATTR_UNWRAP,
    OBJ_ATTR_SIGN,
    OBJ_ATTR_SIGN_RECOVER,
    OBJ_ATTR_VERIFY,
    OBJ_ATTR_VERIFY_RECOVER,
    OBJ_ATTR_DERIVE,
    OBJ_ATTR_MODULUS,
    OBJ_ATTR_MODULUS_BITS,
    OBJ_ATTR_PUBLIC_EXPONENT,
    OBJ_ATTR_VALUE_LEN,
    OBJ_ATTR_EXTRACTABLE,
    OBJ_ATTR_LOCAL,
    OBJ_ATTR_NEVER_EXTRACTABLE,
    OBJ_ATTR_ALWAYS_SENSITIVE,
    OBJ_ATTR_KEY_GEN_MECH,
    OBJ_ATTR_MODIFIABLE,
    OBJ_ATTR_ACCESS,
    OBJ_ATTR_DESTROYABLE,
    OBJ_ATTR_KCV,
    OBJ_ATTR_ALWAYS_AUTHENTICATE,
    OBJ_ATTR_WRAP_WITH_TRUSTED,
    OBJ_EXT_ATTR1,
    OBJ_ATTR_EKCV,
    OBJ_ATTR_SECURE_MACHINE_ONLY,
    OBJ_ATTR_WRAP_TEMPLATE,
    OBJ_ATTR_UNWRAP_TEMPLATE,
    OBJ_ATTR_SPLITTABLE,
    OBJ_ATTR_IS_SPLIT,
    OBJ_ATTR_AUTH_FACTOR,
    OBJ_ATTR_CMAC_KCV,
    OBJ_ATTR_M_VALUE,
    OBJ_ATTR_USE_KEY_MVALUE,
};
// Taken from the array, so adding an id to kOnce also moves the vendor slots and enlarges the
// seen-table.
constexpr int kOnceCount = sizeof kOnce / sizeof kOnce[0];

// Vendor-defined kinds share the seen-table after the kOnce slots; the two
// M value kinds share the slot of their attribute.
enum VendorKind { kUsers = kOnceCount, kSessions, kOther, kSlots };

// The index in kOnce doubles as the slot in the seen-table. -1 means the id is not in the list;
// callers must test for it before indexing.
int once_slot(uint32_t id) {
    for (int i = 0; i < kOnceCount; ++i)
        if (kOnce[i] == id) return i;
    return -1;
}

// The length test comes first, so a value shorter than the prefix is not compared past its end.
// The value needs no NUL, and the prefix's own NUL is not part of the match.
bool has_prefix(const AttrEntry &e, const char *prefix) {
    size_t n = std::strlen(prefix);
    return e.len >= n && std::memcmp(e.value, prefix, n) == 0;
}

// Vendor-defined entries share one attribute id, so the value's prefix decides what counts as a
// repeat. An M value record uses the slot of the plain M value attribute, and a template holding
// both is therefore a duplicate. Records with no known prefix share kOther, so just one of them is
// allowed. The order of the two M value tests does not matter: "m_value2:" has a 2 where
// "m_value:" has its colon.
int vendor_slot(const AttrEntry &e) {
    if (has_prefix(e, attr::kUsersPrefix)) return kUsers;
    if (has_prefix(e, attr::kSessionsPrefix)) return kSessions;
    if (has_prefix(e, attr::kMValuePrefix)) return once_slot(OBJ_ATTR_M_VALUE);
    if (has_prefix(e, attr::kMValue2Prefix)) return once_slot(OBJ_ATTR_USE_KEY_MVALUE);
    return kOther;
}

// Filled by scan_template and read by validate_template_from_user_ext. The defaults describe a
// template that lacks the attribute: class 0, type ZYM2_ANY, and -1 for the wrap flags, which
// keeps "absent" apart from an explicit 0.
struct TemplateFacts {
    uint32_t key_class = 0;
    uint32_t key_type = ZYM2_ANY;
    int wrap = -1;  // value of OBJ_ATTR_WRAP, -1 absent
    int unwrap = -1;
    bool wrap_template = false;
    bool unwrap_template = false;
    uint32_t count = 0;
};

// First walk: duplicates and the facts later checks need.
StatusCode scan_template(const uint8_t *tmpl, uint32_t len, TemplateFacts *f) {
    bool seen[kSlots] = {};
    TemplateCursor cur(tmpl, len);
    AttrEntry e;
    Walk step;
    // The last step is kept after the loop, because both the proper end and a malformed entry stop
    // it and only the first is a success.
    while ((step = cur.next(&e)) == Walk::kEntry) {
        // Counted before the id is looked up, so unlisted attributes are part of the number the
        // caller receives.
        ++f->count;
        int slot = e.id == OBJ_ATTR_VENDOR_DEFINED ? vendor_slot(e) : once_slot(e.id);
        // An id outside the list is reported but does not fail the scan. It has no slot, so it may
        // also occur more than once.
        if (slot < 0) {
            std::printf("\n\tPlease add %s in this list\n", attr_type_to_name(e.id));
            continue;
        }
        if (seen[slot]) {
            // The value may have no NUL, so strnlen limits the printed text to the entry's own
            // length. The general message below follows for vendor entries too.
            if (e.id == OBJ_ATTR_VENDOR_DEFINED)
                std::printf(
                    "\n\t%s has duplicate %.*s\n", "OBJ_ATTR_VENDOR_DEFINED",
                    static_cast<int>(strnlen(reinterpret_cast<const char *>(e.value), e.len)),
                    reinterpret_cast<const char *>(e.value));
            std::printf("\n\t%s repeated in the template\n", attr_type_to_name(e.id));
            return ZYM2_HSM_INVALID_PARAMS;
        }
        seen[slot] = true;
        // Every value is read as decimal text, even a label or an id; the result matters only in
        // the four numeric cases below.
        uint32_t v = attr::value_number(e.value, e.len);
        switch (e.id) {
            case OBJ_ATTR_CLASS:
                f->key_class = v;
                break;
            case OBJ_ATTR_KEY_TYPE:
                f->key_type = v;
                break;
            case OBJ_ATTR_WRAP:
                f->wrap = static_cast<int>(v);
                break;
            case OBJ_ATTR_UNWRAP:
                f->unwrap = static_cast<int>(v);
                break;
            // For the nested templates only their presence is noted here. Their content is checked
            // in the second walk, through template_validate_attribute.
            case OBJ_ATTR_WRAP_TEMPLATE:
                f->wrap_template = true;
                break;
            case OBJ_ATTR_UNWRAP_TEMPLATE:
                f->unwrap_template = true;
                break;
            default:
                break;
        }
    }
    // The facts may be incomplete at this point. The caller returns on the error before using
    // them.
    if (step == Walk::kMalformed) {
        std::printf("\n\tInvalid template length\n");
        return ZYM2_ERR_INVALID_INPUT;
    }
    return ZYM2_SUCCESS;
}

// This and the next two helpers take a bare pointer to an entry's 8-byte header and have no end to
// check against. The header and the value it announces must lie wholly inside the caller's buffer;
// the second walk ensures this by passing only entries its cursor accepted.
uint32_t entry_id(const uint8_t *entry) {
    return get_be32(entry);
}
uint32_t entry_len(const uint8_t *entry) {
    return get_be32(entry + 4);
}
// The value begins right behind the two 4-byte header fields, hence the 8.
uint32_t entry_number(const uint8_t *entry) {
    return attr::value_number(entry + 8, entry_len(entry));
}

// Rules for private keys. Attributes without a case of their own fall through to
// validate_common_attribute.
StatusCode validate_private_key_attribute(const uint8_t *entry, uint32_t key_type, uint8_t mode) {
    uint32_t id = entry_id(entry), v = entry_number(entry);
    switch (id) {
        case OBJ_ATTR_SENSITIVE:
            // A private key must be sensitive in every mode that reaches this check; the mode only
            // selects the wording of the message. A value that is not a number reads as 0 and is
            // refused as well.
            if (v == 1) return validate_common_attribute(entry, mode);
            if (mode == TEMPLATE_OP_GENERATE)
                std::printf("\n\tHSM doesn't support %s value %u for KEY_GEN\n",
                            attr_type_to_name(id), v);
            else
                std::printf("%s:%d: HSM doesn't support %s value %u for mode %u\n",
                            "validate_private_key_attribute", __LINE__, attr_type_to_name(id), v,
                            mode);
            return ZYM2_ERR_INVALID_INPUT;
        case OBJ_ATTR_ENCRYPT:
        case OBJ_ATTR_WRAP:
        case OBJ_ATTR_VERIFY:
            // These uses are refused only when they are being switched on for an existing key. In
            // the other modes, such as generate, the same entry passes here without an error.
            if (mode == TEMPLATE_OP_SET_ATTRIBUTE && v == 1) {
                std::printf("\n\tHSM doesn't support %s value %u for Private key type 0x%x \n",
                            attr_type_to_name(id), v, key_type);
                return ZYM2_ERR_INVALID_INPUT;
            }
            return ZYM2_SUCCESS;
        case OBJ_ATTR_EXTRACTABLE:
            return is_valid_bool_attr_value(id, v);
        default:
            return validate_common_attribute(entry, mode);
    }
}

// Like the private key rules, but without the limits on single uses: a secret key may encrypt,
// decrypt, wrap, sign and verify, so those go to the common check.
StatusCode validate_secret_key_attribute(const uint8_t *entry, uint8_t mode) {
    uint32_t id = entry_id(entry), v = entry_number(entry);
    if (id == OBJ_ATTR_SENSITIVE) {
        if (v == 1) return ZYM2_SUCCESS;
        std::printf("\n\tHSM doesn't support %s value %u for mode %u\n", attr_type_to_name(id), v,
                    mode);
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (id == OBJ_ATTR_EXTRACTABLE) return is_valid_bool_attr_value(id, v);
    return validate_common_attribute(entry, mode);
}

// Prints the shared message and returns the error, so the public key cases can refuse in one
// statement.
StatusCode public_key_refusal(uint32_t id, uint32_t v, uint32_t key_type) {
    std::printf("\n\tHSM doesn't support %s value %u for Public key type 0x%x\n",
                attr_type_to_name(id), v, key_type);
    return ZYM2_ERR_INVALID_INPUT;
}

StatusCode validate_public_key_attribute(const uint8_t *entry, uint32_t key_type, uint8_t mode) {
    uint32_t id = entry_id(entry), v = entry_number(entry);
    switch (id) {
        // Refused whatever its value, 0 included: the attribute has no place on a public key. The
        // code returned differs from the other refusals in this function.
        case OBJ_ATTR_SENSITIVE:
            std::printf("\n\tHSM doesn't support %s value %u for mode %u\n", attr_type_to_name(id),
                        v, mode);
            return ZYM2_HSM_INVALID_PARAMS;
        case OBJ_ATTR_DECRYPT:
        case OBJ_ATTR_UNWRAP:
        case OBJ_ATTR_SIGN:
            // The mirror image of the private key rule: turning on decrypt, unwrap or sign is
            // refused for an existing public key, and the value 0 is accepted.
            if (mode == TEMPLATE_OP_SET_ATTRIBUTE && v == 1)
                return public_key_refusal(id, v, key_type);
            return ZYM2_SUCCESS;
        case OBJ_ATTR_PUBLIC_EXPONENT:
            // The signed reading refuses zero, text that is not a number (read as 0) and values
            // from 0x80000000 up, which turn negative. 65537 passes. Other key types are not
            // checked.
            if (key_type == KEY_TYPE_RSA && static_cast<int32_t>(v) <= 0)
                return public_key_refusal(id, v, key_type);
            return ZYM2_SUCCESS;
        case OBJ_ATTR_EXTRACTABLE:
            // A public key cannot be marked as not extractable.
            if (v == 0) return public_key_refusal(id, v, key_type);
            return ZYM2_SUCCESS;
        default:
            return validate_common_attribute(entry, mode);
    }
}

// The has_ flags tell a missing attribute from one whose value is 0, since a nested template need
// not name its class or type.
struct NestedFacts {
    bool has_class = false, has_type = false, has_modulus_bits = false, has_value_len = false;
    uint32_t key_class = 0, key_type = 0, value_len = 0;
};

// The format may use one or both numbers; printf ignores a surplus argument. Pass only fixed
// formats with %u, not text taken from a template.
StatusCode nested_fail(const char *fmt, uint32_t a, uint32_t b = 0) {
    std::printf(fmt, a, b);
    return ZYM2_HSM_INVALID_PARAMS;
}

// Key types that go with the secret class in a nested template; check_nested_facts uses it to
// split symmetric from asymmetric types.
bool is_secret_type(uint32_t t) {
    return t == KEY_TYPE_GENERIC_SECRET || t == KEY_TYPE_RC4 || t == KEY_TYPE_DES ||
           t == KEY_TYPE_DES3 || t == KEY_TYPE_AES;
}

// Works on the collected facts, not entry by entry, because class, type and sizes may come in any
// order and each rule needs two of them.
StatusCode check_nested_facts(const NestedFacts &f) {
    // A missing class or the private class skips this block. Of the rest only the secret class is
    // accepted, so a public key class is refused.
    if (f.has_class && f.key_class != KEY_CLASS_PRIVATE) {
        if (f.key_class != KEY_CLASS_SECRET)
            return nested_fail("\n\tInvalid Key Class %u in wrap/unwrap template\n", f.key_class);
        if (f.has_modulus_bits)
            return nested_fail(
                "\n\tOBJ_ATTR_MODULUS_BITS is not valid for Key Class %u in wrap/unwrap template\n",
                f.key_class);
        // The length must lie in 1 to 800, both ends allowed: 32 passes, 0 and 801 do not. The
        // test applies only when the class is given as secret.
        if (f.has_value_len && (f.value_len < 1 || f.value_len > 800))
            return nested_fail("\n\tInvalid value %u for OBJ_ATTR_VALUE_LEN\n", f.value_len);
    }
    // Without a key type there is nothing to hold against the class, so the template passes on the
    // checks above.
    if (!f.has_type) return ZYM2_SUCCESS;
    uint32_t t = f.key_type;
    if (t >= 32) return nested_fail("\n\tInvalid Key Type %u in wrap/unwrap template\n", t);
    const char *class_for_type =
        "\n\tInvalid Key Class %u for keyType %u in wrap/unwrap template\n";
    // A symmetric type clashes with the private class and with a modulus size. The modulus test is
    // repeated here because the template may name the type but not the class.
    if (is_secret_type(t)) {
        if (f.has_class && f.key_class == KEY_CLASS_PRIVATE)
            return nested_fail(class_for_type, f.key_class, t);
        if (f.has_modulus_bits)
            return nested_fail(
                "\n\tOBJ_ATTR_MODULUS_BITS is not valid for keyType %u in wrap/unwrap template", t);
        return ZYM2_SUCCESS;
    }
    // The public class was already refused above, so secret is the one remaining class that can
    // contradict an asymmetric type.
    if (t == KEY_TYPE_RSA || t == KEY_TYPE_DSA || t == KEY_TYPE_EC) {
        if (f.has_class && f.key_class == KEY_CLASS_SECRET)
            return nested_fail(class_for_type, f.key_class, t);
        return ZYM2_SUCCESS;
    }
    return nested_fail("\n\tInvalid Key Type %u in wrap/unwrap template\n", t);
}

}  // namespace

// Accepts exactly 0 and 1. The first argument is not used, and the message does not name the
// attribute.
extern "C" StatusCode is_valid_bool_attr_value(uint32_t, uint32_t value) {
    if (value == 0 || value == 1) return ZYM2_SUCCESS;
    std::printf("\n\tERROR: This attribute can only take a boolean value.");
    return ZYM2_ERR_INVALID_INPUT;
}

// The fallback for all three classes. Only two things are refused, private set to 0 and local set
// to 0 during generate; other attributes and values are accepted.
extern "C" StatusCode validate_common_attribute(const uint8_t *entry, uint8_t mode) {
    if (!entry) return ZYM2_ERR_INVALID_INPUT;
    uint32_t id = entry_id(entry), v = entry_number(entry);
    if (id == OBJ_ATTR_PRIVATE && v == 0) {
        std::printf("\n\tHSM doesn't support %s value %u\n", attr_type_to_name(id), v);
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (id == OBJ_ATTR_LOCAL && v == 0 && mode == TEMPLATE_OP_GENERATE) {
        std::printf("\n\tHSM doesn't support %s value %u for KEY_GEN\n", attr_type_to_name(id), v);
        return ZYM2_ERR_INVALID_INPUT;
    }
    return ZYM2_SUCCESS;
}

// The id names the outer attribute and serves only the error message. An absent or empty nested
// template is valid; one shorter than its own header is not.
extern "C" StatusCode validate_wrap_unwrap_template(uint32_t id, const uint8_t *value,
                                                    uint32_t value_len) {
    if (!value || value_len == 0) return ZYM2_SUCCESS;
    if (value_len < ZYM2_TEMPLATE_HEADER_SIZE) {
        std::printf("\n\tInvalid template length\n");
        return ZYM2_HSM_INVALID_PARAMS;
    }
    // The entry count sits in the second 4-byte field of the header, and the entries start behind
    // the header.
    uint32_t count = get_be32(value + 4);
    NestedFacts f;
    TemplateCursor cur(value, value_len, ZYM2_TEMPLATE_HEADER_SIZE);
    AttrEntry e;
    // The header's count and length fields only narrow the walk; the bytes
    // actually there bound it.
    for (uint32_t i = 0; i < count; ++i) {
        Walk step = cur.next(&e);
        // A count larger than the entries present is accepted: with a count of 5 and two entries
        // the walk ends after the second. With a count of 1, the second entry would not be looked
        // at.
        if (step == Walk::kEnd) break;
        if (step == Walk::kMalformed) {
            std::printf("\n\tInvalid template length\n");
            return ZYM2_HSM_INVALID_PARAMS;
        }
        uint32_t v = attr::value_number(e.value, e.len);
        // There is no duplicate check here, so if class, type or length is repeated, the last one
        // counts.
        switch (e.id) {
            case OBJ_ATTR_CLASS:
                f.has_class = true;
                f.key_class = v;
                break;
            case OBJ_ATTR_KEY_TYPE:
                f.has_type = true;
                f.key_type = v;
                break;
            case OBJ_ATTR_MODULUS_BITS:
                f.has_modulus_bits = true;
                break;
            case OBJ_ATTR_VALUE_LEN:
                f.has_value_len = true;
                f.value_len = v;
                break;
            // The one attribute refused by its mere presence, whatever value it carries.
            case OBJ_ATTR_NEVER_EXTRACTABLE: {
                const char *inner = attr_type_to_name(e.id);
                std::printf("\n\tHSM doesn't support %s as part of %s\n", inner,
                            attr_type_to_name(id));
                return ZYM2_HSM_INVALID_PARAMS;
            }
            default:
                break;
        }
    }
    return check_nested_facts(f);
}

// Checks one entry under the rules of the given class. The entry must be complete in memory, since
// its length field is taken as it stands.
extern "C" StatusCode template_validate_attribute(const uint8_t *entry, uint32_t key_class,
                                                  uint32_t key_type, uint8_t mode) {
    if (!entry) return ZYM2_ERR_INVALID_INPUT;
    uint32_t id = entry_id(entry);
    // Handled before the class is looked at, so nested templates get the same check for every
    // class and an invalid class is not reported for them.
    if (id == OBJ_ATTR_WRAP_TEMPLATE || id == OBJ_ATTR_UNWRAP_TEMPLATE)
        return validate_wrap_unwrap_template(id, entry + 8, entry_len(entry));
    switch (key_class) {
        case KEY_CLASS_PRIVATE:
            return validate_private_key_attribute(entry, key_type, mode);
        case KEY_CLASS_SECRET:
            return validate_secret_key_attribute(entry, mode);
        case KEY_CLASS_PUBLIC:
            return validate_public_key_attribute(entry, key_type, mode);
        default:
            std::printf("\n\tInvalid key class %u\n", key_class);
            return ZYM2_ERR_INVALID_INPUT;
    }
}

// Runs in two walks: scan_template finds duplicates and collects class and type, then each entry
// is checked against them. *count is set once the scan succeeds, so it can hold a number even if a
// later check fails; after a failed scan it is left untouched.
extern "C" StatusCode validate_template_from_user_ext(uint32_t len, const uint8_t *tmpl,
                                                      uint32_t *count, uint8_t mode) {
    if (!tmpl || !count) {
        std::printf("\n\tNull parameters are passed");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (len == 0) {
        *count = 0;
        // An empty template is accepted only for a search. Otherwise it is reported as class 0, as
        // it names no class.
        if (mode == TEMPLATE_OP_FIND) return ZYM2_SUCCESS;
        std::printf("\n\tInvalid Key class %d\n", 0);
        return ZYM2_ERR_INVALID_INPUT;
    }
    TemplateFacts f;
    StatusCode rc = scan_template(tmpl, len, &f);
    if (rc != ZYM2_SUCCESS) return rc;
    *count = f.count;
    // A search need not name a class, so for find only the entry lengths and duplicates are
    // checked.
    if (mode == TEMPLATE_OP_FIND) return ZYM2_SUCCESS;
    if (f.key_class < KEY_CLASS_PUBLIC || f.key_class > KEY_CLASS_SECRET) {
        std::printf("\n\tInvalid Key class %d\n", static_cast<int32_t>(f.key_class));
        return ZYM2_ERR_INVALID_INPUT;
    }
    // Only an explicit 0 conflicts with a nested template. If the wrap flag is absent it is still
    // -1 and the template may stand alone.
    if ((f.wrap == 0 && f.wrap_template) || (f.unwrap == 0 && f.unwrap_template)) {
        std::printf(
            "\n\tInvalid OBJ_ATTR_WRAP/UNWRAP value for OBJ_ATTR_WRAP_TEMPLATE/UNWRAP_TEMPLATE\n");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // A second walk is needed because the class may come after the attributes it governs, for
    // example a sensitive entry placed ahead of the class entry.
    TemplateCursor cur(tmpl, len);
    AttrEntry e;
    // The scan has already reached the proper end over these same bytes, so this loop cannot stop
    // early on a malformed entry.
    while (cur.next(&e) == Walk::kEntry) {
        // The checks read id and length from the header themselves, so they get the entry's start
        // and not its value. The first failure ends the validation.
        rc = template_validate_attribute(e.start, f.key_class, f.key_type, mode);
        if (rc != ZYM2_SUCCESS) {
            std::printf("\n\tValidation failed Key class %d and key type 0x%x %s\n",
                        static_cast<int32_t>(f.key_class), f.key_type, attr_type_to_name(e.id));
            return rc;
        }
    }
    return ZYM2_SUCCESS;
}

// Adds a closing message with the error code and returns the result unchanged.
extern "C" StatusCode validateTemplateFromUser2(uint32_t len, const uint8_t *tmpl, uint32_t *count,
                                                uint8_t mode) {
    StatusCode rc = validate_template_from_user_ext(len, tmpl, count, mode);
    if (rc != ZYM2_SUCCESS)
        std::printf("\n\tValidation of template is failed with error 0x%x\n", rc);
    return rc;
}

// Keeps a longer argument list for its callers; the third argument is ignored.
extern "C" StatusCode validateTemplateFromUser(uint32_t len, const uint8_t *tmpl, uint32_t,
                                               uint32_t *count, uint8_t mode) {
    return validateTemplateFromUser2(len, tmpl, count, mode);
}

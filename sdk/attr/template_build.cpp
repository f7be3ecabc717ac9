// CreateTemplate: the template of one key description (KeyAttrSet), entry
// by entry in the order the HSM expects, and the default usage bits of a
// key class. Runs on the caller's thread; returns a buffer the caller frees.
#include <cstdio>
#include <cstdlib>

#include "template_codec.h"

namespace {

using attr::TemplateWriter;

// The parts of a description every step looks at.
struct BuildCtx {
    // Both references point at objects owned by CreateTemplate, so a context must not outlive that
    // call.
    const KeyAttrSet &s;
    TemplateWriter &w;
    bool find;
    bool split;     // splittable key (1..254) or a parking key (ext_attr1 bit 0)
    bool creating;  // create, generate, derive or unwrap
};

// Always returns false, so a step can report and fail in one return statement.
bool build_failed(const char *msg) {
    std::printf("%s", msg);
    return false;
}

bool usage_bit(const KeyAttrSet &s, uint8_t bit) {
    return (s.usage_flags & bit) != 0;
}

// Called by put_identity for creating operations only. Each condition is joined to its write with
// &&, so an entry that does not apply is skipped, and a failure is reported only when a write was
// tried.
bool put_usage(BuildCtx &c) {
    const KeyAttrSet &s = c.s;
    TemplateWriter &w = c.w;
    // A split or parking key states all four usages, set or not, whatever its class and type.
    // Derive follows only when it is 0 or 1, since other values mean it was not given.
    if (c.split) {
        if (!w.boolean(OBJ_ATTR_WRAP, usage_bit(s, KEY_USAGE_WRAP)))
            return build_failed("Failed to copy OBJ_ATTR_WRAP attribute");
        if (!w.boolean(OBJ_ATTR_UNWRAP, usage_bit(s, KEY_USAGE_UNWRAP)))
            return build_failed("Failed to copy OBJ_ATTR_UNWRAP attribute");
        if (!w.boolean(OBJ_ATTR_SIGN, usage_bit(s, KEY_USAGE_SIGN)))
            return build_failed("Failed to copy OBJ_ATTR_SIGN attribute");
        if (!w.boolean(OBJ_ATTR_VERIFY, usage_bit(s, KEY_USAGE_VERIFY)))
            return build_failed("Failed to copy OBJ_ATTR_VERIFY attribute");
        if (s.derive <= 1 && !w.number(OBJ_ATTR_DERIVE, s.derive)) {
            std::printf("snprintf failed at %s %d\n", "CreateTemplate", __LINE__);
            return false;
        }
        return true;
    }
    // Outside the split case a derived key gets no usage entries from this step.
    if (s.op == TEMPLATE_OP_DERIVE) return true;
    // From here class and type decide. An AES secret key gets derive, wrap and unwrap, plus sign
    // and verify unless basic_only is set; an EC private key gets derive and unwrap; an RSA public
    // key gets wrap alone.
    bool secret = s.key_class == KEY_CLASS_SECRET;
    bool sym_wrap = secret && (s.key_type == KEY_TYPE_AES || s.key_type == KEY_TYPE_DES3);
    bool rsa_or_ec = s.key_type == KEY_TYPE_RSA || s.key_type == KEY_TYPE_EC;
    if ((secret || (s.key_class == KEY_CLASS_PRIVATE && s.key_type == KEY_TYPE_EC)) &&
        !w.number(OBJ_ATTR_DERIVE, s.derive))
        return build_failed("Failed to copy derive.");
    if ((sym_wrap || (s.key_class == KEY_CLASS_PUBLIC && rsa_or_ec)) &&
        !w.boolean(OBJ_ATTR_WRAP, usage_bit(s, KEY_USAGE_WRAP)))
        return build_failed("Failed to copy OBJ_ATTR_WRAP attribute");
    if ((sym_wrap || (s.key_class == KEY_CLASS_PRIVATE && rsa_or_ec)) &&
        !w.boolean(OBJ_ATTR_UNWRAP, usage_bit(s, KEY_USAGE_UNWRAP)))
        return build_failed("Failed to copy OBJ_ATTR_UNWRAP attribute");
    if (secret && !s.basic_only) {
        if (!w.boolean(OBJ_ATTR_SIGN, usage_bit(s, KEY_USAGE_SIGN)))
            return build_failed("Failed to copy OBJ_ATTR_SIGN attribute");
        if (!w.boolean(OBJ_ATTR_VERIFY, usage_bit(s, KEY_USAGE_VERIFY)))
            return build_failed("Failed to copy OBJ_ATTR_VERIFY attribute");
    }
    return true;
}

// Class, secure-machine flag, usage, key type and token (with sessions).
bool put_identity(BuildCtx &c) {
    const KeyAttrSet &s = c.s;
    TemplateWriter &w = c.w;
    if (s.key_class != ZYM2_ANY && !w.number(OBJ_ATTR_CLASS, static_cast<int32_t>(s.key_class)))
        return build_failed("Failed to copy key class.");
    if (!s.basic_only && s.secure_machine_only &&
        !w.number(OBJ_ATTR_SECURE_MACHINE_ONLY, s.secure_machine_only))
        return false;
    // Usage goes between the class and the key type; moving this call changes the entry order of
    // the template.
    if (c.creating && !put_usage(c)) return false;
    // ZYM2_ANY means no type was given. A find or another non-creating operation may leave it out,
    // but a key cannot be created without one. The token below follows the same rule, with 255 as
    // its unset value.
    if (s.key_type != ZYM2_ANY) {
        if (!w.number(OBJ_ATTR_KEY_TYPE, static_cast<int32_t>(s.key_type)))
            return build_failed("Failed to copy key type.");
    } else if (c.creating) {
        return false;
    }
    if (s.token != 255) {
        if (!w.number(OBJ_ATTR_TOKEN, s.token)) return build_failed("Failed to copy key location.");
    } else if (c.creating) {
        return false;
    }
    // Sessions are written only for token 0. put_sessions works on the caller's own handle array,
    // not on a copy.
    if (s.token == 0 && s.session_count) {
        if (!s.session_handles) return false;
        if (!attr::put_sessions(w, s.session_handles, s.session_count)) return false;
    }
    return true;
}

// Owners, quorum values, split flags, label and id.
bool put_sharing(BuildCtx &c) {
    const KeyAttrSet &s = c.s;
    TemplateWriter &w = c.w;
    // One owner is counted beyond the listed users. With user_count 2 there are 3 owners, so a
    // quorum of 3 is accepted and 4 is refused.
    uint32_t owners = s.user_count + 1u;
    if (!attr::put_owner_count(w, owners)) return build_failed("Failed to copy key owner count.");
    // A quorum larger than the number of owners could never be met. Zero skips the test, yet it is
    // still written further down.
    if (s.manage_m_value && s.manage_m_value > owners) {
        std::printf("key m_value = %u and shared user count = %u\n", s.manage_m_value, owners);
        return false;
    }
    if (s.use_key_m_value && s.use_key_m_value > owners) {
        std::printf("key m_value = %u and shared user count = %u\n", s.use_key_m_value, owners);
        return false;
    }
    if (!s.user_ids && s.user_count) {
        std::printf("Invalid pUsers param Info with UserCount %u\n", s.user_count);
        return false;
    }
    if (s.user_count && !attr::put_users(w, s.user_ids, s.user_count))
        return build_failed("Failed to copy user attribute");
    // Both quorum entries are written every time, including when their values are 0, so a template
    // always carries them.
    if (!attr::put_m_value(w, s.manage_m_value) || !attr::put_m_value2(w, s.use_key_m_value))
        return false;
    // 255 marks the split flags as not given; other non-zero values are written as true. The
    // is_split flag is used as a search value only.
    if (s.splittable != 255 && !w.boolean(OBJ_ATTR_SPLITTABLE, s.splittable != 0)) return false;
    if (c.find && s.is_split != 255 && !w.boolean(OBJ_ATTR_IS_SPLIT, s.is_split != 0)) return false;
    if (s.label && s.label_len && !w.bytes(OBJ_ATTR_LABEL, s.label, s.label_len)) return false;
    if (s.id && s.id_len && !w.bytes(OBJ_ATTR_ID, s.id, s.id_len)) return false;
    return true;
}

// Encrypt, decrypt, verify, sign and the protection flags.
bool put_capabilities(BuildCtx &c) {
    const KeyAttrSet &s = c.s;
    TemplateWriter &w = c.w;
    bool cls4_or_rsa = s.key_class == KEY_CLASS_SECRET || s.key_type == KEY_TYPE_RSA;
    bool public_outside_find = s.key_class == KEY_CLASS_PUBLIC && !c.find;
    // Outside a find, a private key gets sign set to true here regardless of its usage flags, and
    // a public key gets verify in the same way. Encrypt follows the usage flags and is written for
    // split, secret or RSA keys; a find writes it only for split ones.
    if (s.key_class != KEY_CLASS_PRIVATE || c.find) {
        if ((c.split || (!c.find && cls4_or_rsa)) &&
            !w.boolean(OBJ_ATTR_ENCRYPT, usage_bit(s, KEY_USAGE_ENCRYPT)))
            return false;
        if (public_outside_find && !w.boolean(OBJ_ATTR_VERIFY, true)) return false;
    } else if (!w.boolean(OBJ_ATTR_SIGN, true)) {
        return false;
    }
    // Decrypt mirrors encrypt, except that it skips public keys outside a find and includes
    // private ones. An RSA private key gets it, while an EC private key does so only when it is
    // split.
    if (!public_outside_find && (c.split || (!c.find && cls4_or_rsa)) &&
        !w.boolean(OBJ_ATTR_DECRYPT, usage_bit(s, KEY_USAGE_DECRYPT)))
        return false;
    // New private and secret keys are always marked private and sensitive; the description has no
    // say in it. Extractable is written only when it is 0 or 1.
    if (!c.find && (s.key_class == KEY_CLASS_PRIVATE || s.key_class == KEY_CLASS_SECRET)) {
        if (!w.boolean(OBJ_ATTR_PRIVATE, true) || !w.boolean(OBJ_ATTR_SENSITIVE, true))
            return false;
        if (s.extractable <= 1 && !w.boolean(OBJ_ATTR_EXTRACTABLE, s.extractable == 1))
            return false;
    }
    return true;
}

// Value length, public exponent, modulus or CRT length, modulus bits, curve.
bool put_key_size(BuildCtx &c) {
    const KeyAttrSet &s = c.s;
    TemplateWriter &w = c.w;
    bool rsa = s.key_type == KEY_TYPE_RSA;
    bool unwrap = s.op == TEMPLATE_OP_UNWRAP;
    if (s.key_class == KEY_CLASS_SECRET && s.value_len &&
        !w.number(OBJ_ATTR_VALUE_LEN, static_cast<int32_t>(s.value_len)))
        return build_failed("Failed to copy key length.");
    if (s.public_exponent) {
        // Stays true when no branch applies, so an exponent that does not suit the key is passed
        // over rather than treated as an error.
        bool ok = true;
        if (s.key_class == KEY_CLASS_PUBLIC && (rsa || c.find))
            ok = w.number(OBJ_ATTR_PUBLIC_EXPONENT, s.public_exponent);
        else if (rsa && unwrap && s.key_class == KEY_CLASS_PRIVATE)
            ok = w.be32(OBJ_ATTR_PUBLIC_EXPONENT, static_cast<uint32_t>(s.public_exponent));
        else if (rsa && unwrap)
            ok = w.number(OBJ_ATTR_PUBLIC_EXPONENT, s.public_exponent);
        if (!ok) return build_failed("Failed to copy public exponent.");
    }
    if (rsa || c.find) {
        bool modulus_written = false;
        // The modulus buffer must hold modulus_bits / 8 bytes: 2048 bits means 256 bytes are
        // copied.
        if (s.modulus && s.modulus_bits && (s.op == TEMPLATE_OP_CREATE || c.find)) {
            if (!w.bytes(OBJ_ATTR_MODULUS, s.modulus, s.modulus_bits / 8)) return false;
            modulus_written = true;
        }
        // The CRT length is written only if the modulus was not, so a find that supplies both
        // searches by the modulus.
        if (!modulus_written && s.crt_len && (unwrap || c.find) &&
            !w.number(OBJ_ATTR_VENDOR_DEFINED, s.crt_len))
            return build_failed("Failed to copy CRT length.");
    }
    bool rsa_or_dsa = rsa || s.key_type == KEY_TYPE_DSA;
    // An unwrap writes the bit length for any class and type. Otherwise it is for RSA and DSA
    // public keys and for generating DSA keys.
    if (s.modulus_bits &&
        ((rsa_or_dsa && s.key_class == KEY_CLASS_PUBLIC) ||
         (s.key_type == KEY_TYPE_DSA && s.op == TEMPLATE_OP_GENERATE) || unwrap) &&
        !w.number(OBJ_ATTR_MODULUS_BITS, static_cast<int32_t>(s.modulus_bits)))
        return build_failed("Failed to copy Modulus length.");
    // A curve travels under the same id as the modulus length, so a reader needs the key type to
    // tell the two apart.
    if (s.curve_id && (s.key_type == KEY_TYPE_EC || c.find) &&
        !w.number(OBJ_ATTR_MODULUS_BITS, static_cast<int32_t>(s.curve_id)))
        return build_failed("Failed to copy curve ID.");
    return true;
}

// The flags say which of the two templates suits the key; one that is absent or empty is skipped
// without failing.
bool put_templates(TemplateWriter &w, const KeyAttrSet &s, bool wrap, bool unwrap) {
    if (wrap && s.wrap_template && s.wrap_template_len &&
        !w.bytes(OBJ_ATTR_WRAP_TEMPLATE, s.wrap_template, s.wrap_template_len))
        return false;
    if (unwrap && s.unwrap_template && s.unwrap_template_len &&
        !w.bytes(OBJ_ATTR_UNWRAP_TEMPLATE, s.unwrap_template, s.unwrap_template_len))
        return false;
    return true;
}

// The extra search values of a find.
bool put_find_extras(BuildCtx &c) {
    const KeyAttrSet &s = c.s;
    TemplateWriter &w = c.w;
    if (s.key_class == KEY_CLASS_PUBLIC) {
        // The prime is written only along with its bit length, which also gives the byte count:
        // 1024 bits copy 128 bytes.
        if (s.prime_bits) {
            if (!w.number(OBJ_ATTR_PRIME_BITS, static_cast<int32_t>(s.prime_bits)))
                return build_failed("Failed to copy prime length.");
            if (s.prime && !w.bytes(OBJ_ATTR_PRIME, s.prime, s.prime_bits / 8)) return false;
        }
        if (s.base && s.base_len && !w.bytes(OBJ_ATTR_BASE, s.base, s.base_len)) return false;
    }
    if (s.kcv && s.kcv_len && !w.bytes(OBJ_ATTR_KCV, s.kcv, s.kcv_len)) return false;
    // A basic search ends here, after the check value and before the remaining search values.
    if (s.basic_only) return true;
    if (s.ekcv && s.ekcv_len && !w.bytes(OBJ_ATTR_EKCV, s.ekcv, s.ekcv_len)) return false;
    if (s.key_gen_mech && !w.number(OBJ_ATTR_KEY_GEN_MECH, static_cast<int32_t>(s.key_gen_mech)))
        return build_failed("Failed to copy key gen attribute.");
    if (s.derive <= 1 && !w.number(OBJ_ATTR_DERIVE, s.derive)) return false;
    return put_templates(w, s, true, true);
}

bool build(BuildCtx &c) {
    const KeyAttrSet &s = c.s;
    // Refuses an impossible class and type pair before anything is written.
    if (!attr::class_type_ok(s.key_class, s.key_type)) return false;
    if (!put_identity(c) || !put_sharing(c) || !put_capabilities(c) || !put_key_size(c))
        return false;
    // Both 0 and 255 mean there is nothing to write; 255 is the unset value.
    if (s.ext_attr1 != 0 && s.ext_attr1 != 255 && !c.w.be64(OBJ_EXT_ATTR1, s.ext_attr1))
        return false;
    if (s.key_class == KEY_CLASS_PRIVATE && s.always_authenticate &&
        !c.w.boolean(OBJ_ATTR_ALWAYS_AUTHENTICATE, true))
        return build_failed("Failed to copy OBJ_ATTR_ALWAYS_AUTHENTICATE attribute");
    if (!c.find) {
        if (s.basic_only) return true;
        // A public key can take only a wrap template and a private key only an unwrap template; a
        // secret key can take both.
        return put_templates(c.w, s, s.key_class != KEY_CLASS_PRIVATE,
                             s.key_class != KEY_CLASS_PUBLIC);
    }
    return put_find_extras(c);
}

}  // namespace

// Returns null on any failure, and then *len and *count are left as they were. On success the
// buffer is to be released with free.
extern "C" uint8_t *CreateTemplate(const KeyAttrSet *set, uint32_t *len, uint32_t *count) {
    if (!set || !len || !count) return nullptr;
    uint8_t *buf = attr::new_template_buffer();
    if (!buf) return nullptr;
    TemplateWriter w(buf, "CreateTemplate");
    // The test for 255 must come first: 255 has bit 0 set, so an unset value would otherwise look
    // like a parking key.
    bool parking = set->ext_attr1 != 255 && (set->ext_attr1 & 1) != 0;
    BuildCtx c{*set, w, set->op == TEMPLATE_OP_FIND,
               (set->splittable >= 1 && set->splittable <= 254) || parking,
               attr::is_creating_op(set->op)};
    // A failed step may leave entries already written, so the whole buffer is dropped rather than
    // returned in part.
    if (!build(c)) {
        std::free(buf);
        return nullptr;
    }
    *len = w.length();
    *count = w.count();
    return buf;
}

// Changes the description in place and must run before CreateTemplate reads it. Usage bits are
// added to those already set, except for split or parking keys, where they are cleared.
extern "C" void default_attributes_for_backward_compatibility(KeyAttrSet *set, uint32_t key_class) {
    if (!set) return;
    const uint32_t kNidEd25519 = 1087;
    if (key_class == KEY_CLASS_PUBLIC) {
        set->usage_flags |= KEY_USAGE_WRAP | KEY_USAGE_ENCRYPT;
    } else if (key_class == KEY_CLASS_PRIVATE) {
        set->usage_flags |= KEY_USAGE_UNWRAP | KEY_USAGE_DECRYPT;
        // Depends on curve_id, which must therefore be filled in before this call.
        if (set->curve_id != kNidEd25519) set->derive = 1;  // Ed25519 keys never derive
    } else if (set->splittable == 1 || (set->ext_attr1 != 255 && (set->ext_attr1 & 1))) {
        // Clears the low six usage bits and keeps the top two: 0xFF becomes 0xC0.
        set->usage_flags &= static_cast<uint8_t>(~0x3F);
        set->derive = 0;
    } else {
        set->usage_flags |=
            KEY_USAGE_WRAP | KEY_USAGE_UNWRAP | KEY_USAGE_ENCRYPT | KEY_USAGE_DECRYPT;
        set->derive = 1;
    }
}

// Helpers of the key-creating requests: key type and size rules, default
// usage bits, the public key's choices shared with the private key, a look
// into a template, and the label rule. Stateless; any thread.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "backend.h"
#include "key_requests.h"
#include "template_codec.h"

namespace {

constexpr uint32_t kNidX25519 = 1034;
constexpr uint32_t kNidX448 = 1035;
constexpr uint32_t kNidEd25519 = 1087;
// The six low usage bits. Bits 6 and 7 lie outside and survive wherever this mask is applied.
constexpr uint8_t kAllUsage = 0x3F;

bool parking_key(const KeyAttrSet &s) {
    return (s.ext_attr1 & 1) != 0;  // 255 (not set) counts
}

}  // namespace

// Compares whole words: "Public" is reserved, "publicity" with its 9 characters is not. The scan
// stops at a zero byte or at len, so the label needs no terminator.
bool zym2::keys::reserved_label(const char *label, uint32_t len) {
    if (!label) return false;
    size_t n = strnlen(label, len);
    return (n == 6 && strncasecmp(label, "public", 6) == 0) ||
           (n == 7 && strncasecmp(label, "private", 7) == 0);
}

// Single DES has no entry and gives 0, like an unknown type.
uint32_t zym2::keys::secret_mechanism(uint32_t key_type) {
    switch (key_type) {
        case KEY_TYPE_GENERIC_SECRET:
            return 848;
        case KEY_TYPE_RC4:
            return 272;
        case KEY_TYPE_DES3:
            return 305;
        case KEY_TYPE_AES:
            return 4224;
        default:
            return 0;
    }
}

// check_pair turns the 0 into an invalid-input status, so a pair type missing here cannot be
// generated through the record form.
uint32_t zym2::keys::pair_mechanism(uint32_t key_type) {
    switch (key_type) {
        case KEY_TYPE_RSA:
            return 10;
        case KEY_TYPE_DSA:
            return 16;
        case KEY_TYPE_EC:
            return 4160;
        default:
            return 0;
    }
}

// Reports no error: a template that breaks off early simply gives the count reached so far.
uint32_t zym2::keys::template_entries(const uint8_t *tmpl, uint32_t len) {
    attr::TemplateCursor cur(tmpl, len);
    attr::AttrEntry e;
    uint32_t n = 0;
    while (cur.next(&e) == attr::Walk::kEntry) ++n;
    return n;
}

void zym2::keys::apply_extras(KeyAttrSet &s, const TemplateExtras *x) {
    if (!x) {
        // Set here but not cleared in the other branch, so with a record the set keeps the value
        // it came with.
        s.basic_only = 1;
        return;
    }
    s.wrap_template = x->wrap_template;
    s.unwrap_template = x->unwrap_template;
    s.wrap_template_len = x->wrap_template_len;
    s.unwrap_template_len = x->unwrap_template_len;
    s.derive = x->derive;
    s.ekcv = x->ekcv;
    s.ekcv_len = x->ekcv_len;
    s.key_gen_mech = x->key_gen_mech;
    s.secure_machine_only = x->secure_machine_only;
    // Both bits are cleared first, so the record can switch sign and verify off as well as on.
    // Only bit 0 of each field counts: a value of 2 means off.
    s.usage_flags = static_cast<uint8_t>((s.usage_flags & ~(KEY_USAGE_SIGN | KEY_USAGE_VERIFY)) |
                                         ((x->sign & 1) ? KEY_USAGE_SIGN : 0) |
                                         ((x->verify & 1) ? KEY_USAGE_VERIFY : 0));
}

// Prints a message for a bad size, but an unknown key type returns false silently.
extern "C" bool is_valid_symmetric_key_type_size(uint32_t key_type, uint32_t key_size) {
    bool ok;
    switch (key_type) {
        case KEY_TYPE_GENERIC_SECRET:
            ok = key_size <= 4096;
            break;
        case KEY_TYPE_RC4:
            ok = key_size <= 256;
            break;
        case KEY_TYPE_DES:
            ok = key_size == 8;
            break;
        case KEY_TYPE_DES3:
            ok = key_size == 24;
            break;
        case KEY_TYPE_AES:
            ok = key_size == 16 || key_size == 24 || key_size == 32;
            break;
        default:
            return false;
    }
    if (!ok)
        std::printf("\n Error passed key size %u invalid for key type %u\n", key_size, key_type);
    return ok;
}

// Overwrites usage choices instead of filling gaps, so a caller's own bits must be set after this
// call.
extern "C" void default_attributes(KeyAttrSet *s) {
    if (!s) return;
    s->usage2 &= 1;
    if (s->key_class == KEY_CLASS_PRIVATE) {
        // Keeps bits 6 and 7 and replaces the six below.
        s->usage_flags = static_cast<uint8_t>((s->usage_flags & 0xC0) | KEY_USAGE_UNWRAP |
                                              KEY_USAGE_DECRYPT | KEY_USAGE_SIGN);
    } else if (s->key_class == KEY_CLASS_SECRET) {
        // A splittable or parking secret key loses all six low usage bits; any other gets all six.
        if (s->splittable != 0 || parking_key(*s))
            s->usage_flags &= static_cast<uint8_t>(~kAllUsage);
        else
            s->usage_flags |= kAllUsage;
    } else if (s->key_class == KEY_CLASS_PUBLIC) {
        s->derive = 0;
        // The mask keeps bit 5 too, unlike the private case.
        s->usage_flags = static_cast<uint8_t>((s->usage_flags & 0xE0) | KEY_USAGE_WRAP |
                                              KEY_USAGE_ENCRYPT | KEY_USAGE_VERIFY);
    }
    // The curve masks must follow the class defaults: they only take bits away, and the defaults
    // would put them back. Without backend support for them the defaults stand.
    if (s->key_type != KEY_TYPE_EC || !sdk_backend.builders->ec_curve_usage_masks) return;
    if (s->curve_id == kNidX25519 || s->curve_id == kNidX448)
        s->usage_flags &= 0xC3;  // key agreement only: wrap and unwrap
    else if (s->curve_id == kNidEd25519)
        s->usage_flags &= 0xF3;  // signatures only: no encrypt or decrypt
}

// ZymGenerateKeyPairCommon does not call this, so a caller who wants shared values runs it
// beforehand.
extern "C" void copy_public_attr_to_priv_attr(KeyGenArgs *a) {
    if (!a) return;
    const KeyAttrSet &pub = a->attrs;
    KeyAttrSet &priv = a->private_attrs;
    priv.key_type = pub.key_type;
    priv.modulus_bits = pub.modulus_bits;
    priv.crt_len = pub.crt_len;
    priv.public_exponent = pub.public_exponent;
    priv.token = pub.token;
    priv.extractable = pub.extractable;
    // Only bit 1 crosses over: public 2 with private 1 gives 3, public 0 with private 3 gives 1.
    // An unset private value starts from 0, so that the ones in 255 do not pass for choices. An
    // unset public value changes nothing.
    if (pub.ext_attr1 != 255) {
        uint64_t own = priv.ext_attr1 == 255 ? 0 : priv.ext_attr1;
        priv.ext_attr1 = (own & ~uint64_t{2}) | (pub.ext_attr1 & 2);  // parkable
    }
    priv.session_handles = pub.session_handles;
    priv.session_count = pub.session_count;
    priv.user_ids = pub.user_ids;
    priv.user_count = pub.user_count;
    priv.manage_m_value = pub.manage_m_value;
    // Copies the pointer, not the text: both sets then share one label, which must outlive them.
    priv.label = pub.label;
    priv.label_len = pub.label_len;
    priv.id = pub.id;
    priv.id_len = pub.id_len;
    priv.use_key_m_value = pub.use_key_m_value;
}

// The result points into tmpl at the entry's start, so it is good only as long as that buffer.
// With duplicate ids the first wins; null means not found before the walk stopped.
extern "C" const uint8_t *get_attribute_template(const uint8_t *tmpl, uint32_t id, uint32_t len) {
    if (!tmpl) {
        std::printf("%s %d pTemplate is NULL\n", "get_attribute_template", __LINE__);
        return nullptr;
    }
    attr::TemplateCursor cur(tmpl, len);
    attr::AttrEntry e;
    while (cur.next(&e) == attr::Walk::kEntry)
        if (e.id == id) return e.start;
    return nullptr;
}

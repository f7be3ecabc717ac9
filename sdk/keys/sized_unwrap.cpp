// The sized unwrap: a key size and modulus length checked against the
// wrapped input (or against the template a wrapped-key blob carries), the
// template made or taken, given a value length when it has none, and the
// unwrap request sent. Stateless; any thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "template_codec.h"
#include "wrap_internal.h"

using namespace zym2;
using namespace zym2::keys;
using namespace zym2::wrap;

namespace {

// An entry starts with a 4-byte id and a 4-byte length, as with_value_len() writes them, so a
// shorter template cannot hold even one.
constexpr uint32_t kMinTemplate = 8;

bool is_secret_type(uint32_t t) {
    return t == KEY_TYPE_GENERIC_SECRET || t == KEY_TYPE_RC4 || t == KEY_TYPE_DES ||
           t == KEY_TYPE_DES3 || t == KEY_TYPE_AES;
}

bool is_pair_type(uint32_t t) {
    return t == KEY_TYPE_RSA || t == KEY_TYPE_DSA || t == KEY_TYPE_EC;
}

// Prints the refusal and returns its code, so that check_blob() and check_bare() can refuse a
// modulus length in one statement.
StatusCode modbits_refused(uint32_t bits, uint32_t key_type) {
    std::printf(
        "Error : Don't pass modbits for symmetric, ECDSA and DSA(no template case) modbits "
        "%u keytype %u\n",
        bits, key_type);
    return ZYM2_ERR_INVALID_INPUT;
}

// The decimal value of an attribute of the template, or false.
bool template_number(const uint8_t *tmpl, uint32_t len, uint32_t id, uint32_t *out) {
    attr::TemplateCursor cur(tmpl, len);
    attr::AttrEntry e;
    // The first entry with the id wins. Any walk result other than kEntry ends the search, so an
    // entry behind a malformed one counts as absent, and *out is then left alone.
    while (cur.next(&e) == attr::Walk::kEntry) {
        if (e.id != id) continue;
        *out = attr::value_number(e.value, e.len);
        return true;
    }
    return false;
}

// Size and modulus rules against a blob's template.
StatusCode check_blob(const uint8_t *tmpl, uint32_t t_len, uint32_t key_type, uint32_t size,
                      uint32_t bits, uint32_t mechanism) {
    uint32_t type = 0, value = 0;
    if (!template_number(tmpl, t_len, OBJ_ATTR_KEY_TYPE, &type)) {
        std::printf("Error : Attribute type not found");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // The blob's template goes into the request in place of one built from the arguments, so the
    // arguments have to agree with it, the key type first.
    if (type != key_type) {
        std::printf("Error : Passed key type %d and template key type %d not macthing\n",
                    static_cast<int>(key_type), static_cast<int>(type));
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (key_type >= 32) {
        std::printf("Invalid key type(%u)\n", key_type);
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (is_secret_type(key_type)) {
        // Under kMechAesKwPkcs5 the caller has already refused a non-zero size, which leaves
        // nothing to compare with the template.
        if (mechanism != kMechAesKwPkcs5) {
            if (!is_valid_symmetric_key_type_size(key_type, size)) return ZYM2_ERR_INVALID_INPUT;
            if (!template_number(tmpl, t_len, OBJ_ATTR_VALUE_LEN, &value)) {
                std::printf("Error : Attribute value not found");
                return ZYM2_ERR_INVALID_INPUT;
            }
            if (value != size) {
                std::printf("Error : Passed key size %d and template key size %d not matching\n",
                            static_cast<int>(size), static_cast<int>(value));
                return ZYM2_ERR_INVALID_INPUT;
            }
        }
        return bits ? modbits_refused(bits, key_type) : ZYM2_SUCCESS;
    }
    if (!is_pair_type(key_type)) {
        std::printf("Invalid key type(%u)\n", key_type);
        return ZYM2_ERR_INVALID_INPUT;
    }
    // EC keys have no modulus length, so the template is not searched for one. For pair types the
    // size argument is not compared here.
    if (key_type == KEY_TYPE_EC) {
        if (!bits) return ZYM2_SUCCESS;
        std::printf("Don't pass mod bits for ECDSA key type");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // RSA and DSA are left. The template must carry the modulus length and it must equal bits, so
    // passing 0 does not skip the comparison.
    if (!template_number(tmpl, t_len, OBJ_ATTR_MODULUS_BITS, &value)) {
        std::printf("Error : Attribute value not found");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (value != bits) {
        std::printf("Error : Passed modules bits %d and template modules bits %d not matching\n",
                    static_cast<int>(bits), static_cast<int>(value));
        return ZYM2_ERR_INVALID_INPUT;
    }
    return ZYM2_SUCCESS;
}

// Size and modulus rules against the bare input; the class of the key.
StatusCode check_bare(uint32_t key_type, uint32_t size, uint32_t bits, uint32_t mechanism,
                      uint32_t in_len, uint32_t *key_class) {
    // No size is checked against the input for pair types. Only RSA may bring a modulus length,
    // which later goes into the template that SetTemplate3 builds.
    if (is_pair_type(key_type)) {
        if (bits && key_type != KEY_TYPE_RSA) return modbits_refused(bits, key_type);
        *key_class = KEY_CLASS_PRIVATE;
        return ZYM2_SUCCESS;
    }
    if (!is_secret_type(key_type)) {
        std::printf("Error : Invalid key type(%u)\n", key_type);
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (bits) return modbits_refused(bits, key_type);
    // kMechAesKwPkcs5 skips the size rules because its size is 0 by now. For the other two the
    // size is known to be non-zero.
    if (mechanism == kMechAesKw || mechanism == kMechAesKwp) {
        if (!is_valid_symmetric_key_type_size(key_type, size)) return ZYM2_ERR_INVALID_INPUT;
        // The wrap adds the 8-byte initial value and, for RFC 5649, up to
        // 7 pad bytes; RFC 3394 pads nothing but whole blocks.
        uint32_t n = in_len >= 8 ? in_len - 8 : 0;
        // Example: 40 bytes of input give n = 32. Under kMechAesKw sizes 24 to 32 pass this range,
        // under kMechAesKwp 25 to 32, so 24 is refused there.
        uint32_t overhead = mechanism == kMechAesKw ? 8 : 7;
        // Input of 8 bytes or less gives n = 0, which refuses every non-zero size.
        if (size > n) {
            std::printf("Error :  Passed key size %u and atmost expected key size %u \n", size, n);
            return ZYM2_ERR_INVALID_INPUT;
        }
        // The first test keeps n - overhead from wrapping below zero; when n is no larger than the
        // overhead there is no lower bound.
        if (n > overhead && size < n - overhead) {
            std::printf("Error : Passed key size %u and atleast expected key size %u", size,
                        n - overhead);
            return ZYM2_ERR_INVALID_INPUT;
        }
    }
    *key_class = KEY_CLASS_SECRET;
    return ZYM2_SUCCESS;
}

// The template with an OBJ_ATTR_VALUE_LEN of `size` added, in a 4096-byte
// copy the caller frees.
StatusCode with_value_len(const uint8_t *tmpl, uint32_t len, uint32_t size, uint8_t **out,
                          uint32_t *out_len) {
    // A 32-bit number has at most 10 digits, so the text and its terminator fit in 16 bytes.
    char text[16];
    int n = std::snprintf(text, sizeof text, "%u", size);
    // len is held to the maximum before it enters the sum, so the sum cannot wrap. The new entry
    // has to fit behind the old ones in the same fixed-size copy.
    if (!tmpl || len < kMinTemplate || len > ZYM2_TEMPLATE_MAX ||
        len + 8 + static_cast<uint32_t>(n) > ZYM2_TEMPLATE_MAX) {
        std::printf(
            "template is null or ulCurTemplateSize less than min attr size or "
            "ulCurTemplateSize more than max supported");
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint8_t *copy = static_cast<uint8_t *>(std::calloc(ZYM2_TEMPLATE_MAX, 1));
    if (!copy) {
        std::printf("memory allocation failure for new template");
        return ZYM2_ERR_ALLOC;
    }
    std::memcpy(copy, tmpl, len);
    // The value is stored as decimal text without a terminator, the form template_number() reads.
    // For size 32 the length word is 2, the text is "32" and the template grows by 10 bytes.
    put_be32(copy + len, OBJ_ATTR_VALUE_LEN);
    put_be32(copy + len + 4, static_cast<uint32_t>(n));
    std::memcpy(copy + len + 8, text, static_cast<size_t>(n));
    *out = copy;
    *out_len = len + 8 + static_cast<uint32_t>(n);
    return ZYM2_SUCCESS;
}

// Templates made or copied here, freed when the call ends.
struct Owned {
    uint8_t *made = nullptr;
    uint8_t *grown = nullptr;
    ~Owned() {
        std::free(made);
        std::free(grown);
    }
};

}  // namespace

// The template comes either from the front of the input, when template_flag is set, or from the
// arguments. Both ways then share the validation, the added value length and the final unwrap.
extern "C" StatusCode Zym2UnWrapKeyWithSize(
    uint32_t session, uint8_t *in, uint32_t in_len, uint64_t unwrapping_key, const uint8_t *iv,
    uint32_t key_type, uint32_t key_size, uint32_t modulus_bits, uint32_t template_flag,
    const char *label, uint32_t label_len, uint64_t *new_handle, uint8_t token, uint8_t extractable,
    uint32_t mechanism, int32_t *request_id) {
    if (!in || !new_handle) return ZYM2_ERR_INVALID_INPUT;
    uint8_t *tmpl = nullptr;
    uint32_t t_len = 0, count = 0;
    const uint8_t *wrapped = in;
    uint32_t wrapped_len = in_len;
    if (template_flag) {
        // The result is the offset at which the wrapped key begins, and 0 means failure. With 200
        // bytes of input and an offset of 160, the last 40 are unwrapped.
        uint32_t at = decodeTemplate(in, in_len, token, mechanism, &tmpl, &t_len, &count);
        if (!at) {
            std::printf("Error : Template decode failed wrapped key length %d\n",
                        static_cast<int>(in_len));
            return ZYM2_ERR_INVALID_INPUT;
        }
        wrapped = in + at;
        wrapped_len = in_len - at;
    }
    if (!is_aes_kw(mechanism)) {
        std::printf("Error : Mechanism %u not supported\n", mechanism);
        return ZYM2_ERR_INVALID_INPUT;
    }
    // This test and the next tie the size to the mechanism: zero for kMechAesKwPkcs5, non-zero for
    // the other two. check_blob() and check_bare() rely on it.
    if (mechanism == kMechAesKwPkcs5 && key_size) {
        std::printf("Error : Key size should not be passed for CRYPTO_MECH_AES_KEY_WRAP_PKCS_PAD");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (mechanism != kMechAesKwPkcs5 && !key_size) {
        std::printf("Error : Key size is zero for mech %u\n", mechanism);
        return ZYM2_ERR_INVALID_INPUT;
    }
    Owned owned;
    StatusCode rc;
    if (template_flag) {
        rc = check_blob(tmpl, t_len, key_type, key_size, modulus_bits, mechanism);
    } else {
        uint32_t key_class = 0;
        rc = check_bare(key_type, key_size, modulus_bits, mechanism, in_len, &key_class);
        // This return must come before SetTemplate3, since key_class is set only when check_bare()
        // succeeds.
        if (rc != ZYM2_SUCCESS) return rc;
        owned.made = SetTemplate3(device_of(session), TEMPLATE_OP_UNWRAP, key_class, key_type,
                                  token, nullptr, 0, nullptr, 0, 0, nullptr, 0, label, label_len,
                                  nullptr, 0, key_size, modulus_bits, nullptr, 0, 0, 0, 0, nullptr,
                                  0, nullptr, extractable, nullptr, &t_len, &count);
        if (!owned.made) return ZYM2_ERR_TEMPLATE_SETUP;
        tmpl = owned.made;
    }
    // A refusal from check_blob() skips the validation and leaves by the return below. Validation
    // sees the template before a value length is added.
    if (rc == ZYM2_SUCCESS) rc = validateTemplateFromUser2(t_len, tmpl, &count, TEMPLATE_OP_UNWRAP);
    if (rc != ZYM2_SUCCESS) return rc;
    uint32_t unused;
    // Only the presence of the entry matters, so the number read is dropped.
    if (!template_number(tmpl, t_len, OBJ_ATTR_VALUE_LEN, &unused)) {
        // The old length is passed by value, so it is still intact in the callee when t_len
        // receives the new one.
        rc = with_value_len(tmpl, t_len, key_size, &owned.grown, &t_len);
        if (rc != ZYM2_SUCCESS) return rc;
        tmpl = owned.grown;
        // The count travels with the template and its length, so it has to include the entry just
        // added.
        ++count;
    }
    // Passes the wrapped key without the blob's template in front, and the template separately.
    return Zym2UnwrapWithTemplateCommon(session, 1, mechanism, 0xFF, iv, 8, wrapped, wrapped_len,
                                        tmpl, t_len, count, unwrapping_key, new_handle, nullptr,
                                        nullptr, nullptr, nullptr, request_id, token);
}

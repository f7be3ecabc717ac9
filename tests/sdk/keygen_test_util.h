// What the key-creation tests share: small caller templates, request
// bodies, argument records of each kind of key and scripted replies with
// attribute blocks.
#ifndef KEYGEN_TEST_UTIL_H
#define KEYGEN_TEST_UTIL_H

#include "capturing_hook.h"
#include "key_cases.h"
#include "zym2_keygen.h"

namespace keygentest {

using cases::kMasked;
using cases::kSession;
using keycases::concat;
using keycases::entry;

// Built on the first call and shared by later ones, so a test that needs a variation must copy it.
// Each value is decimal text ending in a newline.
inline const Bytes &secret_template() {
    static const Bytes t = concat({entry(OBJ_ATTR_CLASS, "4\n"), entry(OBJ_ATTR_KEY_TYPE, "31\n")});
    return t;
}
inline const Bytes &public_template() {
    static const Bytes t = concat({entry(OBJ_ATTR_CLASS, "2\n"), entry(OBJ_ATTR_KEY_TYPE, "0\n")});
    return t;
}
inline const Bytes &private_template() {
    static const Bytes t = concat({entry(OBJ_ATTR_CLASS, "3\n"), entry(OBJ_ATTR_KEY_TYPE, "0\n")});
    return t;
}
inline uint32_t size_of(const Bytes &b) {
    return static_cast<uint32_t>(b.size());
}

// Bytes 4 to 11 stay zero. A size below 24 makes Layout throw, and a larger one leaves a zeroed
// tail after the mechanism.
inline Bytes generate_body(uint32_t word0, uint32_t word16, uint32_t mechanism, size_t size = 24) {
    return Layout(size).be32(0, word0).be32(12, kMasked).be32(16, word16).be32(20, mechanism);
}

// Works on its own copy, so one expected request can serve with several timeouts; Captured starts
// at 120.
inline Captured timed(Captured c, uint32_t timeout) {
    c.timeout_s = timeout;
    return c;
}

// A record for one secret key: AES of `size` bytes, a token key.
inline KeyGenArgs secret_record(uint32_t key_type, uint32_t size) {
    KeyGenArgs a{};
    a.session = kSession;
    a.attrs.key_type = key_type;
    a.attrs.value_len = size;
    a.attrs.token = 1;
    a.attrs.extractable = 1;
    a.attrs.splittable = 0xFF;
    a.attrs.is_split = 0xFF;
    a.attrs.ext_attr1 = 0xFF;
    a.attrs.label = "k";
    a.attrs.label_len = 1;
    // Runs last, with the fields above already set; pair_record and pbe_record do not make this
    // call.
    default_attributes_for_backward_compatibility(&a.attrs, KEY_CLASS_SECRET);
    return a;
}

// Both halves get the same values through one loop, and no label is set. A test that needs the
// halves to differ changes one of them afterwards.
inline KeyGenArgs pair_record(uint32_t bits, int32_t exponent) {
    KeyGenArgs a{};
    a.session = kSession;
    for (KeyAttrSet *s : {&a.attrs, &a.private_attrs}) {
        s->key_type = KEY_TYPE_RSA;
        s->modulus_bits = bits;
        s->public_exponent = exponent;
        s->token = 1;
        s->extractable = 1;
        s->splittable = 0xFF;
        s->is_split = 0xFF;
        s->ext_attr1 = 0xFF;
        s->manage_m_value = 1;
        s->use_key_m_value = 1;
    }
    return a;
}

inline KeyGenArgs pbe_record(const char *label) {
    // Static because the record keeps only pointers to them. The label is borrowed too, so the
    // caller's string must outlive the record.
    static const uint8_t salt[] = "salty", password[] = "secret";
    KeyGenArgs a{};
    a.session = kSession;
    a.attrs.label = label;
    a.attrs.label_len = label ? static_cast<uint32_t>(strlen(label)) : 0;
    a.attrs.token = 1;
    a.attrs.extractable = 1;
    a.attrs.splittable = 0xFF;
    a.attrs.is_split = 0xFF;
    a.attrs.ext_attr1 = 0xFF;
    a.pbe.salt = salt;
    // The lengths here and below leave out the terminating zero: 5 of the 6 bytes of salt, 6 of
    // the 7 of password.
    a.pbe.salt_len = 5;
    a.pbe.password = password;
    a.pbe.password_len = 6;
    a.pbe.iterations = 10000;
    return a;
}

// A reply of 23 (24 bytes) with its handle, then the second output.
inline Answer generated(uint64_t handle, const Bytes &second, uint32_t word = 0,
                        uint32_t status = 0) {
    // The layout is four bytes shorter than the reply, the difference being the word given to
    // reply_word; the handle fills the last eight bytes.
    Answer a = reply_word(word, Layout(20).be64(12, handle));
    a.status = status;
    // Appended whatever the status, so a failing reply can carry a second output too.
    a.payload.insert(a.payload.end(), second.begin(), second.end());
    return a;
}

// Twelve bytes of header with the count at offset 8, then the filler: n = 3 and fill 0xAB give
// eight zero bytes, 00 00 00 03, AB AB AB.
inline Bytes attribute_block(uint32_t n, uint8_t fill) {
    Layout l(12 + n);
    l.be32(8, n);
    for (uint32_t i = 0; i < n; ++i) l.u8(12 + i, fill);
    return l;
}

// A reply of 25 (984 bytes) with its handles, then the second output.
inline Answer pair_generated(const Bytes &second, uint32_t status = 0) {
    // The handles take bytes 12 to 19 and 20 to 27 of the layout; the rest stays zero.
    Answer a = reply_word(0, Layout(980).be64(12, 0x31).be64(20, 0x32));
    a.status = status;
    a.payload.insert(a.payload.end(), second.begin(), second.end());
    return a;
}

}  // namespace keygentest

#endif

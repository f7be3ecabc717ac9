// Attribute lists as the HSM answers them and the blob templates the SDK
// must rebuild from them, for the wrap tests; readers of template entries.
#ifndef WRAP_TEST_UTIL_H
#define WRAP_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "byte_order.h"
#include "request_capture.h"
#include "zym2_attributes.h"
#include "zym2_wrap.h"

namespace wraptest {

using Entries = std::vector<std::pair<uint32_t, Bytes>>;

// No NUL is added; where a template value needs one, it is spelled out, as in {'k', '1', 0}.
inline Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}
// Four bytes, high byte first: 2048 becomes 00 00 08 00.
inline Bytes be32v(uint32_t v) {
    Bytes b(4);
    put_be32(b.data(), v);
    return b;
}

// Entries {id; length; value}, big-endian.
inline Bytes entries(const Entries &e) {
    Bytes out;
    for (const auto &[id, v] : e) {
        Bytes h(8);
        put_be32(h.data(), id);
        // The length covers the value alone, not these 8 bytes: a two-byte value takes 10 bytes in
        // all.
        put_be32(h.data() + 4, static_cast<uint32_t>(v.size()));
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// An attribute list: {0; count; total length}, then the entries.
inline Bytes attr_list(const Entries &e) {
    Bytes body = entries(e);
    // Zero-filled, which supplies the leading 0 word.
    Bytes out(12);
    put_be32(out.data() + 4, static_cast<uint32_t>(e.size()));
    // The total includes the 12-byte header: one entry with a one-byte value gives 9 + 12 = 21.
    put_be32(out.data() + 8, static_cast<uint32_t>(body.size() + 12));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The list that aes_template() with the same argument is the counterpart of. Numbers are binary
// here and decimal text there: the length 32 is four bytes in this list and "32" in the template.
// Change the two together.
inline Bytes aes_key_list(bool sensitive) {
    Entries e = {{OBJ_ATTR_CLASS, {4}},     {OBJ_ATTR_TOKEN, {1}},
                 {OBJ_ATTR_PRIVATE, {1}},   {OBJ_ATTR_LABEL, text("k1")},
                 {OBJ_ATTR_KEY_TYPE, {31}}, {OBJ_ATTR_ID, {0xAB, 0xCD}}};
    if (sensitive) e.push_back({OBJ_ATTR_SENSITIVE, {1}});
    Entries rest = {{OBJ_ATTR_ENCRYPT, {1}},     {OBJ_ATTR_DECRYPT, {1}},
                    {OBJ_ATTR_WRAP, {1}},        {OBJ_ATTR_UNWRAP, {0}},
                    {OBJ_ATTR_SIGN, {0}},        {OBJ_ATTR_VALUE_LEN, be32v(32)},
                    {OBJ_ATTR_EXTRACTABLE, {1}}, {OBJ_ATTR_KCV, {1, 2, 3}}};
    e.insert(e.end(), rest.begin(), rest.end());
    return attr_list(e);
}

// Against aes_key_list(), the sign, extractable and KCV entries are gone, an access entry is
// added, and the label ends in a NUL. There are 13 entries either way.
inline Bytes aes_template(bool sensitive) {
    Entries e = {{OBJ_ATTR_CLASS, text("4")},     {OBJ_ATTR_TOKEN, text("1")},
                 {OBJ_ATTR_PRIVATE, text("1")},   {OBJ_ATTR_LABEL, {'k', '1', 0}},
                 {OBJ_ATTR_KEY_TYPE, text("31")}, {OBJ_ATTR_ID, {0xAB, 0xCD}}};
    if (sensitive) e.push_back({OBJ_ATTR_SENSITIVE, text("1")});
    Entries rest = {{OBJ_ATTR_ENCRYPT, text("1")},    {OBJ_ATTR_DECRYPT, text("1")},
                    {OBJ_ATTR_WRAP, text("1")},       {OBJ_ATTR_UNWRAP, text("0")},
                    {OBJ_ATTR_VALUE_LEN, text("32")}, {OBJ_ATTR_ACCESS, {'1', 0}}};
    e.insert(e.end(), rest.begin(), rest.end());
    // The sensitive attribute is in the template even when the list lacks it, but then it comes
    // last and its "1" carries a NUL. The position counts, as entries are written in order.
    if (!sensitive) e.push_back({OBJ_ATTR_SENSITIVE, {'1', 0}});
    return entries(e);
}

// Counterpart of rsa_template(), which leaves out the zero encrypt flag and the value length and
// adds the access entry: 15 entries here, 14 there.
inline Bytes rsa_key_list() {
    return attr_list({{OBJ_ATTR_CLASS, {3}},
                      {OBJ_ATTR_TOKEN, {1}},
                      {OBJ_ATTR_PRIVATE, {1}},
                      {OBJ_ATTR_LABEL, text("r")},
                      {OBJ_ATTR_KEY_TYPE, {0}},
                      {OBJ_ATTR_ID, {1}},
                      {OBJ_ATTR_SENSITIVE, {1}},
                      {OBJ_ATTR_ENCRYPT, {0}},
                      {OBJ_ATTR_DECRYPT, {1}},
                      {OBJ_ATTR_UNWRAP, {1}},
                      {OBJ_ATTR_SIGN, {1}},
                      {OBJ_ATTR_MODULUS_BITS, be32v(2048)},
                      {OBJ_ATTR_PUBLIC_EXPONENT, {1, 0, 1}},
                      {OBJ_ATTR_VALUE_LEN, be32v(1200)},
                      {OBJ_ATTR_VENDOR_DEFINED, be32v(640)}});
}

// The exponent stays binary but is widened to four bytes, 01 00 01 becoming 00 01 00 01, while the
// modulus size turns into the text "2048".
inline Bytes rsa_template() {
    return entries({{OBJ_ATTR_CLASS, text("3")},
                    {OBJ_ATTR_TOKEN, text("1")},
                    {OBJ_ATTR_PRIVATE, text("1")},
                    {OBJ_ATTR_LABEL, {'r', 0}},
                    {OBJ_ATTR_KEY_TYPE, text("0")},
                    {OBJ_ATTR_ID, {1}},
                    {OBJ_ATTR_SENSITIVE, text("1")},
                    {OBJ_ATTR_DECRYPT, text("1")},
                    {OBJ_ATTR_UNWRAP, text("1")},
                    {OBJ_ATTR_SIGN, text("1")},
                    {OBJ_ATTR_MODULUS_BITS, text("2048")},
                    {OBJ_ATTR_PUBLIC_EXPONENT, {0, 1, 0, 1}},
                    {OBJ_ATTR_VENDOR_DEFINED, text("640")},
                    {OBJ_ATTR_ACCESS, {'1', 0}}});
}

// What a user KEK's attribute list holds: a token AES key of `size` bytes
// that may do everything a KEK does.
inline Entries kek_entries(uint32_t size = 32) {
    // Returned unencoded, so that a test can change entries before passing them to attr_list().
    // The size affects only the value length entry.
    return {
        {OBJ_ATTR_CLASS, {4}},       {OBJ_ATTR_TOKEN, {1}},   {OBJ_ATTR_TRUSTED, {1}},
        {OBJ_ATTR_KEY_TYPE, {31}},   {OBJ_ATTR_ENCRYPT, {1}}, {OBJ_ATTR_DECRYPT, {1}},
        {OBJ_ATTR_WRAP, {1}},        {OBJ_ATTR_UNWRAP, {1}},  {OBJ_ATTR_VALUE_LEN, be32v(size)},
        {OBJ_ATTR_EXTRACTABLE, {1}}, {OBJ_ATTR_LOCAL, {1}},   {OBJ_ATTR_WRAP_WITH_TRUSTED, {1}}};
}

// Entries of a template, up to the first that runs past it.
inline Entries parse(const Bytes &t) {
    Entries e;
    // Fewer than 8 bytes left cannot hold an entry header and are ignored. An attribute list needs
    // its 12-byte header removed first.
    for (size_t at = 0; at + 8 <= t.size();) {
        uint32_t id = get_be32(t.data() + at), n = get_be32(t.data() + at + 4);
        // Written as a subtraction so that a huge n cannot overflow; the loop condition keeps it
        // from wrapping. In a 20-byte template the first value may take 12 bytes, and a length of
        // 13 ends the parse.
        if (n > t.size() - at - 8) break;
        e.push_back({id, Bytes(t.begin() + at + 8, t.begin() + at + 8 + n)});
        at += 8 + n;
    }
    return e;
}
inline uint32_t count_of(const Bytes &t) {
    return static_cast<uint32_t>(parse(t).size());
}
// Presence alone counts: an entry whose value is zero or empty is still found.
inline bool has_attr(const Bytes &t, uint32_t id) {
    for (const auto &[i, v] : parse(t))
        if (i == id) return true;
    return false;
}
// A value as text, up to its first NUL or newline.
inline std::string text_value(const Bytes &t, uint32_t id) {
    for (const auto &[i, v] : parse(t)) {
        if (i != id) continue;
        std::string s(v.begin(), v.end());
        // The set is built with an explicit length of 2, as a plain literal would stop at its NUL.
        // With neither character present, the whole value is returned.
        return s.substr(0, s.find_first_of(std::string("\n\0", 2)));
    }
    return "";
}
// The bytes after a vendor-defined record's prefix.
inline Bytes vendor_raw(const Bytes &t, const std::string &prefix) {
    // A template may hold several vendor-defined entries; the first whose value starts with the
    // prefix is taken. Prefix "ab" on the value "abXY" gives "XY".
    for (const auto &[i, v] : parse(t)) {
        std::string s(v.begin(), v.end());
        if (i == OBJ_ATTR_VENDOR_DEFINED && s.rfind(prefix, 0) == 0)
            return Bytes(v.begin() + static_cast<long>(prefix.size()), v.end());
    }
    return {};
}

// The block of Zym2UnWrapWithTemplate4 for RFC 5649 with hash type none
// and the caller's template (the count its entries'); the rest is zero.
inline UnwrapTemplateArgs kwp_unwrap_args(const Bytes &tmpl, uint64_t *new_handle) {
    // The block borrows both pointers: the template and the handle's variable must outlive its
    // use, so do not pass a temporary template.
    UnwrapTemplateArgs a{};
    a.mechanism = 4241;
    a.hash_type = 0xFF;
    a.tmpl = tmpl.data();
    a.tmpl_len = static_cast<uint32_t>(tmpl.size());
    // Counts whole entries only, while the length above covers all bytes; aes_template() gives 13.
    a.count = count_of(tmpl);
    a.new_handle = new_handle;
    return a;
}

}  // namespace wraptest

#endif

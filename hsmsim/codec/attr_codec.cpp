// The attribute table and the encodings of templates, text values and the
// attribute list. Every read stays inside the bytes it is given.
#include "attr_codec.h"

#include <cstring>

namespace hsmsim {

namespace {

// Reads templates of {id, length, value} entries into typed attributes and writes stored
// attributes back as a list or as text. split_entries cuts the bytes into entries; read_template
// looks up each id, and the form found there picks the path: counts, users, sessions and M values
// go to fields of their own in ParsedTemplate, the others through to_binary into its attrs map.
// text_value and attribute_list start from that binary form. Status 0 means success, kBadType an
// unknown id, kBadValue a malformed, out-of-range or repeated value.
constexpr uint32_t kBadType = 0xAF, kBadValue = 0xB0;

using F = AttrForm;
struct Row {
    uint32_t id;
    F form;
    // boolean limits a number to 0 or 1 in to_binary. settable and hsm_owned are only passed on
    // through AttrInfo: read_template accepts an entry whatever they say.
    bool boolean, settable, hsm_owned;
};

// Every attribute id the HSM knows, with its form.
constexpr Row kRows[] = {
    {0x0, F::Byte, false, false, false},        // CLASS
    {0x1, F::Byte, true, true, false},          // TOKEN
    {0x2, F::Byte, true, false, false},         // PRIVATE
    {0x3, F::Raw, false, true, false},          // LABEL
    {0x10, F::Raw, false, true, false},         // APPLICATION
    {0x11, F::Raw, false, false, false},        // VALUE
    {0x80, F::Word, false, false, false},       // CERTIFICATE_TYPE
    {0x81, F::Raw, false, false, false},        // ISSUER
    {0x82, F::Raw, false, false, false},        // SERIAL_NUMBER
    {0x86, F::Byte, true, true, false},         // TRUSTED
    {0x100, F::Byte, false, false, false},      // KEY_TYPE
    {0x101, F::Raw, false, true, false},        // SUBJECT
    {0x102, F::Raw, false, true, false},        // ID
    {0x103, F::Byte, true, false, false},       // SENSITIVE
    {0x104, F::Byte, true, true, false},        // ENCRYPT
    {0x105, F::Byte, true, true, false},        // DECRYPT
    {0x106, F::Byte, true, true, false},        // WRAP
    {0x107, F::Byte, true, true, false},        // UNWRAP
    {0x108, F::Byte, true, true, false},        // SIGN
    {0x109, F::Byte, true, true, false},        // SIGN_RECOVER
    {0x10A, F::Byte, true, true, false},        // VERIFY
    {0x10B, F::Byte, true, true, false},        // VERIFY_RECOVER
    {0x10C, F::Byte, true, true, false},        // DERIVE
    {0x110, F::Raw, false, true, false},        // START_DATE
    {0x111, F::Raw, false, true, false},        // END_DATE
    {0x120, F::Raw, false, false, false},       // MODULUS
    {0x121, F::Word, false, false, false},      // MODULUS_BITS (an EC key's curve)
    {0x122, F::Exponent, false, false, false},  // PUBLIC_EXPONENT
    {0x123, F::Raw, false, false, false},       // PRIVATE_EXPONENT
    {0x124, F::Raw, false, false, false},       // PRIME_1
    {0x125, F::Raw, false, false, false},       // PRIME_2
    {0x126, F::Raw, false, false, false},       // EXPONENT_1
    {0x127, F::Raw, false, false, false},       // EXPONENT_2
    {0x128, F::Raw, false, false, false},       // COEFFICIENT
    {0x130, F::Raw, false, false, false},       // PRIME
    {0x131, F::Raw, false, false, false},       // SUBPRIME
    {0x132, F::Raw, false, false, false},       // BASE
    {0x133, F::Word, false, false, false},      // PRIME_BITS
    {0x160, F::Word, false, false, false},      // VALUE_BITS
    {0x161, F::Word, false, false, false},      // VALUE_LEN
    {0x162, F::Byte, true, true, false},        // EXTRACTABLE (only to 0)
    {0x163, F::Byte, true, false, true},        // LOCAL
    {0x164, F::Byte, true, false, true},        // NEVER_EXTRACTABLE
    {0x165, F::Byte, true, false, true},        // ALWAYS_SENSITIVE
    {0x166, F::Word, false, false, true},       // KEY_GEN_MECH
    {0x170, F::Byte, true, false, false},       // MODIFIABLE
    {0x171, F::Count, false, false, false},     // ACCESS
    {0x172, F::Byte, true, false, false},       // DESTROYABLE
    {0x173, F::Raw, false, false, true},        // KCV
    {0x202, F::Byte, true, false, false},       // ALWAYS_AUTHENTICATE
    {0x210, F::Byte, true, true, false},        // WRAP_WITH_TRUSTED
    {0x300, F::Word, false, false, false},      // AWPAY key usage
    {0x301, F::Word, false, false, false},      // AWPAY mode of use
    {0x302, F::Word, false, false, false},      // AWPAY key version
    {0x303, F::Word, false, false, false},      // AWPAY exportability
    {0x304, F::Word, false, false, false},      // AWPAY HMAC type
    {0x307, F::Raw, false, false, false},       // AWPAY IK KSN
    {0x308, F::Word, false, false, false},      // AWPAY BDK type
    {0x1000, F::Ext64, false, true, false},     // EXT_ATTR1
    {0x1003, F::Raw, false, false, true},       // EKCV
    {0x100001F5, F::Byte, true, false, false},  // SECURE_MACHINE_ONLY
    {0x40000211, F::Raw, false, false, false},  // WRAP_TEMPLATE
    {0x40000212, F::Raw, false, false, false},  // UNWRAP_TEMPLATE
    {0x80000000, F::Vendor, false, false, false},
    {0x80000002, F::Byte, true, false, false},   // SPLITTABLE
    {0x80000003, F::Byte, true, false, true},    // IS_SPLIT
    {0x80000004, F::Word, false, false, false},  // AUTH_FACTOR
    {0x80000005, F::Raw, false, false, true},    // CMAC_KCV
    {0xF000000D, F::Word, false, false, false},  // M_VALUE
    {0xF000000F, F::Word, false, false, false},  // USE_KEY_MVALUE
    {0xF0000010, F::MValues, false, false, false},
};

// Reads four bytes without a check, so callers establish the length first. The widening to
// uint32_t keeps a first byte of 0x80 or more from overflowing a signed int in the shift.
uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool starts_with(const AttrBytes &v, const char *prefix) {
    size_t n = std::strlen(prefix);
    return v.size() >= n && std::memcmp(v.data(), prefix, n) == 0;
}

// A number: the host's decimal text, else `raw_len` bytes big-endian.
std::optional<int64_t> number_of(const AttrBytes &v, size_t raw_len) {
    // Text is tried first, so the single byte 0x35 is the digit 5, not 53, while 0x01 is no digit
    // and falls through to the binary reading.
    if (auto d = decimal_value(v)) return d;
    if (v.size() != raw_len) return std::nullopt;
    // Callers pass a raw_len of 1 or 4, so a binary value never turns negative: FF FF FF FF is
    // 4294967295, and only the text "-1" can mean "any".
    return static_cast<int64_t>(stored_number(v));
}

// The vendor-defined sub-records, told apart by their prefixes.
uint32_t read_vendor(const AttrBytes &v, ParsedTemplate *out) {
    if (starts_with(v, "users:")) {
        // Layout: the prefix, two zero bytes, then big-endian 16-bit ids, so 00 03 00 05 after the
        // zeros gives users 3 and 5. The size test has to precede v[6] and v[7]. A list already
        // present makes this one a duplicate.
        if (out->users || v.size() < 8 || v[6] || v[7] || (v.size() - 8) % 2) return kBadValue;
        // Set even when no ids follow, which keeps an empty list distinct from an absent one.
        out->users.emplace();
        for (size_t i = 8; i < v.size(); i += 2)
            out->users->push_back(static_cast<uint16_t>((v[i] << 8) | v[i + 1]));
        return 0;
    }
    if (starts_with(v, "sessns:")) {
        // Byte 8 counts the 32-bit sessions that follow, and the size must agree exactly: a count
        // of 2 needs 9 + 8 = 17 bytes.
        if (out->sessions || v.size() < 9 || v[7] || v.size() != 9 + 4u * v[8]) return kBadValue;
        out->sessions.emplace();
        for (size_t i = 9; i < v.size(); i += 4) out->sessions->push_back(be32(v.data() + i));
        return 0;
    }
    if (starts_with(v, "m_value2:")) {
        if (out->use_m || v.size() != 10) return kBadValue;
        out->use_m = v[9];
        return 0;
    }
    if (starts_with(v, "m_value:")) {
        // manage_m is also filled by the kMValue entry in read_template, so giving both forms in
        // one template is refused as a duplicate.
        if (out->manage_m || v.size() != 12) return kBadValue;
        out->manage_m = be32(v.data() + 8);
        return 0;
    }
    // Without a known prefix the value must be decimal text. The range is tested in 64 bits,
    // before the narrowing could hide an excess.
    std::optional<int64_t> crt = decimal_value(v);
    if (out->crt_len || !crt || *crt < 0 || *crt > 0xFFFFFFFF) return kBadValue;
    out->crt_len = static_cast<uint32_t>(*crt);
    return 0;
}

// One ordinary entry into its list form; `skip` for an "any" number.
uint32_t to_binary(const AttrInfo &info, const AttrBytes &v, bool any_ok, AttrBytes *out,
                   bool *skip) {
    *skip = false;
    std::optional<int64_t> n;
    switch (info.form) {
        case F::Byte:
        case F::Word:
            n = number_of(v, info.form == F::Byte ? 1 : 4);
            if (!n) return kBadValue;
            // Tested before the range check, which would refuse -1. Without any_ok it falls
            // through to that refusal.
            if (*n == -1 && any_ok) {
                *skip = true;
                return 0;
            }
            if (*n < 0 || *n > (info.form == F::Byte ? 0xFF : 0xFFFFFFFF)) return kBadValue;
            if (info.boolean && *n > 1) return kBadValue;
            *out = info.form == F::Byte ? AttrBytes{static_cast<uint8_t>(*n)}
                                        : be32_bytes(static_cast<uint32_t>(*n));
            return 0;
        case F::Exponent:
            n = decimal_value(v);
            // Text first, then up to 8 raw bytes: "65537" and the bytes 01 00 01 both end as 01 00
            // 01.
            if (!n && !v.empty() && v.size() <= 8) n = static_cast<int64_t>(stored_number(v));
            // Also refuses 8 raw bytes with the top bit set, which the cast to int64_t made
            // negative.
            if (!n || *n <= 0) return kBadValue;
            *out = minimal_be(static_cast<uint64_t>(*n));
            return 0;
        case F::Ext64:
            if (v.size() != 8) return kBadValue;
            *out = v;
            return 0;
        case F::MValues:
            if (v.size() != 2) return kBadValue;
            *out = v;
            return 0;
        // Raw values pass unchanged, empty ones included. Vendor and Count forms do not get here,
        // as read_template handles them itself.
        default:
            *out = v;
            return 0;
    }
}

}  // namespace

const AttrInfo *attr_info(uint32_t id) {
    // Built once, on the first call, and never freed, so the pointers handed out stay valid for
    // the life of the process. Rows are assigned by id: a repeated id would silently replace the
    // earlier row.
    static const auto *table = [] {
        auto *m = new std::map<uint32_t, AttrInfo>;
        for (const Row &r : kRows) (*m)[r.id] = {r.id, r.form, r.boolean, r.settable, r.hsm_owned};
        return m;
    }();
    auto it = table->find(id);
    return it == table->end() ? nullptr : &it->second;
}

// Meant for values of up to four bytes; of a longer one only the low 32 bits of stored_number's
// result remain. An empty stored value reads as 0, an absent one as nullopt.
std::optional<uint32_t> ParsedTemplate::number(uint32_t id) const {
    auto it = attrs.find(id);
    if (it == attrs.end()) return std::nullopt;
    return static_cast<uint32_t>(stored_number(it->second));
}

bool split_entries(const uint8_t *p, size_t len, std::vector<TemplateEntry> *out) {
    size_t off = 0;
    while (off < len) {
        if (len - off < 8) return false;
        uint32_t id = be32(p + off), n = be32(p + off + 4);
        // Written as a subtraction so that a huge n cannot wrap the sum; the test above guarantees
        // at least 8 bytes left. On failure the entries already cut stay in *out.
        if (n > len - off - 8) return false;
        out->push_back({id, AttrBytes(p + off + 8, p + off + 8 + n)});
        off += 8 + size_t{n};
    }
    return true;
}

// Stops at the first refused entry and does not undo the earlier ones. Duplicates are detected
// against *out, so a reused ParsedTemplate would make its old contents count as repeats.
uint32_t read_template(const std::vector<TemplateEntry> &entries, bool any_ok,
                       ParsedTemplate *out) {
    for (const TemplateEntry &e : entries) {
        const AttrInfo *info = attr_info(e.id);
        if (!info) return kBadType;
        uint32_t rc = 0;
        if (info->form == F::Vendor) {
            rc = read_vendor(e.value, out);
        } else if (info->form == F::Count) {
            std::optional<int64_t> n = decimal_value(e.value);
            if (out->owner_count || !n || *n < 0 || *n > 0xFFFF) return kBadValue;
            out->owner_count = static_cast<uint32_t>(*n);
        } else if (e.id == attrid::kMValue || e.id == attrid::kUseKeyMValue) {
            // These slots are shared with the "m_value:" and "m_value2:" vendor records, whichever
            // comes first.
            std::optional<uint32_t> &slot = e.id == attrid::kMValue ? out->manage_m : out->use_m;
            std::optional<int64_t> n = number_of(e.value, e.value.size() == 1 ? 1 : 4);
            if (slot || !n || *n < 0 || *n > 0xFF) return kBadValue;
            slot = static_cast<uint32_t>(*n);
        } else {
            AttrBytes bin;
            bool skip = false;
            if (out->attrs.count(e.id)) return kBadValue;
            rc = to_binary(*info, e.value, any_ok, &bin, &skip);
            // A skipped "any" number leaves no trace in attrs, so a later entry with the same id
            // is still accepted.
            if (!rc && !skip) out->attrs[e.id] = std::move(bin);
        }
        if (rc) return rc;
    }
    return 0;
}

// Accepts an optional minus, 1 to 12 digits, an optional newline and then only zero bytes, which
// allows for padded text. "-12" with a newline and a zero gives -12; "12a" gives nullopt.
std::optional<int64_t> decimal_value(const AttrBytes &v) {
    size_t i = 0;
    bool negative = i < v.size() && v[i] == '-';
    if (negative) ++i;
    size_t digits = 0;
    int64_t n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, ++digits) {
        // Twelve digits fit easily in int64_t, so the sum cannot overflow. Leading zeros count
        // towards the limit.
        if (digits >= 12) return std::nullopt;
        n = n * 10 + (v[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    if (i < v.size() && v[i] == '\n') ++i;
    for (; i < v.size(); ++i)
        if (v[i] != 0) return std::nullopt;
    return negative ? -n : n;
}

AttrBytes text_value(uint32_t id, const AttrBytes &binary) {
    const AttrInfo *info = attr_info(id);
    // A vendor value counts as a number only at four bytes. The stored word 00 00 08 00 becomes
    // "2048"; other forms and unknown ids come back unchanged.
    bool number = info && (info->form == F::Byte || info->form == F::Word ||
                           (info->form == F::Vendor && binary.size() == 4));
    if (!number) return binary;
    std::string s = std::to_string(stored_number(binary));
    return AttrBytes(s.begin(), s.end());
}

AttrBytes attribute_list(const std::map<uint32_t, AttrBytes> &attrs) {
    // The head is filled in last: bytes 0-3 stay zero, 4-7 take the count and 8-11 the total.
    // Entries follow in ascending id order, as the map keeps them.
    AttrBytes out(12, 0);
    for (const auto &[id, v] : attrs) {
        AttrBytes head = be32_bytes(id), len = be32_bytes(static_cast<uint32_t>(v.size()));
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), len.begin(), len.end());
        out.insert(out.end(), v.begin(), v.end());
    }
    AttrBytes count = be32_bytes(static_cast<uint32_t>(attrs.size()));
    // Taken after all entries are appended, and it includes the head: one attribute of one byte
    // gives 12 + 8 + 1 = 21, an empty map 12.
    AttrBytes total = be32_bytes(static_cast<uint32_t>(out.size()));
    std::copy(count.begin(), count.end(), out.begin() + 4);
    std::copy(total.begin(), total.end(), out.begin() + 8);
    return out;
}

AttrBytes be32_bytes(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

AttrBytes be64_bytes(uint64_t v) {
    AttrBytes hi = be32_bytes(static_cast<uint32_t>(v >> 32));
    AttrBytes lo = be32_bytes(static_cast<uint32_t>(v));
    hi.insert(hi.end(), lo.begin(), lo.end());
    return hi;
}

AttrBytes minimal_be(uint64_t v) {
    AttrBytes b = be64_bytes(v);
    // The scan stops at 7 so that zero still yields one byte, 00.
    size_t skip = 0;
    while (skip < 7 && b[skip] == 0) ++skip;
    return AttrBytes(b.begin() + static_cast<long>(skip), b.end());
}

uint64_t stored_number(const AttrBytes &v) {
    uint64_t n = 0;
    // Only the first 8 bytes count, and an empty value gives 0.
    for (size_t i = 0; i < v.size() && i < 8; ++i) n = (n << 8) | v[i];
    return n;
}

}  // namespace hsmsim

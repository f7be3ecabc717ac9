// Text dump of a parked object's attribute tuples {u32 type; u32 length;
// value} (big-endian, after an 8-byte prefix): some lines as the tuples
// come, the rest in a fixed order after the last one. Caller's thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "byte_order.h"
#include "template_codec.h"

namespace {

// Copies the caller's buffer, walks its tuples once and writes the dump to a file. The walk either
// prints a tuple at once or keeps a pointer to its value in a Seen record, from which the closing
// lines are made whatever order the input had. Those pointers lead into the copy, so it must stay
// allocated until the closing lines are written.
constexpr uint32_t kEndOfList = 0xFFFFFFFFU;
constexpr uint32_t kOwnerCount = 0xF0000009U;
constexpr uint32_t kOwnerWords = 0xFFFFFF03U;
constexpr uint32_t kKeyOwner = 0xF000000AU;
constexpr uint32_t kKeyType = 0xF0000006U;
constexpr uint32_t kMValue = 0xF000000DU;

struct TupleLabel {
    uint32_t type;
    const char *label;
};

constexpr TupleLabel kLabels[] = {
    {1, "Token key"},
    {2, "Private key"},
    {3, "Label"},
    {258, "ID"},
    {259, "Sensitive"},
    {260, "Encrypt allowed"},
    {261, "Decrypt allowed"},
    {262, "Wrap allowed"},
    {263, "Unwrap allowed"},
    {264, "Sign allowed"},
    {266, "Verify allowed"},
    {268, "Derive allowed"},
    {288, "Modulus"},
    {354, "Extractable"},
    {355, "Generated in adapter"},
    {371, "KCV"},
    {4099, "EKCV"},
    {0xF0000001U, "Mod bits"},
    {0xF0000005U, "Key class"},
    {kKeyType, "Key type"},
    {kKeyOwner, "Key owner"},
    {kMValue, "M value"},
    {0xF000000EU, "Node ID"},
    {0xFFFFFF00U, "Parking Key KCV"},
    {0xFFFFFF01U, "Random"},
    {0xFFFFFF02U, "Timestamp"},
};

// Tuples written in the order they come, as hex bytes.
constexpr uint32_t kHexAsRead[] = {371,         4099,        0xF0000001U, 0xF0000005U,
                                   0xFFFFFF00U, 0xFFFFFF01U, 0xFFFFFF02U};

// Yes/No lines after the last tuple, in this order.
constexpr uint32_t kFlags[] = {1, 2, 259, 260, 261, 262, 263, 264, 266, 354, 355};

// Points into the walked buffer and owns nothing. `seen` tells an absent tuple from one that came
// with length 0.
struct TlvValue {
    const uint8_t *p = nullptr;
    uint32_t len = 0;
    bool seen = false;
};

// Integer values of 1, 2, 4 or 8 bytes, big-endian.
uint64_t read_int(const TlvValue &v) {
    if (!v.seen) return 0;
    switch (v.len) {
        case 1:
            return v.p[0];
        case 2:
            return get_be16(v.p);
        case 4:
            return get_be32(v.p);
        case 8:
            return get_be64(v.p);
        default:
            // An absent tuple has already returned 0 silently; one that came with another length,
            // such as 0 or 3, is reported and also counts as 0.
            std::printf("Wrong size: %d\n", static_cast<int32_t>(v.len));
            return 0;
    }
}

void line(FILE *fp, const char *label, const std::string &value) {
    // The longest label in the table, "Generated in adapter", has exactly 20 characters, so the
    // colons line up; a longer one would push its colon to the right.
    std::fprintf(fp, "%-20s %s\n", label, (": " + value).c_str());
}

std::string hex(const uint8_t *p, uint32_t len) {
    std::string s;
    char b[3];
    for (uint32_t i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string text(const TlvValue &v) {
    std::string s;
    // Zero bytes are dropped wherever they stand, not only at the end: 41 00 42 becomes "AB".
    for (uint32_t i = 0; v.seen && i < v.len; ++i)
        if (v.p[i]) s += static_cast<char>(v.p[i]);
    return s;
}

bool contains(const uint32_t *set, size_t n, uint32_t type) {
    for (size_t i = 0; i < n; ++i)
        if (set[i] == type) return true;
    return false;
}

// Values the closing lines need, keyed by tuple type.
struct Seen {
    TlvValue owner_count, owner_words, owner, key_type, id, m_value, modulus, ext_attr1;
    TlvValue flags[sizeof kFlags / sizeof kFlags[0]];

    // Returns where a type's value is kept, or null for a type the closing lines do not use. A
    // repeated tuple gets the same slot, so the last one wins. flags[i] belongs to kFlags[i], a
    // pairing put_closing_lines relies on.
    TlvValue *slot(uint32_t type) {
        switch (type) {
            case kOwnerCount:
                return &owner_count;
            case kOwnerWords:
                return &owner_words;
            case kKeyOwner:
                return &owner;
            case kKeyType:
                return &key_type;
            case 258:
                return &id;
            case kMValue:
                return &m_value;
            case 288:
                return &modulus;
            case OBJ_EXT_ATTR1:
                return &ext_attr1;
            default:
                break;
        }
        for (size_t i = 0; i < sizeof kFlags / sizeof kFlags[0]; ++i)
            if (kFlags[i] == type) return &flags[i];
        return nullptr;
    }
};

void put_first_owner(FILE *fp, const Seen &s) {
    uint64_t owners = read_int(s.owner_count), words = read_int(s.owner_words);
    if (!owners || !words || !s.owner.seen) return;
    // The owner value: `words` 4-byte words, then the names, all one length.
    if (words > s.owner.len / 4) return;
    // The check above keeps words * 4 within the value, so this cannot wrap. With a 40-byte value,
    // 2 words and 2 owners, 32 bytes of names remain, each name takes 16 and the first starts at
    // byte 8. It is printed up to its first zero byte, or all 16.
    uint32_t names = s.owner.len - static_cast<uint32_t>(words) * 4;
    uint32_t each = static_cast<uint32_t>(names / owners);
    const uint8_t *first = s.owner.p + words * 4;
    line(fp, "Key owner",
         std::string(reinterpret_cast<const char *>(first),
                     strnlen(reinterpret_cast<const char *>(first), each)));
}

void put_closing_lines(FILE *fp, Seen &s) {
    put_first_owner(fp, s);
    // Takes the last, lowest byte of the big-endian value: 00 00 00 04 prints as 0x04, an absent
    // or empty tuple as 0x00.
    uint8_t type_byte = s.key_type.seen && s.key_type.len ? s.key_type.p[s.key_type.len - 1] : 0;
    line(fp, "Key type", "0x" + hex(&type_byte, 1));
    line(fp, "ID", text(s.id));
    for (size_t i = 0; i < sizeof kFlags / sizeof kFlags[0]; ++i)
        line(fp, tlvConvertTypeToString(kFlags[i]), read_int(s.flags[i]) ? "Yes" : "No");
    char m[16];
    std::snprintf(m, sizeof m, "0x%08x", static_cast<uint32_t>(read_int(s.m_value)));
    line(fp, "M value", m);
    if (s.modulus.seen)
        std::fprintf(fp, "Modulus\n0x%s\n", hex(s.modulus.p, s.modulus.len).c_str());
    uint64_t ext = read_int(s.ext_attr1);
    line(fp, "Parking Key ", (ext & 1) ? "Yes" : "No");
    line(fp, "Parkable key", (ext & 2) ? "Yes" : "No");
}

void walk_tuples(FILE *fp, const uint8_t *buf, uint32_t len, Seen &s) {
    uint32_t off = 8;
    // Both numbers are unsigned, so len must be at least 8 on entry and off must not pass it; the
    // check of vlen against the bytes left keeps that true. With len 24 the first tuple may hold
    // 24 - 8 - 8 = 8 bytes, after which off is 24 and the walk ends. A longer claim stops the
    // walk, but what was read before it is still dumped.
    while (len - off >= 8) {
        uint32_t type = get_be32(buf + off);
        uint32_t vlen = get_be32(buf + off + 4);
        if (type == kEndOfList || vlen > len - off - 8) break;
        const uint8_t *v = buf + off + 8;
        off += 8 + vlen;
        if (type == 3) {
            line(fp, "Label", text(TlvValue{v, vlen, true}));
        } else if (contains(kHexAsRead, sizeof kHexAsRead / sizeof kHexAsRead[0], type)) {
            line(fp, tlvConvertTypeToString(type), "0x" + hex(v, vlen));
        } else if (TlvValue *slot = s.slot(type)) {
            *slot = TlvValue{v, vlen, true};
        } else {
            tlvConvertTypeToString(type);  // names the unknown type
        }
    }
}

}  // namespace

extern "C" const char *tlvConvertTypeToString(uint32_t type) {
    for (const TupleLabel &l : kLabels)
        if (l.type == type) return l.label;
    // Goes to standard output, not into the dump. The returned strings are literals and must not
    // be freed.
    std::printf("%04x\n", type);
    return "INVALID_ATTRIBUTE";
}

extern "C" int parseTLVTuplesToFile(const char *path, const uint8_t *buf, uint32_t len) {
    // Checked before the file is opened, because "w+" empties an existing file. The minimum of 8
    // also protects the subtraction in walk_tuples.
    if (!path || !buf || len < 8) {
        std::printf("Invalid arguments");
        return -1;
    }
    FILE *fp = std::fopen(path, "w+");
    if (!fp) {
        std::printf("Failed to open file\n ");
        return -1;
    }
    // The tuples are read from a private copy of the caller's bytes.
    auto *copy = static_cast<uint8_t *>(std::malloc(len));
    if (!copy) {
        std::printf("Error allocating memory for buffer");
        std::fclose(fp);
        return -1;
    }
    std::memcpy(copy, buf, len);
    Seen seen;
    walk_tuples(fp, copy, len, seen);
    put_closing_lines(fp, seen);
    std::free(copy);
    // fclose writes out what is still buffered, so a late write error shows here as EOF and
    // becomes the result.
    int rc = std::fclose(fp);
    std::printf("Parsed data dumped into %s file\n", path);
    return rc;
}

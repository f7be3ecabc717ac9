// Test helpers for templates and files: entries as (id, bytes) pairs, a
// fresh temporary directory per test with whole-file writes, and reads.
#ifndef TESTS_SDK_ATTR_TEST_UTIL_H
#define TESTS_SDK_ATTR_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "byte_order.h"
#include "temp_dir.h"

namespace testutil {

// The value holds raw bytes and may contain NULs. Comparison covers the full length, so "1" and
// "1" with a NUL differ.
struct Entry {
    uint32_t id;
    std::string value;
    bool operator==(const Entry &o) const { return id == o.id && value == o.value; }
};

inline std::ostream &operator<<(std::ostream &os, const Entry &e) {
    os << "{0x" << std::hex << e.id << std::dec << ", \"";
    // Taking each byte as unsigned keeps values from 0x80 up positive, so 0xff prints as \xff.
    for (unsigned char c : e.value) {
        if (c >= 0x20 && c < 0x7f)
            os << c;
        else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            os << b;
        }
    }
    return os << "\"}";
}

// Number entry: "%d\n".
inline Entry N(uint32_t id, int64_t v) {
    // The newline counts towards the length: 32 becomes three bytes.
    return {id, std::to_string(v) + "\n"};
}
// Boolean entry: '1' or '0' and a NUL.
inline Entry B(uint32_t id, bool v) {
    // The NUL is added as a one-character string because a literal "1\0" would stop at the NUL.
    return {id, std::string(v ? "1" : "0") + std::string(1, '\0')};
}
inline Entry Raw(uint32_t id, const std::string &v) {
    return {id, v};
}

// Reads id, length and value until fewer than 8 bytes remain. A truncated entry ends the walk, and
// the entries before it are returned.
inline std::vector<Entry> decode(const uint8_t *t, uint32_t len) {
    std::vector<Entry> out;
    uint32_t off = 0;
    while (off + 8 <= len) {
        uint32_t id = get_be32(t + off), n = get_be32(t + off + 4);
        // Subtracting avoids overflow in off + 8 + n; the loop condition keeps the difference from
        // going negative. With len 20, a first value of 12 bytes fits and 13 stops.
        if (n > len - off - 8) break;
        out.push_back({id, std::string(reinterpret_cast<const char *>(t + off + 8), n)});
        off += 8 + n;
    }
    return out;
}

// Inverse of decode; an empty value still takes its 8 header bytes.
inline std::string encode(const std::vector<Entry> &entries) {
    std::string s;
    for (const Entry &e : entries) {
        uint8_t h[8];
        put_be32(h, e.id);
        put_be32(h + 4, static_cast<uint32_t>(e.value.size()));
        s.append(reinterpret_cast<char *>(h), 8);
        s += e.value;
    }
    return s;
}

// The 12-byte header {0; count; length + 12} in front of a template.
inline std::string with_header(const std::string &tmpl, uint32_t count) {
    uint8_t h[12];
    put_be32(h, 0);
    put_be32(h + 4, count);
    // The total includes the header itself: 20 template bytes give 32.
    put_be32(h + 8, static_cast<uint32_t>(tmpl.size()) + 12);
    return std::string(reinterpret_cast<char *>(h), 12) + tmpl;
}

// The pointer is valid only while the string lives unchanged.
inline const uint8_t *bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

inline std::string be32(uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    return std::string(reinterpret_cast<char *>(b), 4);
}

// The shared per-test directory, plus writing a whole file into it.
class TempDir : public aw::TempDir {
  public:
    TempDir() : aw::TempDir("aw-sdk") {}
    std::string write(const std::string &name, const std::string &content) const {
        std::string p = file(name);
        // The temporary stream closes at the end of this statement, so the content is flushed
        // before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

inline std::string read_all(const std::string &path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testutil

#endif

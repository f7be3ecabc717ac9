// The option value readers. Conversions go through 64-bit arithmetic with an
// explicit range check, so no value is silently narrowed.
#include "readers.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace keyutil {

namespace {

// Compares characters directly, so the answer does not depend on the locale and a negative char is
// no problem, as it would be for isdigit.
bool digit(char c) {
    return c >= '0' && c <= '9';
}

// True for an empty text, which is why readers built on it alone read "" as 0; callers that must
// refuse it test for it themselves.
bool all_digits(const char *p) {
    for (; *p; ++p)
        if (!digit(*p)) return false;
    return true;
}

// First character a digit or '-', the others digits.
bool signed_digits(const char *text) {
    return text && *text && (digit(*text) || *text == '-') && all_digits(text + 1);
}

// Digits up to the first non-digit, saturating above UINT64_MAX.
uint64_t leading_number(const char *text) {
    uint64_t v = 0;
    for (const char *p = text; digit(*p); ++p) {
        uint64_t d = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying, so v never wraps. At v = 1844674407370955161 a next digit 5
        // still fits and gives UINT64_MAX, while a 6 saturates. The callers' limits are all lower,
        // so a saturated value is refused.
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

// Value 0 to 15 of a hexadecimal digit in either case, or -1, which hex2bin uses as its error
// sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int readIntegerArg(const char *text, uint32_t *out) {
    if (!out || !signed_digits(text)) return 0;
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good value
    // look bad.
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    // The range spans both signed and unsigned 32-bit values. A negative number is stored as its
    // unsigned pattern, so "-1" becomes 4294967295.
    if (errno == ERANGE || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) return 0;
    *out = static_cast<uint32_t>(v);
    return 1;
}

int readPositiveIntegerArg(const char *text, int32_t *out) {
    if (!text || !out || !all_digits(text)) return 0;
    uint64_t v = leading_number(text);
    if (v > static_cast<uint64_t>(INT32_MAX)) return 0;
    *out = static_cast<int32_t>(v);
    return 1;
}

int readLongIntegerArg(const char *text, uint64_t *out) {
    if (!out || !signed_digits(text)) return 0;
    errno = 0;
    // strtoull accepts a minus sign and negates modulo 2^64, so "-1" gives 18446744073709551615
    // without ERANGE.
    unsigned long long v = std::strtoull(text, nullptr, 10);
    if (errno == ERANGE) return 0;
    *out = v;
    return 1;
}

int readBooleanArg(const char *text, uint8_t *out) {
    if (!text || !out || !all_digits(text)) return 0;
    uint64_t v = leading_number(text);
    if (v > 1) return 0;
    *out = static_cast<uint8_t>(v);
    return 1;
}

bool isValidInteger(const char *text) {
    if (!text) return false;
    size_t n = std::strlen(text);
    // The lower bound is needed because all_digits accepts an empty text.
    return n >= 1 && n <= 2 && all_digits(text);
}

// Looks at characters only; the size of the numbers and empty items between separators are not
// examined.
bool isValidIntegersList(const char *text, char separator) {
    if (!text || !*text) return false;
    for (const char *p = text; *p; ++p)
        if (!digit(*p) && *p != separator) return false;
    return true;
}

// `ids` needs room for 8 entries. On a 128 return, entries before the bad item may already be
// written, though the count is not.
int read_user_ids_from_string(const char *text, uint16_t *ids, uint8_t *count) {
    if (!text || !ids || !count) return 128;
    uint8_t n = 0;
    const char *p = text;
    while (*p) {
        const char *end = std::strchr(p, ',');
        if (!end) end = p + std::strlen(p);
        if (end > p) {
            uint64_t v = 0;
            for (const char *q = p; q < end; ++q) {
                if (!digit(*q)) return 128;
                v = v * 10 + static_cast<uint64_t>(*q - '0');
                // Checked after each digit, so v cannot pass 655359 (65535 * 10 + 9) and never
                // overflows, however long the item is.
                if (v > UINT16_MAX) return 128;
            }
            // Items after the eighth are still checked for digits and range, then dropped.
            if (n < 8) ids[n++] = static_cast<uint16_t>(v);
        }
        p = *end ? end + 1 : end;
    }
    *count = n;
    return 0;
}

int validate_m_value(uint32_t value) {
    if (value <= 8) return 0;
    std::printf("\n\tError: Invalid m_value.");
    std::printf("\n\tValid m_value range is 0 to %d for MANAGE_KEY \n", 8);
    std::printf("\n\tValid m_value range is 1 to %d for USE_KEY \n", 8);
    return 128;
}

void mvalue_help() {
    std::printf(
        "\n       -m_value \n \t \t specifies the number of users to approve for "
        "MANAGE_KEY/USE_KEY service");
    std::printf(
        "\n       -manage_key_mvalue \n \t \t specifies the number of users to approve "
        "for MANAGE_KEY service");
    std::printf(
        "\n       -use_key_mvalue \n \t \t specifies the number of users to approve for "
        "USE_KEY service");
}

int validateReadPublicExponentIntegerArg(const char *text, int32_t *out) {
    if (!text || !out) return 0;
    size_t n = std::strlen(text);
    // With at most 10 digits the value is at most 9999999999, so leading_number below cannot
    // saturate.
    if (n > 10) {
        std::printf("\n\tError: input length %d is more than %d digits and input is %s\n",
                    static_cast<int>(n), 10, text);
        return 0;
    }
    // Needed because leading_number would stop quietly at the first non-digit and return the part
    // before it.
    for (const char *p = text; *p; ++p)
        if (!digit(*p)) {
            std::printf("\n\tError: char %c is not a digit \n", *p);
            return 0;
        }
    uint64_t v = leading_number(text);
    if (v > 2147483647ull) {
        std::printf("\n\tError: exponent value %s is more than %lld\n", text, 2147483647ll);
        return 0;
    }
    *out = static_cast<int32_t>(v);
    return 1;
}

// `out` needs len / 2 bytes, or one byte when len is 1. Bytes decoded before a bad character stay
// written when -1 is returned.
int hex2bin(const char *text, int len, uint8_t *out) {
    if (!text || !out || len < 0) return -1;
    int i = 0;
    if (len >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
    // A single digit without prefix is the one odd length accepted: "7" gives the byte 0x07.
    if (i == 0 && len == 1) {
        int v = hex_value(text[i]);
        if (v < 0) return -1;
        out[0] = static_cast<uint8_t>(v);
        return 1;
    }
    int n = 0;
    for (; i < len; i += 2) {
        int hi = hex_value(text[i]);
        // An odd count fails on its last digit, never reading past len.
        int lo = hi < 0 || i + 1 >= len ? -1 : hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return -1;
        // The first digit is the high half: "a5" gives 10 << 4 | 5 = 165.
        out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return n;
}

int readMinServersArg(const char *text, uint8_t *out) {
    if (!text || !out) return 0;
    uint64_t v = leading_number(text);
    // Compared at full width before the cast; 256 cut to a byte would pass as 0.
    if (v > 32) return 2;
    *out = static_cast<uint8_t>(v);
    return 1;
}

int readTimeoutArg(const char *text, uint32_t *out) {
    if (!text || !out) return 0;
    // Text without a leading digit reads as 0, and "30s" reads as 30.
    uint64_t v = leading_number(text);
    if (v > UINT32_MAX) return 0;
    *out = static_cast<uint32_t>(v);
    return 1;
}

}  // namespace keyutil

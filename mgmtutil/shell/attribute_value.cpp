// The typed value of setAttribute as the HSM takes it, one reader per kind
// of attribute: booleans, the label, wrap and unwrap templates from a file,
// the authentication factor and the M values.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "key_commands.h"
#include "ops_common.h"
#include "zym2_attributes.h"
#include "zym2_helpers.h"

namespace amberw {

namespace {

// Every refusal code is nonzero, because a reader's 0 means that *value and *len have been filled.
constexpr uint32_t kRefused = 0x40000206, kBadLabel = 0x4000020f, kBadValue = 0x4000021c;
constexpr uint32_t kExtractableOnlyOff = 170;
// kMaxTemplate bounds the template body alone. With the 12-byte head in front, the largest block
// handed out is 4096 + 12 = 4108 bytes.
constexpr size_t kMaxLabel = 127, kMaxTemplate = 4096, kTemplateHead = 12;
constexpr uint32_t kMaxMValue = 8;

using Reader = int (*)(uint32_t attr, const char *text, uint8_t **value, uint32_t *len);

// A copy of `bytes` as the value; kNoMemory when it cannot be made.
int give(const void *bytes, size_t n, uint8_t **value, uint32_t *len) {
    // One byte is requested for an empty value because malloc(0) may return null, which would look
    // like lack of memory. An empty label thus yields a non-null pointer with length 0. The block
    // passes to the caller.
    auto *p = static_cast<uint8_t *>(std::malloc(n ? n : 1));
    if (!p) return static_cast<int>(kNoMemory);
    if (n) std::memcpy(p, bytes, n);
    *value = p;
    *len = static_cast<uint32_t>(n);
    return 0;
}

// Decimal digits only and within [lo, hi].
bool small_decimal(const char *text, uint32_t lo, uint32_t hi, uint32_t *out) {
    // Nine digits at most keeps the number below 2^32, so the cast after strtoul loses nothing.
    // Leading zeros count towards the nine.
    if (!*text || std::strlen(text) > 9) return false;
    for (const char *p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    *out = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    // *out is already written when the range check fails, so callers use it only after true.
    return *out >= lo && *out <= hi;
}

// The value's text with its terminator.
int give_text(uint32_t n, uint8_t **value, uint32_t *len) {
    // Text is rebuilt from the number, not copied from the input, so "003" is sent as "3" plus its
    // terminator, length 2.
    std::string text = std::to_string(n);
    return give(text.c_str(), text.size() + 1, value, len);
}

// The value stays a character: "1" becomes the bytes 0x31 0x00, not a binary 1.
int read_bool(uint32_t attr, const char *text, uint8_t **value, uint32_t *len) {
    if (std::strlen(text) != 1 || (text[0] != '0' && text[0] != '1')) {
        std::printf(
            "This attribute is defined as a boolean value.\nEnter the boolean attribute value "
            "(0 or 1)\n");
        return static_cast<int>(kRefused);
    }
    // Extractable is one-way here: "0" passes, while "1" gets a code and message of its own,
    // before anything is allocated.
    if (attr == OBJ_ATTR_EXTRACTABLE && text[0] == '1') {
        std::printf("OBJ_ATTR_EXTRACTABLE can only be modified to 0.\n");
        return static_cast<int>(kExtractableOnlyOff);
    }
    // Length 2 takes in the digit and its terminator; the length test above guarantees that both
    // are there.
    return give(text, 2, value, len);
}

// The label goes without a terminator, unlike the boolean and number values, so its length is
// exactly strlen. 127 bytes pass and 128 are refused.
int read_label(uint32_t, const char *text, uint8_t **value, uint32_t *len) {
    size_t n = std::strlen(text);
    if (n > kMaxLabel) return static_cast<int>(kBadLabel);
    return give(text, n, value, len);
}

// The text is a file path here. Each failure, including lack of memory, ends as kRefused, and the
// closing message naming the file follows any earlier one.
int read_template(uint32_t, const char *path, uint8_t **value, uint32_t *len) {
    uint8_t *tmpl = nullptr;
    uint32_t tmpl_len = 0, count = 0;
    int rc = 0;
    if (read_attr_file(path, &tmpl, &tmpl_len, &count, PUB_EXP_AS_TEXT) != 0) {
        std::printf("Failed to read template file: %s\n", path);
        rc = static_cast<int>(kRefused);
    } else if (tmpl_len == 0 || count == 0 || tmpl_len > kMaxTemplate) {
        rc = static_cast<int>(kRefused);
    } else {
        auto *p = static_cast<uint8_t *>(std::malloc(kTemplateHead + tmpl_len));
        if (!p) {
            std::printf("Failed to allocate memory for template\n");
            rc = static_cast<int>(kRefused);
        } else {
            // The head is three big-endian words: zero, the attribute count, and the total length
            // with the head included. A 20-byte body holding 2 attributes gives 0, 2, 32.
            put_be32(p, 0);
            put_be32(p + 4, count);
            put_be32(p + 8, tmpl_len + static_cast<uint32_t>(kTemplateHead));
            std::memcpy(p + kTemplateHead, tmpl, tmpl_len);
            *value = p;
            *len = tmpl_len + static_cast<uint32_t>(kTemplateHead);
        }
    }
    // The buffer from read_attr_file is released on every path, since the value holds its own
    // copy. It starts as null, which free accepts.
    std::free(tmpl);
    if (rc != 0) std::printf("Couldn't prepare acceptable template from file \"%s\"\n", path);
    return rc;
}

int read_auth_factor(uint32_t, const char *text, uint8_t **value, uint32_t *len) {
    uint32_t n = 0;
    if (!small_decimal(text, 1, 3, &n)) {
        std::printf("\n\tERROR: Auth factor value should be set between %d and %d \n", 1, 3);
        return static_cast<int>(kBadValue);
    }
    // small_decimal has passed by now, so the only failure left in give_text is the allocation.
    if (give_text(n, value, len) == 0) return 0;
    std::printf("\n\tERROR: Unable to allocate memory.");
    return static_cast<int>(kNoMemory);
}

void m_value_range() {
    std::printf("ERROR: M_Value should be set between 1 and %d\n", kMaxMValue);
}

// Sent as text with its terminator, whereas the pair of M values below goes as raw bytes.
int read_m_value(uint32_t, const char *text, uint8_t **value, uint32_t *len) {
    uint32_t n = 0;
    if (!small_decimal(text, 1, kMaxMValue, &n)) {
        m_value_range();
        return static_cast<int>(kBadValue);
    }
    return give_text(n, value, len);
}

int read_m_values(uint32_t, const char *text, uint8_t **value, uint32_t *len) {
    // The parser takes a writable buffer, so it gets a copy and the caller's text cannot change.
    std::string copy = text;
    uint8_t m[2] = {};
    if (read_mvalues_from_string(&copy[0], m) != 0) {
        std::printf("ERROR: Invalid M_value, number of M_Values should be %d\n", 2);
        return static_cast<int>(kBadValue);
    }
    for (uint8_t v : m)
        if (v < 1 || v > kMaxMValue) {
            m_value_range();
            return static_cast<int>(kBadValue);
        }
    // Two binary bytes in the order parsed: M values 2 and 3 are sent as 0x02 0x03.
    return give(m, 2, value, len);
}

struct AttrReader {
    uint32_t attr;
    Reader read;
};

// This table is also the list of what setAttribute may change: an attribute without a row is
// refused. A new one needs a row whose reader produces the encoding wanted for it.
const AttrReader kReaders[] = {
    {OBJ_ATTR_TOKEN, read_bool},
    {OBJ_ATTR_TRUSTED, read_bool},
    {OBJ_ATTR_ENCRYPT, read_bool},
    {OBJ_ATTR_DECRYPT, read_bool},
    {OBJ_ATTR_WRAP, read_bool},
    {OBJ_ATTR_UNWRAP, read_bool},
    {OBJ_ATTR_SIGN, read_bool},
    {OBJ_ATTR_SIGN_RECOVER, read_bool},
    {OBJ_ATTR_VERIFY, read_bool},
    {OBJ_ATTR_VERIFY_RECOVER, read_bool},
    {OBJ_ATTR_DERIVE, read_bool},
    {OBJ_ATTR_EXTRACTABLE, read_bool},
    {OBJ_ATTR_MODIFIABLE, read_bool},
    {OBJ_ATTR_DESTROYABLE, read_bool},
    {OBJ_ATTR_ALWAYS_AUTHENTICATE, read_bool},
    {OBJ_ATTR_WRAP_WITH_TRUSTED, read_bool},
    {OBJ_ATTR_SECURE_MACHINE_ONLY, read_bool},
    {OBJ_ATTR_SPLITTABLE, read_bool},
    {OBJ_ATTR_LABEL, read_label},
    {OBJ_ATTR_WRAP_TEMPLATE, read_template},
    {OBJ_ATTR_UNWRAP_TEMPLATE, read_template},
    {OBJ_ATTR_AUTH_FACTOR, read_auth_factor},
    {OBJ_ATTR_M_VALUE, read_m_value},
    {OBJ_ATTR_USE_KEY_MVALUE, read_m_value},
    {OBJ_ATTR_VOLATILE_MANAGE_KEY_USE_KEY_MVALUE, read_m_values},
};

}  // namespace

// On 0 the caller owns a malloc block in *value; on any other result *value and *len are left as
// they were. `text` must not be null, as the readers measure it at once.
int getAttributeValue(uint32_t attr, const char *text, uint8_t **value, uint32_t *len) {
    for (const AttrReader &r : kReaders)
        if (r.attr == attr) return r.read(attr, text, value, len);
    std::printf("This attribute is either not modifiable or unknown\n");
    return static_cast<int>(kRefused);
}

}  // namespace amberw

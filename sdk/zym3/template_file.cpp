// A tool's template file: the attribute file read into a header-prefixed
// template of ZYM3_TEMPLATE_FILE_BUFFER bytes, the help text of the
// template options, and the release of the templates a tool read.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "zym3_helpers.h"

namespace {

constexpr StatusCode kNoMemory = 0x20000000;

// Works through the addresses of the owner's pointer and length, so the owner is left with null
// and 0 and a second release finds nothing to free.
void free_and_clear(uint8_t **tmpl, uint32_t *len) {
    std::free(*tmpl);
    *tmpl = nullptr;
    *len = 0;
}

}  // namespace

// On success the caller owns *tmpl and releases it with free. On an error return neither output is
// written, so a caller that looks at them afterwards must have set them beforehand.
extern "C" StatusCode read_template_file(const char *path, uint8_t **tmpl, uint32_t *len) {
    if (!tmpl || !len) {
        std::printf("NULL pointers passed for template/template length");
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint8_t *entries = nullptr;
    uint32_t entries_len = 0, count = 0;
    int rc = read_attr_file(path, &entries, &entries_len, &count, PUB_EXP_AS_TEXT);
    if (rc != 0) {
        std::printf("Failed to read template file: %s\n", path ? path : "(null)");
        return static_cast<StatusCode>(rc);
    }
    // A file without entries is a success with null and 0, not a header with a count of zero, so
    // callers must test the pointer as well as the status.
    if (entries_len == 0) {
        std::printf("Warning: Empty template in the file %s\n", path);
        std::free(entries);
        *tmpl = nullptr;
        *len = 0;
        return 0;
    }
    auto *buf = static_cast<uint8_t *>(std::calloc(1, ZYM3_TEMPLATE_FILE_BUFFER));
    if (!buf) {
        std::printf("Failed to read template file: %s\n", path);
        std::free(entries);
        return kNoMemory;
    }
    put_be32(buf, 0);
    put_be32(buf + 4, count);
    // The length word counts the header as well as the entries. It is the same sum that goes to
    // *len, so change both together.
    put_be32(buf + 8, entries_len + ZYM2_TEMPLATE_HEADER_SIZE);
    std::memcpy(buf + ZYM2_TEMPLATE_HEADER_SIZE, entries, entries_len);
    std::free(entries);
    *tmpl = buf;
    *len = entries_len + ZYM2_TEMPLATE_HEADER_SIZE;
    return 0;
}

// The flags only add text: the common names are printed even when both are 0, so a name limited to
// one option carries that limit in its own string.
extern "C" void print_wrap_unwrap_template_attribute_help(int wrap, int unwrap) {
    static const char *const kCommon[] = {
        "OBJ_ATTR_CLASS",       "OBJ_ATTR_TOKEN",     "OBJ_ATTR_KEY_TYPE",
        "OBJ_ATTR_ENCRYPT",     "OBJ_ATTR_DECRYPT",   "OBJ_ATTR_SIGN",
        "OBJ_ATTR_VERIFY",      "OBJ_ATTR_WRAP",      "OBJ_ATTR_UNWRAP",
        "OBJ_ATTR_DERIVE",      "OBJ_ATTR_PRIVATE",   "OBJ_ATTR_SENSITIVE",
        "OBJ_ATTR_EXTRACTABLE (only for unwrap)",     "OBJ_ATTR_DESTROYABLE",
        "OBJ_ATTR_WRAP_WITH_TRUSTED",                 "OBJ_ATTR_MODULUS_BITS",
        "OBJ_ATTR_VALUE_LEN",   "OBJ_ATTR_MODIFIABLE",
    };
    static const char *const kWrapOnly[] = {
        "OBJ_ATTR_LOCAL (only for wrap)",
        "OBJ_ATTR_TRUSTED (only for wrap)",
        "OBJ_ATTR_ALWAYS_SENSITIVE (only for wrap)",
    };
    const char *indent = "\n                   ";  // 19 blanks
    if (wrap)
        std::printf("\n       -wrap_t     specifies the file containing sub-attributes of "
                    "WRAP_TEMPLATE attribute");
    if (unwrap)
        std::printf("\n       -unwrap_t   specifies the file containing sub-attributes of "
                    "UNWRAP_TEMPLATE attribute");
    std::printf("\n\t\tValid sub-attributes of wrap/unwrap template attributes are:");
    for (const char *name : kCommon) std::printf("%s%s", indent, name);
    if (wrap)
        for (const char *name : kWrapOnly) std::printf("%s%s", indent, name);
}

// Releases the buffers but not the record itself, which stays the caller's and can be filled
// again.
extern "C" void free_ext_template_args(ExtTemplateArgs *args) {
    if (!args) return;
    if (args->attr_template) free_and_clear(&args->attr_template, &args->attr_template_len);
    if (args->wrap_template) free_and_clear(&args->wrap_template, &args->wrap_template_len);
    if (args->unwrap_template) free_and_clear(&args->unwrap_template, &args->unwrap_template_len);
}

// Returns 1 for success and 0 for failure, the reverse of the StatusCode functions. The copy is
// the caller's to free.
extern "C" int readArgAsString(const char *text, char **copy, uint32_t *len) {
    if (!text || !copy || !len) return 0;
    const size_t n = std::strlen(text);
    // The extra byte is for the terminator, which the memcpy takes along: "abc" allocates 4 bytes
    // and reports 3. An empty text still succeeds, with a 1-byte buffer and length 0.
    auto *buf = static_cast<char *>(std::malloc(n + 1));
    if (!buf) {
        std::printf("Memory allocation failed");
        return 0;
    }
    std::memcpy(buf, text, n + 1);
    *copy = buf;
    *len = static_cast<uint32_t>(n);
    return 1;
}

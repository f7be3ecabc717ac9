// Attribute files, wrap/unwrap template files and curve configuration files:
// the name/value pair reader, the value encoders and the two readers. Each
// call opens, reads and closes its own file on the caller's thread.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "attr_pairs.h"
#include "zym2_helpers.h"

namespace attr {

// Turns a text file of name/value pairs into an attribute template in a heap buffer.
// read_template_file opens the file and gets the buffer, then read_pairs loops: read_attr_pair
// splits off a name and the rest of its line, a lookup turns the name into an id, and the id
// selects the encoder that appends the value through TemplateWriter. The first bad pair ends the
// read and frees the buffer, so a caller gets a complete template or none. On success the caller
// owns the buffer.
Pair read_attr_pair(FILE *fp, char (&name)[kNameMax + 1], char (&line)[kLineSize]) {
    int ch;
    // Newlines count as space here, so blank lines between pairs are skipped and trailing ones
    // lead to kEnd, not to a missing value.
    do {
        ch = std::getc(fp);
    } while (ch != EOF && std::isspace(ch));
    if (ch == EOF) return Pair::kEnd;
    size_t n = 0;
    // Stopping at kNameMax leaves the last element of name for the terminator.
    while (ch != EOF && !std::isspace(ch) && n < kNameMax) {
        name[n++] = static_cast<char>(ch);
        ch = std::getc(fp);
    }
    name[n] = '\0';
    if (n == kNameMax && ch != EOF && !std::isspace(ch)) {
        std::ungetc(ch, fp);  // the rest of an over-long token stays unread
    } else {
        while (ch == ' ' || ch == '\t') ch = std::getc(fp);
        // A newline right after the name is consumed, so the value is then taken from the
        // following line: "OBJ_ATTR_LABEL", newline, "abc" gives the value "abc".
        if (ch != '\n' && ch != EOF) std::ungetc(ch, fp);
    }
    if (!std::fgets(line, kLineSize, fp)) return Pair::kNoValue;
    // An empty value line stays as a lone newline instead of becoming an empty string.
    if (std::strcmp(line, "\n") != 0) line[std::strcspn(line, "\n")] = '\0';
    return Pair::kPair;
}

// Stores the number as signed decimal text with a newline and no terminator, so 4294967295 becomes
// "-1" plus newline.
bool copy_int_value(TemplateWriter &w, uint32_t id, const char *line) {
    uint64_t v;
    if (!parse_line_number(line, UINT32_MAX, &v)) return false;
    char text[16];
    int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int32_t>(v));
    // Seven characters include the newline: 999999 fits, 1000000 makes eight and is refused.
    if (n > 7) {
        std::printf("Failed to copy value.");
        return false;
    }
    return w.bytes(id, text, static_cast<uint32_t>(n));
}

// The terminating zero is part of the stored value, so "abc" takes four bytes.
bool copy_str_value(TemplateWriter &w, uint32_t id, const char *line) {
    return w.bytes(id, line, static_cast<uint32_t>(std::strlen(line)) + 1);
}

bool copy_byte_value(TemplateWriter &w, uint32_t id, const char *line) {
    if (line[0] == '0' && (line[1] == 'x' || line[1] == 'X')) line += 2;
    size_t digits = std::strlen(line);
    // Longer values need whole bytes: "0x1F2" is refused, while a single digit such as "5" is
    // accepted below as 05.
    if (digits > 1 && digits % 2) return false;
    uint8_t bytes[kLineSize / 2];
    uint32_t n = 0;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (digits == 1) {
        int v = nibble(line[0]);
        if (v < 0) return false;
        bytes[n++] = static_cast<uint8_t>(v);
    }
    // The first digit of a pair is the high half, so "1F" becomes 0x1F. With no digits left after
    // "0x" the loop is skipped and the length is 0.
    for (size_t i = 0; digits > 1 && i < digits; i += 2) {
        int hi = nibble(line[i]), lo = nibble(line[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return w.bytes(id, bytes, n);
}

// The caller's format decides between a signed number and four big-endian bytes, where 65537 is 00
// 01 00 01. An unlisted format fails the pair.
bool copy_pub_exp_value(TemplateWriter &w, uint32_t id, const char *line, uint32_t format) {
    uint64_t v;
    if (!parse_line_number(line, UINT32_MAX, &v)) return false;
    if (format == PUB_EXP_AS_TEXT) return w.number(id, static_cast<int32_t>(v));
    if (format == PUB_EXP_AS_BINARY) return w.be32(id, static_cast<uint32_t>(v));
    std::printf("Invalid copy format %d", format);
    return false;
}

bool copy_ext_attr1_value(TemplateWriter &w, uint32_t id, const char *line) {
    uint64_t v;
    return parse_line_number(line, UINT64_MAX, &v) && w.be64(id, v);
}

// When this returns false the caller has nothing to release: a file opened before the allocation
// failed is closed here. A null path is reported like a file that cannot be opened.
bool open_attr_file(const char *path, FILE **fp, uint8_t **buf) {
    *fp = path ? std::fopen(path, "r") : nullptr;
    if (!*fp) {
        std::printf("Error: Unable to open the attribute file %s\n", path ? path : "(null)");
        return false;
    }
    *buf = new_template_buffer();
    if (!*buf) {
        std::printf("Error: Unable to allocate memory for the attribute buffer");
        std::fclose(*fp);
        return false;
    }
    return true;
}

}  // namespace attr

namespace {

using attr::Pair;

// Chooses the encoding by id. An id without its own case is treated as a short integer, so a new
// string or binary attribute needs a case here.
bool copy_attr_value(attr::TemplateWriter &w, uint32_t id, const char *line, uint32_t format) {
    switch (id) {
        case OBJ_ATTR_LABEL:
        case OBJ_ATTR_ID:
            return attr::copy_str_value(w, id, line);
        case OBJ_ATTR_MODULUS:
        case OBJ_ATTR_PRIME:
        case OBJ_ATTR_SUBPRIME:
        case OBJ_ATTR_BASE:
        case OBJ_ATTR_KCV:
        case OBJ_ATTR_EKCV:
        case OBJ_ATTR_CMAC_KCV:
            return attr::copy_byte_value(w, id, line);
        case OBJ_ATTR_PUBLIC_EXPONENT:
            return attr::copy_pub_exp_value(w, id, line, format);
        case OBJ_EXT_ATTR1:
            return attr::copy_ext_attr1_value(w, id, line);
        default:
            return attr::copy_int_value(w, id, line);
    }
}

// Reads every pair of an open file into buf. `curves`: names are curve names
// and ids their NIDs; otherwise attribute names.
bool read_pairs(FILE *fp, uint8_t *buf, bool curves, uint32_t format, uint32_t *len,
                uint32_t *count) {
    attr::TemplateWriter w(buf, "read_attr_file");
    char name[attr::kNameMax + 1];
    char line[attr::kLineSize];
    for (;;) {
        Pair p = attr::read_attr_pair(fp, name, line);
        if (p == Pair::kEnd) break;
        uint32_t id = curves ? curve_name_to_type(name) : attr_name_to_type(name);
        // The two lookups signal an unknown name differently: 0 for curves, ZYM2_ATTR_UNKNOWN_NAME
        // for attributes.
        if (curves ? id == 0 : id == ZYM2_ATTR_UNKNOWN_NAME) {
            std::printf("\n\tInvalid attribute type :: %s, stopping parsing of the file \n", name);
            return false;
        }
        // The kPair test comes first so that no encoder sees a line left from an earlier pair.
        bool ok = p == Pair::kPair && (curves ? attr::copy_int_value(w, id, line)
                                              : copy_attr_value(w, id, line, format));
        if (!ok) {
            std::printf("\n\tError: Reading %s attribute value from file failed\n", name);
            return false;
        }
    }
    *len = w.length();
    if (count) *count = w.count();
    return true;
}

int read_template_file(const char *path, uint8_t **tmpl, uint32_t *len, uint32_t *count,
                       bool curves, uint32_t format) {
    // tmpl and len are required, count is optional. tmpl is nulled before any work, so it stays
    // null on each later failure.
    if (!tmpl || !len) return 1;
    *tmpl = nullptr;
    FILE *fp;
    uint8_t *buf;
    if (!attr::open_attr_file(path, &fp, &buf)) return 1;
    bool ok = read_pairs(fp, buf, curves, format, len, count);
    // Closed before the result is examined, which covers success and failure alike.
    std::fclose(fp);
    if (!ok) {
        std::free(buf);
        return 1;
    }
    *tmpl = buf;
    return 0;
}

}  // namespace

// Returns 0 on success and 1 on any failure; the cause is only printed.
extern "C" int read_attr_file(const char *path, uint8_t **tmpl, uint32_t *len, uint32_t *count,
                              uint32_t pub_exp_format) {
    return read_template_file(path, tmpl, len, count, false, pub_exp_format);
}

// Curve values always go through copy_int_value, so the format passed here has no effect on them.
extern "C" int read_ec_curve_config(const char *path, uint8_t **tmpl, uint32_t *len) {
    return read_template_file(path, tmpl, len, nullptr, true, PUB_EXP_AS_TEXT);
}

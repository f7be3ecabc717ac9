// Template appender, bounded walker and value readers; see template_codec.h.
#include "template_codec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "zym2_helpers.h"

namespace attr {

// Writes at the current offset without checking or moving it. Callers must first make sure there
// is room, and afterwards advance past header and value together.
void TemplateWriter::put_header(uint32_t id, uint32_t len) {
    put_be32(buf_ + off_, id);
    put_be32(buf_ + off_ + 4, len);
}

bool TemplateWriter::number(uint32_t id, int32_t value) {
    // Comes before the subtraction below, which is unsigned and would wrap to a huge room if fewer
    // than 8 bytes were left.
    if (off_ > ZYM2_TEMPLATE_MAX - ZYM2_ATTR_ENTRY_HEADER_SIZE) return false;
    size_t room = ZYM2_TEMPLATE_MAX - ZYM2_ATTR_ENTRY_HEADER_SIZE - off_;
    char text[16];
    int n = std::snprintf(text, sizeof text, "%d\n", value);
    // The text and its terminator must fit in what is left.
    if (n < 0 || static_cast<size_t>(n) >= room) return false;
    // The stored length counts the newline but not the terminator: 4 becomes "4\n" with length 2,
    // and the entry takes 10 bytes.
    put_header(id, static_cast<uint32_t>(n));
    std::memcpy(buf_ + off_ + 8, text, static_cast<size_t>(n));
    off_ += 8 + static_cast<uint32_t>(n);
    ++count_;
    return true;
}

bool TemplateWriter::boolean(uint32_t id, bool value) {
    // The entry has a fixed size, 8 bytes of header plus the digit and its terminator. The offset
    // never passes ZYM2_TEMPLATE_MAX, so the subtraction cannot wrap.
    if (ZYM2_TEMPLATE_MAX - off_ < 10) return false;
    put_header(id, 2);
    buf_[off_ + 8] = value ? '1' : '0';
    buf_[off_ + 9] = '\0';
    off_ += 10;
    ++count_;
    return true;
}

bool TemplateWriter::bytes(uint32_t id, const void *value, uint32_t len) {
    // A value that cannot fit is refused quietly; one that fits only without
    // its entry header is reported.
    if (static_cast<uint64_t>(off_) + len > ZYM2_TEMPLATE_MAX) return false;
    // Summed in 64 bits, so a length near the 32-bit limit cannot wrap and slip under the maximum.
    if (static_cast<uint64_t>(off_) + ZYM2_ATTR_ENTRY_HEADER_SIZE + len > ZYM2_TEMPLATE_MAX) {
        std::printf("zt4k_memcpy failed at %s %d\n", fn_, __LINE__);
        return false;
    }
    put_header(id, len);
    if (len) std::memcpy(buf_ + off_ + 8, value, len);
    off_ += 8 + len;
    ++count_;
    return true;
}

bool TemplateWriter::be32(uint32_t id, uint32_t value) {
    uint8_t v[4];
    put_be32(v, value);
    return bytes(id, v, sizeof v);
}

bool TemplateWriter::be64(uint32_t id, uint64_t value) {
    uint8_t v[8];
    put_be64(v, value);
    return bytes(id, v, sizeof v);
}

// The entry points into the walked buffer and is valid only as long as that buffer is. On kEnd and
// kMalformed neither the entry nor the offset changes, so calling again gives the same answer.
Walk TemplateCursor::next(AttrEntry *e) {
    if (off_ >= len_) return Walk::kEnd;
    if (len_ - off_ < ZYM2_ATTR_ENTRY_HEADER_SIZE) return Walk::kMalformed;
    const uint8_t *p = buf_ + off_;
    uint32_t vlen = get_be32(p + 4);
    // Compares with what remains instead of adding to the offset, which a huge length could
    // overflow. With 12 bytes left, a value may have at most 4.
    if (vlen > len_ - off_ - ZYM2_ATTR_ENTRY_HEADER_SIZE) return Walk::kMalformed;
    e->id = get_be32(p);
    e->len = vlen;
    e->value = p + ZYM2_ATTR_ENTRY_HEADER_SIZE;
    e->start = p;
    off_ += ZYM2_ATTR_ENTRY_HEADER_SIZE + vlen;
    return Walk::kEntry;
}

bool class_type_ok(uint32_t key_class, uint32_t key_type) {
    if (key_class == KEY_CLASS_PUBLIC || key_class == KEY_CLASS_PRIVATE)
        return key_type == KEY_TYPE_RSA || key_type == KEY_TYPE_DSA || key_type == KEY_TYPE_EC ||
               key_type == ZYM2_ANY;
    if (key_class == KEY_CLASS_SECRET)
        return key_type == KEY_TYPE_GENERIC_SECRET || key_type == KEY_TYPE_RC4 ||
               key_type == KEY_TYPE_DES || key_type == KEY_TYPE_DES3 || key_type == KEY_TYPE_AES ||
               key_type == ZYM2_ANY;
    // Other classes, ZYM2_ANY among them, are not restricted to particular types.
    return true;
}

bool is_creating_op(uint8_t op) {
    return op == TEMPLATE_OP_CREATE || op == TEMPLATE_OP_GENERATE || op == TEMPLATE_OP_DERIVE ||
           op == TEMPLATE_OP_UNWRAP;
}

bool put_owner_count(TemplateWriter &w, uint32_t owners) {
    char text[16];
    // n includes the newline. Owners 3 gives "3\n" and length 2, 12 gives "12" without its
    // newline, and 100 gives "100" with length 3.
    int n = std::snprintf(text, sizeof text, "%u\n", owners);
    // Two bytes keep the layout peers know for up to 99 owners; more owners
    // keep every digit instead of being cut to the first two.
    uint32_t len = n - 1 < 2 ? 2 : static_cast<uint32_t>(n - 1);
    return w.bytes(OBJ_ATTR_ACCESS, text, len);
}

bool put_sessions(TemplateWriter &w, uint32_t *handles, uint8_t count) {
    // Must run before the copy below, so that the adjusted handles are the ones written.
    remove_dev_id_from_session_handle_list(handles, count);
    // Sized for the largest 8-bit count. Byte 7 stays zero between the prefix and the count; two
    // handles make a value of 17 bytes.
    uint8_t v[9 + 4 * 255] = {};
    std::memcpy(v, kSessionsPrefix, 7);
    v[8] = count;
    for (uint32_t i = 0; i < count; ++i) put_be32(v + 9 + 4 * i, handles[i]);
    return w.bytes(OBJ_ATTR_VENDOR_DEFINED, v, 9 + 4u * count);
}

bool put_users(TemplateWriter &w, const uint16_t *ids, uint8_t count) {
    // Bytes 6 and 7 stay zero. No count is stored, so it follows from the length: three ids make
    // 14 bytes, and (14 - 8) / 2 = 3.
    uint8_t v[8 + 2 * 255] = {};
    std::memcpy(v, kUsersPrefix, 6);
    for (uint32_t i = 0; i < count; ++i) put_be16(v + 8 + 2 * i, ids[i]);
    return w.bytes(OBJ_ATTR_VENDOR_DEFINED, v, 8 + 2u * count);
}

bool put_m_value(TemplateWriter &w, uint32_t manage_m_value) {
    uint8_t v[12];
    std::memcpy(v, kMValuePrefix, 8);
    put_be32(v + 8, manage_m_value);
    return w.bytes(OBJ_ATTR_VENDOR_DEFINED, v, sizeof v);
}

// This quorum is a single byte after a 9-byte prefix, unlike the four bytes put_m_value writes.
bool put_m_value2(TemplateWriter &w, uint8_t use_key_m_value) {
    uint8_t v[10];
    std::memcpy(v, kMValue2Prefix, 9);
    v[9] = use_key_m_value;
    return w.bytes(OBJ_ATTR_VENDOR_DEFINED, v, sizeof v);
}

// Copies at most 31 characters so that the text is terminated for strtoll. Parsing stops at the
// newline, text without a number gives 0, and "-1\n" comes back as 0xFFFFFFFF.
uint32_t value_number(const uint8_t *value, uint32_t len) {
    char text[32];
    uint32_t n = len < sizeof text - 1 ? len : sizeof text - 1;
    if (n && value) std::memcpy(text, value, n);
    text[n] = '\0';
    return static_cast<uint32_t>(std::strtoll(text, nullptr, 10));
}

bool parse_line_number(const char *line, uint64_t max, uint64_t *out) {
    char *end = nullptr;
    // strtoul sets errno only on failure, so an old ERANGE would otherwise reject a good number.
    errno = 0;
    // Base 0 accepts decimal, 0x hex and octal with a leading zero, so "010" is 8. The whole line
    // must be used up; a trailing newline makes it fail.
    unsigned long v = std::strtoul(line, &end, 0);
    if (end == line || *end != '\0' || errno == ERANGE || v > max) return false;
    *out = v;
    return true;
}

void fput_hex(FILE *fp, const uint8_t *bytes, uint32_t len) {
    std::fputs("0x", fp);
    for (uint32_t i = 0; i < len; ++i) std::fprintf(fp, "%02x", bytes[i]);
}

void fput_text(FILE *fp, const uint8_t *bytes, uint32_t len) {
    // Zero bytes are skipped rather than ending the text, so characters after one are still
    // printed.
    for (uint32_t i = 0; i < len; ++i)
        if (bytes[i]) std::fputc(bytes[i], fp);
}

uint8_t *new_template_buffer() {
    // Zero-filled and released with free; the result is null when memory runs out.
    return static_cast<uint8_t *>(std::calloc(1, ZYM2_TEMPLATE_MAX));
}

}  // namespace attr

// Internal pieces every template routine shares: an appender that keeps a
// template inside its 4096 bytes, a walker that never reads past the bytes
// given, and the readers of attribute values. Plain objects on the caller's
// stack; nothing here is shared between threads.
#ifndef ZYM2_ATTR_TEMPLATE_CODEC_H
#define ZYM2_ATTR_TEMPLATE_CODEC_H

#include <cstdint>
#include <cstdio>

#include "zym2_attributes.h"

namespace attr {

// Appends entries to a zero-filled template buffer of ZYM2_TEMPLATE_MAX
// bytes. Every append either writes a whole entry or nothing and returns
// false; the caller prints the step's own message.
class TemplateWriter {
  public:
    // `fn` names the builder in the "zt4k_memcpy failed" message; `start`
    // is the length of entries already in the buffer (appending).
    TemplateWriter(uint8_t *buf, const char *fn, uint32_t start = 0)
        : buf_(buf), fn_(fn), off_(start) {}

    // Value "%d\n" (no NUL); fails when the text does not fit.
    bool number(uint32_t id, int32_t value);
    // Value '1' or '0' and a NUL; fails when fewer than 10 bytes remain.
    bool boolean(uint32_t id, bool value);
    // Raw value; fails silently when the value alone does not fit and with
    // the "zt4k_memcpy failed" message when it fits only without its header.
    bool bytes(uint32_t id, const void *value, uint32_t len);
    bool be32(uint32_t id, uint32_t value);
    bool be64(uint32_t id, uint64_t value);

    uint32_t length() const { return off_; }
    uint32_t count() const { return count_; }

  private:
    void put_header(uint32_t id, uint32_t len);

    uint8_t *buf_;
    const char *fn_;
    uint32_t off_;
    uint32_t count_ = 0;
};

struct AttrEntry {
    uint32_t id;
    uint32_t len;
    const uint8_t *value;
    const uint8_t *start;  // the entry's 8-byte header
};

enum class Walk { kEntry, kEnd, kMalformed };

// Walks entries {u32 id BE; u32 len BE; value}; an entry whose header or
// value would pass the end is kMalformed, whatever its length field says.
class TemplateCursor {
  public:
    TemplateCursor(const uint8_t *buf, uint32_t len, uint32_t start = 0)
        : buf_(buf), len_(len), off_(start) {}
    Walk next(AttrEntry *e);
    uint32_t offset() const { return off_; }

  private:
    const uint8_t *buf_;
    uint32_t len_;
    uint32_t off_;
};

// A value read as decimal text (base 10, bounded by len); not a number
// reads as 0, "-1" as 0xFFFFFFFF.
uint32_t value_number(const uint8_t *value, uint32_t len);

// A number from a file line (strtoul base 0, the whole line, at most max,
// never the all-ones overflow value).
bool parse_line_number(const char *line, uint64_t max, uint64_t *out);

// "0x" and two lower-case hex digits per byte.
void fput_hex(FILE *fp, const uint8_t *bytes, uint32_t len);

// The value's bytes with NULs left out.
void fput_text(FILE *fp, const uint8_t *bytes, uint32_t len);

// Class and key type agree (classes 2, 3 and 4 are checked, others not).
bool class_type_ok(uint32_t key_class, uint32_t key_type);
// Create object, generate, derive and unwrap make a new object.
bool is_creating_op(uint8_t op);

// Vendor-defined sub-records, told apart by the prefix of their value.
constexpr char kUsersPrefix[] = "users:";
constexpr char kSessionsPrefix[] = "sessns:";
constexpr char kMValuePrefix[] = "m_value:";
constexpr char kMValue2Prefix[] = "m_value2:";

// OBJ_ATTR_ACCESS: the owner count as text, two bytes for counts below 100
// (one digit and the newline, or two digits) and all digits above.
bool put_owner_count(TemplateWriter &w, uint32_t owners);
// "sessns:" record; clears the device bits of the caller's handles first.
bool put_sessions(TemplateWriter &w, uint32_t *handles, uint8_t count);
bool put_users(TemplateWriter &w, const uint16_t *ids, uint8_t count);
bool put_m_value(TemplateWriter &w, uint32_t manage_m_value);
bool put_m_value2(TemplateWriter &w, uint8_t use_key_m_value);

// A zero-filled template buffer of ZYM2_TEMPLATE_MAX bytes, or nullptr.
uint8_t *new_template_buffer();

}  // namespace attr

#endif

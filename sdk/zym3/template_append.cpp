// Appending to a tool's template of ZYM2_TEMPLATE_MAX bytes: the vendor
// attributes (owners, users, M values, sessions, CRT length) and the three
// attributes a tool may add from its own files. Each entry is room-checked
// before it is written; the caller's length moves only on success.
#include <cstdio>
#include <cstring>

#include "template_codec.h"
#include "zym3_helpers.h"

namespace {

using attr::AttrEntry;
using attr::TemplateCursor;
using attr::TemplateWriter;
using attr::Walk;

constexpr StatusCode kNoRoom = 183;
constexpr StatusCode kBadAttribute = 175;
constexpr StatusCode kTextFailed = 0x44400084;
// Room left for the owner count entry (8-byte header, two text bytes).
constexpr uint32_t kOwnerCountRoom = ZYM2_TEMPLATE_MAX - 10;
constexpr uint32_t kMaxCrtText = 15;

bool fits(const TemplateWriter &w, uint64_t entry_len) {
    return w.length() + entry_len <= ZYM2_TEMPLATE_MAX;
}

// The token attribute read as decimal text; absent means a token object.
bool is_token_object(const uint8_t *tmpl, uint32_t len) {
    bool token = true;
    TemplateCursor cur(tmpl, len);
    AttrEntry e;
    while (cur.next(&e) == Walk::kEntry)
        if (e.id == OBJ_ATTR_TOKEN) token = attr::value_number(e.value, e.len) != 0;
    return token;
}

StatusCode append_crt_length(TemplateWriter &w, uint64_t crt_len) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(crt_len));
    if (n < 0 || static_cast<uint32_t>(n) > kMaxCrtText) {
        std::printf("Failed to copy CRT length. ");
        return kTextFailed;
    }
    if (!fits(w, ZYM2_ATTR_ENTRY_HEADER_SIZE + static_cast<uint32_t>(n))) return kNoRoom;
    if (!w.bytes(OBJ_ATTR_VENDOR_DEFINED, text, static_cast<uint32_t>(n))) {
        std::printf("Failed to copy CRT length.");
        return kTextFailed;
    }
    return 0;
}

// Users, both M values and the sessions of a session key, each only when
// its whole entry fits.
StatusCode append_sharing(TemplateWriter &w, const uint16_t *user_ids, uint8_t user_count,
                          uint32_t *sessions, uint8_t session_count, uint32_t m_value,
                          uint8_t m_value2, bool token) {
    if (!fits(w, 16 + 2u * user_count)) return kNoRoom;
    attr::put_users(w, user_ids, user_count);
    if (!fits(w, 20)) return kNoRoom;
    attr::put_m_value(w, m_value);
    if (!fits(w, 18)) return kNoRoom;
    attr::put_m_value2(w, m_value2);
    // The sessions' room is asked for whether or not they are appended.
    if (!fits(w, 17 + 4u * session_count)) return kNoRoom;
    if (session_count > 0 && !token) attr::put_sessions(w, sessions, session_count);
    return 0;
}

}  // namespace

extern "C" StatusCode append_vendor_defined_attribute(uint8_t *tmpl, uint32_t *len,
                                                      const uint16_t *user_ids,
                                                      uint8_t user_count,
                                                      uint32_t *session_handles,
                                                      uint8_t session_count, uint32_t m_value,
                                                      uint8_t m_value2, uint64_t crt_len) {
    if (!tmpl || !len || (user_count && !user_ids) || (session_count && !session_handles))
        return ZYM2_ERR_INVALID_INPUT;
    if (*len > ZYM2_TEMPLATE_MAX) return kNoRoom;
    const bool token = is_token_object(tmpl, *len);
    if (*len > kOwnerCountRoom) return kNoRoom;

    TemplateWriter w(tmpl, "append_vendor_defined_attribute", *len);
    const uint32_t owners = user_count + 1u;
    if (!attr::put_owner_count(w, owners)) {
        std::printf("Failed to copy key owner count.");
        return kTextFailed;
    }
    if ((m_value && m_value > owners) || (m_value2 && m_value2 > owners)) {
        std::printf("key m_value = %u and shared user count = %u\n",
                    m_value > owners ? m_value : m_value2, static_cast<uint32_t>(user_count));
        return ZYM2_ERR_INVALID_INPUT;
    }
    StatusCode rc = append_sharing(w, user_ids, user_count, session_handles, session_count,
                                   m_value, m_value2, token);
    if (rc == 0 && crt_len) rc = append_crt_length(w, crt_len);
    if (rc == 0) *len = w.length();
    return rc;
}

extern "C" StatusCode append_attribute(uint8_t *tmpl, uint32_t *len, uint32_t id,
                                       const uint8_t *value, uint32_t value_len) {
    if (id != OBJ_ATTR_MODULUS && id != OBJ_ATTR_WRAP_TEMPLATE && id != OBJ_ATTR_UNWRAP_TEMPLATE)
        return kBadAttribute;
    if (!value || !value_len) return 0;
    if (!tmpl || !len) return kNoRoom;
    if (static_cast<uint64_t>(*len) + ZYM2_ATTR_ENTRY_HEADER_SIZE + value_len > ZYM2_TEMPLATE_MAX)
        return kNoRoom;
    TemplateWriter w(tmpl, "append_attribute", *len);
    if (!w.bytes(id, value, value_len)) return kNoRoom;
    *len = w.length();
    return 0;
}

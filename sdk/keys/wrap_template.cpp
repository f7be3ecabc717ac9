// The template forms of wrap: the key's attribute list (34) rebuilt into the
// template a wrapped-key blob carries in front of the wrapped key, so that
// the key unwraps later with the same attributes. The list is walked only
// within the bytes that arrived. Stateless; any thread.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "template_codec.h"
#include "wrap_internal.h"

using namespace zym2;
using namespace zym2::keys;
using namespace zym2::wrap;

namespace {

constexpr uint32_t kWrapListHeader = 12;
constexpr uint32_t kEntryRoom = ZYM2_TEMPLATE_MAX - 8;  // 4088: the header's 8 bytes then fit
constexpr uint32_t kTailRoom = ZYM2_TEMPLATE_MAX - 10;  // 4086: a 10-byte closing entry fits
constexpr uint32_t kAnyClass = 0, kRsaPrivate = 0xFFFF;

enum class TemplateForm : uint8_t {
    kFirstByte,  // decimal text of the first value byte
    kLabel,      // the text and a NUL
    kRaw,        // the bytes as they are
    kNumber,     // decimal text of the big-endian value
    kExponent,   // the big-endian value as 4 big-endian bytes
};

// Which attributes a blob's template takes from the list, for which keys,
// and how each value is written.
struct Conversion {
    uint32_t id;
    uint32_t key_class;  // kAnyClass, 3, 4, or kRsaPrivate
    TemplateForm form;
    const char *message;  // when the text does not fit
};

constexpr Conversion kConversions[] = {
    {OBJ_ATTR_CLASS, kAnyClass, TemplateForm::kFirstByte, "Failed to copy attribute value."},
    {OBJ_ATTR_TOKEN, kAnyClass, TemplateForm::kFirstByte, "Failed to copy attribute value."},
    {OBJ_ATTR_PRIVATE, kAnyClass, TemplateForm::kFirstByte, "Failed to copy attribute value."},
    {OBJ_ATTR_SENSITIVE, kAnyClass, TemplateForm::kFirstByte, "Failed to copy attribute value."},
    {OBJ_ATTR_DECRYPT, kAnyClass, TemplateForm::kFirstByte, "Failed to copy attribute value."},
    {OBJ_ATTR_UNWRAP, kAnyClass, TemplateForm::kFirstByte, "Failed to copy attribute value."},
    {OBJ_ATTR_LABEL, kAnyClass, TemplateForm::kLabel, nullptr},
    {OBJ_ATTR_KEY_TYPE, kAnyClass, TemplateForm::kFirstByte, "Failed to copy key type."},
    {OBJ_ATTR_ID, kAnyClass, TemplateForm::kRaw, nullptr},
    {OBJ_ATTR_ENCRYPT, KEY_CLASS_SECRET, TemplateForm::kFirstByte,
     "Failed to copy secret attribute value."},
    {OBJ_ATTR_WRAP, KEY_CLASS_SECRET, TemplateForm::kFirstByte,
     "Failed to copy secret attribute value."},
    {OBJ_ATTR_VALUE_LEN, KEY_CLASS_SECRET, TemplateForm::kNumber,
     "Failed to secret copy attribute value length."},
    {OBJ_ATTR_SIGN, KEY_CLASS_PRIVATE, TemplateForm::kFirstByte,
     "Failed to copy private attribute sign."},
    {OBJ_ATTR_MODULUS_BITS, KEY_CLASS_PRIVATE, TemplateForm::kNumber,
     "Failed to copy private attribute mod bits."},
    {OBJ_ATTR_VENDOR_DEFINED, kRsaPrivate, TemplateForm::kNumber,
     "Failed to copy RSA private attribute value."},
    {OBJ_ATTR_PUBLIC_EXPONENT, kAnyClass, TemplateForm::kExponent, nullptr},
};

const Conversion *conversion_of(uint32_t id, uint32_t key_class, uint32_t key_type) {
    for (const Conversion &c : kConversions) {
        if (c.id != id) continue;
        if (c.key_class == kAnyClass || c.key_class == key_class) return &c;
        if (c.key_class == kRsaPrivate && key_class == KEY_CLASS_PRIVATE &&
            key_type == KEY_TYPE_RSA)
            return &c;
        return nullptr;
    }
    return nullptr;
}

// Up to 8 value bytes as a big-endian number.
uint64_t be_number(const uint8_t *v, uint32_t len) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < len && i < 8; ++i) n = (n << 8) | v[i];
    return n;
}

// The template being written: entries go in only while they fit.
class BlobTemplate {
  public:
    explicit BlobTemplate(uint8_t *buf) : buf_(buf) {}
    bool put(uint32_t id, const uint8_t *value, uint32_t n, uint32_t room) {
        if (len_ + n > room) return false;
        put_be32(buf_ + len_, id);
        put_be32(buf_ + len_ + 4, n);
        if (n) std::memcpy(buf_ + len_ + 8, value, n);
        len_ += 8 + n;
        ++count_;
        return true;
    }
    uint32_t len() const { return len_; }
    uint32_t count() const { return count_; }

  private:
    uint8_t *buf_;
    uint32_t len_ = 0;
    uint32_t count_ = 0;
};

enum class Put { kDone, kStop, kFull };

// One list entry converted and written.
Put convert(BlobTemplate &t, const attr::AttrEntry &e, const Conversion &c) {
    uint8_t value[ZYM2_TEMPLATE_MAX];
    uint32_t n = 0;
    char text[33];
    int chars = -1;
    switch (c.form) {
        case TemplateForm::kFirstByte:
            if (e.len) chars = std::snprintf(text, sizeof text, "%u", e.value[0]);
            break;
        case TemplateForm::kNumber:
            chars = std::snprintf(text, sizeof text, "%u",
                                  static_cast<uint32_t>(be_number(e.value, e.len)));
            break;
        case TemplateForm::kLabel:
            if (e.len >= sizeof value) return Put::kFull;
            std::memcpy(value, e.value, e.len);
            value[e.len] = 0;
            n = e.len + 1;
            break;
        case TemplateForm::kRaw:
            if (e.len > sizeof value) return Put::kFull;
            std::memcpy(value, e.value, e.len);
            n = e.len;
            break;
        case TemplateForm::kExponent:
            put_be32(value, static_cast<uint32_t>(be_number(e.value, e.len)));
            n = 4;
            break;
    }
    if (c.form == TemplateForm::kFirstByte || c.form == TemplateForm::kNumber) {
        if (chars < 0 || chars >= 32) {
            std::printf("%s", c.message);
            return Put::kStop;
        }
        std::memcpy(value, text, static_cast<size_t>(chars));
        n = static_cast<uint32_t>(chars);
    }
    return t.put(e.id, value, n, kEntryRoom) ? Put::kDone : Put::kFull;
}

// Class and key type of the list, with the messages of what is missing.
bool class_and_type(const uint8_t *list, uint32_t size, uint32_t *key_class, uint32_t *key_type) {
    bool have_class = false, have_type = false;
    attr::TemplateCursor cur(list, size, kWrapListHeader);
    attr::AttrEntry e;
    while (cur.next(&e) == attr::Walk::kEntry) {
        if (e.id == OBJ_ATTR_CLASS && e.len) {
            *key_class = e.value[0];
            have_class = true;
        } else if (e.id == OBJ_ATTR_KEY_TYPE && e.len) {
            *key_type = e.value[0];
            have_type = true;
        }
    }
    if (!have_class) std::printf("key class attribute is not found in the list");
    if (!have_type) std::printf("key Type attribute is not found in the list");
    return have_class && have_type;
}

// The template of a list of `size` bytes, or false.
bool rebuild(const uint8_t *list, uint32_t size, uint8_t *out, uint32_t *len, int32_t *count) {
    uint32_t key_class = 0, key_type = 0;
    if (!class_and_type(list, size, &key_class, &key_type)) return false;
    if (key_class == KEY_CLASS_PUBLIC) {
        std::printf("Invalid key class for this operation %x\n", key_class);
        return false;
    }
    BlobTemplate t(out);
    bool sensitive = false;
    attr::TemplateCursor cur(list, size, kWrapListHeader);
    attr::AttrEntry e;
    while (cur.next(&e) == attr::Walk::kEntry) {
        const Conversion *c = conversion_of(e.id, key_class, key_type);
        if (!c) continue;
        Put put = convert(t, e, *c);
        if (put == Put::kStop) break;
        if (put == Put::kFull) {
            std::printf("Attributes size exceeds the max template size");
            return false;
        }
        if (e.id == OBJ_ATTR_SENSITIVE) sensitive = true;
    }
    static const uint8_t kOne[2] = {'1', 0};
    if (!t.put(OBJ_ATTR_ACCESS, kOne, 2, kTailRoom + 2) ||
        (!sensitive && !t.put(OBJ_ATTR_SENSITIVE, kOne, 2, kTailRoom + 2))) {
        std::printf("Attributes size exceeds the max template size");
        return false;
    }
    *len = t.len();
    *count = static_cast<int32_t>(t.count());
    return true;
}

}  // namespace

extern "C" uint8_t *GetTemplate(uint32_t session, uint64_t key, uint32_t *len, int32_t *count) {
    if (!len || !count) return nullptr;
    uint32_t size = 0;
    StatusCode rc = Zym2GetAllAttributes2(session, key, nullptr, &size, nullptr, nullptr, nullptr);
    if (rc != ZYM2_SUCCESS && rc != ZYM2_HSM_RESPONSE_TOO_SMALL) {
        std::printf("%s:%d: Zym2GetAllAttributes2 failed: %s\n", "GetTemplate", __LINE__,
                    Zym2ResultAsString(rc));
        return nullptr;
    }
    uint8_t *list = size == UINT32_MAX ? nullptr : static_cast<uint8_t *>(std::calloc(size + 1, 1));
    if (!list) {
        std::printf("%s:%d: Memory alloction failed for attributes\n", "GetTemplate", __LINE__);
        return nullptr;
    }
    uint32_t got = size + 1;
    rc = Zym2GetAllAttributes2(session, key, list, &got, nullptr, nullptr, nullptr);
    if (rc != ZYM2_SUCCESS) {
        std::printf("%s:%d: Zym2GetAllAttributes2 failed: %s\n", "GetTemplate", __LINE__,
                    Zym2ResultAsString(rc));
        std::free(list);
        return nullptr;
    }
    // Only bytes that arrived, and only as far as the list says it goes.
    uint32_t received = got >= 20 ? got - 20 : 0;
    if (received > size + 1) received = size + 1;
    uint32_t total = received >= kWrapListHeader ? get_be32(list + 8) : 0;
    if (total > received) total = received;
    uint8_t *tmpl = attr::new_template_buffer();
    if (tmpl && !rebuild(list, total, tmpl, len, count)) {
        std::free(tmpl);
        tmpl = nullptr;
    }
    std::free(list);
    return tmpl;
}

namespace {

// The blob around a wrap that writes behind the template: header and
// template first, then the wrap into the rest; the length returned covers
// the whole blob.
template <typename Wrap>
StatusCode with_template(uint32_t session, uint64_t key, uint8_t *out, uint32_t *len, Wrap wrap) {
    uint32_t t_len = 0;
    int32_t count = 0;
    uint8_t *tmpl = GetTemplate(session, key, &t_len, &count);
    if (!tmpl) return kNoTemplate;
    uint64_t head = uint64_t{t_len} + ZYM2_WRAPPED_BLOB_HEADER;
    if (!out || *len <= head) {
        std::free(tmpl);
        return ZYM2_ERR_INVALID_INPUT;
    }
    put_le32(out, static_cast<uint32_t>(count));
    put_le32(out + 4, t_len);
    std::memcpy(out + 8, tmpl, t_len);
    std::free(tmpl);
    uint32_t rest = *len - static_cast<uint32_t>(head);
    StatusCode rc = wrap(out + head, &rest);
    // The length needed comes from the HSM: one near 4 GiB must not wrap
    // to less than the caller already has.
    if (rc == ZYM2_SUCCESS || rc == ZYM2_HSM_RESPONSE_TOO_SMALL || rc == kBufferTooSmall)
        *len = static_cast<uint32_t>(std::min<uint64_t>(rest + head, UINT32_MAX));
    return rc;
}

}  // namespace

extern "C" StatusCode Zym2WrapWithTemplateCommon(uint32_t session, uint32_t template_flag,
                                                 uint32_t mode, uint32_t mechanism,
                                                 int32_t hash_type, const uint8_t *iv,
                                                 uint32_t iv_len, uint64_t wrapping_key,
                                                 uint64_t key, uint8_t *out, uint32_t *len) {
    if (!len) return ZYM2_ERR_INVALID_INPUT;
    if (template_flag != 0)
        return Zym2WrapCommon(session, mode, mechanism, hash_type, iv, iv_len, wrapping_key, key,
                              out, len);
    return with_template(session, key, out, len, [&](uint8_t *at, uint32_t *rest) {
        return Zym2WrapCommon(session, mode, mechanism, hash_type, iv, iv_len, wrapping_key, key,
                              at, rest);
    });
}

extern "C" StatusCode Zym2WrapWithTemplateExtended(uint32_t session, uint32_t template_flag,
                                                   uint32_t mode, uint32_t mechanism,
                                                   uint64_t wrapping_key, uint64_t key,
                                                   uint8_t *out, uint32_t *len, WrapParams *params,
                                                   void *) {
    if (!len) return ZYM2_ERR_INVALID_INPUT;
    if (template_flag != 0)
        return Zym2WrapCommonExtended(session, mode, mechanism, wrapping_key, key, out, len,
                                      params);
    return with_template(session, key, out, len, [&](uint8_t *at, uint32_t *rest) {
        return Zym2WrapCommonExtended(session, mode, mechanism, wrapping_key, key, at, rest,
                                      params);
    });
}

// The HSM's own reading and writing of key attributes: the attribute ids it
// knows with the form each value takes, templates in (numbers as decimal
// text, booleans as '1' or '0' and a NUL, the vendor-defined sub-records),
// values out as decimal text (get attribute) or as the binary attribute
// list. Pure functions; nothing here is shared with the SDK's templates, so
// a misreading on one side is not mirrored on the other.
#ifndef HSMSIM_ATTR_CODEC_H
#define HSMSIM_ATTR_CODEC_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hsmsim {

using AttrBytes = std::vector<uint8_t>;

namespace attrid {
constexpr uint32_t kClass = 0x0, kToken = 0x1, kPrivate = 0x2, kLabel = 0x3, kValue = 0x11,
                   kTrusted = 0x86, kKeyType = 0x100, kId = 0x102, kSensitive = 0x103,
                   kEncrypt = 0x104, kDecrypt = 0x105, kWrap = 0x106, kUnwrap = 0x107,
                   kSign = 0x108, kSignRecover = 0x109, kVerify = 0x10A, kVerifyRecover = 0x10B,
                   kDerive = 0x10C, kModulus = 0x120, kModulusBits = 0x121, kPublicExponent = 0x122,
                   kPrime = 0x130, kSubprime = 0x131, kBase = 0x132, kPrimeBits = 0x133,
                   kValueLen = 0x161, kExtractable = 0x162, kLocal = 0x163,
                   kNeverExtractable = 0x164, kAlwaysSensitive = 0x165, kKeyGenMech = 0x166,
                   kModifiable = 0x170, kAccess = 0x171, kDestroyable = 0x172, kKcv = 0x173,
                   kAll = 0x200, kAlwaysAuthenticate = 0x202, kWrapWithTrusted = 0x210,
                   kExtAttr1 = 0x1000, kEkcv = 0x1003, kSecureMachineOnly = 0x100001F5,
                   kWrapTemplate = 0x40000211, kUnwrapTemplate = 0x40000212,
                   kVendorDefined = 0x80000000, kSplittable = 0x80000002, kIsSplit = 0x80000003,
                   kCmacKcv = 0x80000005, kMValue = 0xF000000D, kUseKeyMValue = 0xF000000F,
                   kMValues = 0xF0000010;
}  // namespace attrid

// How a value is held in the attribute list.
enum class AttrForm : uint8_t {
    Byte,      // class, key type, booleans: one byte
    Word,      // lengths, bit counts, mechanisms: u32 big-endian
    Exponent,  // the public exponent: big-endian without leading zero bytes
    Raw,       // labels, ids, key parts, check values, nested templates: as given
    Ext64,     // OBJ_EXT_ATTR1: 8 bytes big-endian
    MValues,   // the two M values, one byte each
    Vendor,    // vendor-defined sub-records (templates only)
    Count,     // the owner count (templates only)
};

struct AttrInfo {
    uint32_t id;
    AttrForm form;
    bool boolean;    // 0 or 1 only
    bool settable;   // may be changed on an existing key
    bool hsm_owned;  // set by the HSM, never by a creating template
};

// The row of a known id, or null (0xAF for a template).
const AttrInfo *attr_info(uint32_t id);

// One template entry as it travelled.
struct TemplateEntry {
    uint32_t id;
    AttrBytes value;
};

// Splits `len` bytes of entries {u32 id; u32 length; value}. False when an
// entry runs past the end.
bool split_entries(const uint8_t *p, size_t len, std::vector<TemplateEntry> *out);

// What a template asks for once its encodings are read: every ordinary
// attribute in its binary list form, and the vendor-defined sub-records.
struct ParsedTemplate {
    std::map<uint32_t, AttrBytes> attrs;
    std::optional<std::vector<uint16_t>> users;         // "users:"
    std::optional<std::vector<uint32_t>> sessions;      // "sessns:"
    std::optional<uint32_t> manage_m;                   // "m_value:" or OBJ_ATTR_M_VALUE
    std::optional<uint32_t> use_m;                      // "m_value2:" or OBJ_ATTR_USE_KEY_MVALUE
    std::optional<uint32_t> crt_len;                    // the bare CRT length record
    std::optional<uint32_t> owner_count;                // OBJ_ATTR_ACCESS
    std::optional<uint32_t> number(uint32_t id) const;  // Byte and Word values
};

// Reads entries into `out`; 0 or a status: 0xAF an id the HSM does not know
// (or OBJ_ATTR_ALL), 0xB0 a value of the wrong form, a boolean other than 0
// or 1, or an attribute given twice. With `any_ok` a number may be -1
// ("any", as finds send it) and is then left out.
uint32_t read_template(const std::vector<TemplateEntry> &entries, bool any_ok, ParsedTemplate *out);

// A number in the host encoding: optional '-', decimal digits, then at most
// a newline and NULs. Nullopt for anything else.
std::optional<int64_t> decimal_value(const AttrBytes &v);

// A stored value as get attribute returns it: Byte and Word values (and
// the CRT length a private RSA key keeps in the vendor-defined id) as
// decimal text without a terminator, the rest as stored.
AttrBytes text_value(uint32_t id, const AttrBytes &binary);

// The attribute list: a 12-byte header {0; count; total length including
// the header} and the entries in id order, each {u32 id; u32 length; value}.
AttrBytes attribute_list(const std::map<uint32_t, AttrBytes> &attrs);

AttrBytes be32_bytes(uint32_t v);
AttrBytes be64_bytes(uint64_t v);
// Big-endian bytes without leading zeros (one zero byte for 0).
AttrBytes minimal_be(uint64_t v);
// A stored Byte, Word, Exponent or Ext64 value as a number.
uint64_t stored_number(const AttrBytes &v);

}  // namespace hsmsim

#endif

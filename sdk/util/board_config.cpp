// The HSM board configuration file ("key=value" lines, '#' comments) read
// into the 168-byte HsmInitConfig record. Each key is declared once below
// with its range and place in the record; the reader walks that table.
// Caller's thread; the file is closed on every path.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "byte_order.h"
#include "zym2_board_config.h"
#include "zym2_helpers.h"

namespace {

// The kind decides how store parses a value and how it writes the result. kText and kIgnore values
// are never parsed as numbers; the other kinds all go through zt4k_str_to_uint32 first.
enum class ConfigKind {
    kFips,    // u32, only 0, 2 or 3; a bad value is invalid input
    kNumber,  // u32 big-endian at `offset`
    kByte,    // one byte at `offset`
    kBits,    // (value & mask) << shift into the byte at `offset`
    kText,    // NUL-terminated text of at most `size` - 1 characters
    kIgnore
};

// Names the optional output of read_board_configuration that gets a copy of the value, besides the
// place in the record.
enum class Out { kNone, kMaxPassword, kNodeId };

// One row per key. min and max hold for kNumber, kByte and kBits, shift and mask for kBits alone,
// and size for kText alone; a row leaves the fields its kind does not use at 0.
struct BoardKey {
    const char *name;
    ConfigKind kind;
    uint32_t min, max;
    size_t offset;
    uint8_t shift, mask;
    size_t size;
    Out out;
};

// As a maximum this switches the upper check off, since no 32-bit value is greater.
constexpr uint32_t kAny = 0xFFFFFFFFU;

// Rows that share a byte must keep their shifted masks apart. In flags31 the four rows take bits
// 0, 1, 2 to 5 and 6; in flags30 the two rows take bit 5 and bits 6 to 7.
constexpr BoardKey kKeys[] = {
    {"fips_state", ConfigKind::kFips, 0, 3, offsetof(HsmInitConfig, fips_state), 0, 0, 0,
     Out::kNone},
    {"login_fail_count", ConfigKind::kNumber, 0, 20, offsetof(HsmInitConfig, login_fail_count), 0,
     0, 0, Out::kNone},
    {"secret_key_wrap", ConfigKind::kNumber, 0, 1, offsetof(HsmInitConfig, secret_key_wrap), 0, 0,
     0, Out::kNone},
    {"secret_key_unwrap", ConfigKind::kNumber, 0, 1, offsetof(HsmInitConfig, secret_key_unwrap), 0,
     0, 0, Out::kNone},
    {"private_key_wrap", ConfigKind::kNumber, 0, kAny, offsetof(HsmInitConfig, private_key_wrap), 0,
     0, 0, Out::kNone},
    {"private_key_unwrap", ConfigKind::kNumber, 0, kAny,
     offsetof(HsmInitConfig, private_key_unwrap), 0, 0, 0, Out::kNone},
    {"max_password_length", ConfigKind::kNumber, 0, 32,
     offsetof(HsmInitConfig, max_password_length), 0, 0, 0, Out::kMaxPassword},
    {"min_password_length", ConfigKind::kNumber, 7, kAny,
     offsetof(HsmInitConfig, min_password_length), 0, 0, 0, Out::kNone},
    {"cloning", ConfigKind::kNumber, 0, 2, offsetof(HsmInitConfig, cloning), 0, 0, 0, Out::kNone},
    {"group_id", ConfigKind::kText, 0, 0, offsetof(HsmInitConfig, group_id), 0, 0,
     sizeof(HsmInitConfig::group_id), Out::kNone},
    {"label", ConfigKind::kText, 0, 0, offsetof(HsmInitConfig, label), 0, 0,
     sizeof(HsmInitConfig::label), Out::kNone},
    {"kek_method", ConfigKind::kNumber, 0, 1, offsetof(HsmInitConfig, kek_method), 0, 0, 0,
     Out::kNone},
    {"cert_auth", ConfigKind::kByte, 0, 1, offsetof(HsmInitConfig, cert_auth), 0, 0, 0, Out::kNone},
    {"node_id", ConfigKind::kNumber, 0, 31, offsetof(HsmInitConfig, node_id), 0, 0, 0,
     Out::kNodeId},
    {"awpay", ConfigKind::kNumber, 0, 1, offsetof(HsmInitConfig, payment_mode), 0, 0, 0,
     Out::kNone},
    {"backup_by_mco", ConfigKind::kBits, 0, 1, offsetof(HsmInitConfig, flags31), 0, 0x1, 0,
     Out::kNone},
    {"block_delete_user", ConfigKind::kBits, 0, 1, offsetof(HsmInitConfig, flags31), 1, 0x1, 0,
     Out::kNone},
    {"pfs_with_strong_crypto", ConfigKind::kBits, 0, kAny, offsetof(HsmInitConfig, flags31), 2, 0xF,
     0, Out::kNone},
    {"eidas_policy", ConfigKind::kBits, 0, 1, offsetof(HsmInitConfig, flags31), 6, 0x1, 0,
     Out::kNone},
    {"enable_3x_support", ConfigKind::kBits, 0, 1, offsetof(HsmInitConfig, flags30), 5, 0x1, 0,
     Out::kNone},
    {"ecc_caching_mode", ConfigKind::kBits, 0, 2, offsetof(HsmInitConfig, flags30), 6, 0x3, 0,
     Out::kNone},
    {"m_value", ConfigKind::kIgnore, 0, 0, 0, 0, 0, 0, Out::kNone},
};

constexpr char kDefaultLabel[] = "kestrix";
constexpr size_t kLineSize = 256;  // lines of up to 255 characters

// A key is taken as the keyword it begins with.
const BoardKey *find_key(const char *key) {
    // The first matching row wins, so a keyword that begins another one would have to stand after
    // the longer one. No two names in the table overlap that way now.
    for (const BoardKey &k : kKeys)
        if (std::strncmp(key, k.name, std::strlen(k.name)) == 0) return &k;
    return nullptr;
}

// Passes the code through so that a caller can report and return in one statement. The message
// shows the table's keyword, not the text found in the file.
StatusCode bad_value(const BoardKey &k, StatusCode code) {
    std::printf("\n\tError: Invalid value for \"-%s\" field\n\n", k.name);
    return code;
}

StatusCode store_text(const BoardKey &k, uint8_t *rec, const char *value) {
    size_t len = std::strlen(value);
    // The size counts the closing NUL, so a text as long as the field is refused rather than
    // stored without one.
    if (len >= k.size) {
        // The offset tells the two text keys apart; a third kText row would get the label message.
        if (k.offset == offsetof(HsmInitConfig, group_id))
            std::printf("\n\tError: Invalid group-id length %zd,max group-id length is %d\n", len,
                        static_cast<int>(k.size));
        else
            std::printf("\n\tError: Invalid label length %zd, max label length is %d\n", len,
                        static_cast<int>(k.size));
        return ZYM2_HSM_INVALID_CONFIG;
    }
    // Clearing the whole field first leaves nothing of a longer earlier text behind, such as the
    // default label under a short new one.
    std::memset(rec + k.offset, 0, k.size);
    std::memcpy(rec + k.offset, value, len);
    return ZYM2_SUCCESS;
}

// Checks one value, writes it into the record and then copies it to an output if the row asks for
// that. A refused value changes neither the record nor the outputs.
StatusCode store(const BoardKey &k, HsmInitConfig *cfg, const char *value, uint32_t *max_pw,
                 int32_t *node_id) {
    auto *rec = reinterpret_cast<uint8_t *>(cfg);
    if (k.kind == ConfigKind::kIgnore) return ZYM2_SUCCESS;
    if (k.kind == ConfigKind::kText) return store_text(k, rec, value);
    uint32_t v;
    // The allowed states have a gap, so a min and max check would not do: 1 lies between 0 and 3
    // but is refused.
    if (k.kind == ConfigKind::kFips) {
        if (zt4k_str_to_uint32(&v, value) != ZYM2_SUCCESS || (v != 0 && v != 2 && v != 3))
            return bad_value(k, ZYM2_ERR_INVALID_INPUT);
    } else if (zt4k_str_to_uint32(&v, value) != ZYM2_SUCCESS || v < k.min || v > k.max) {
        return bad_value(k, ZYM2_HSM_INVALID_CONFIG);
    }
    switch (k.kind) {
        case ConfigKind::kBits: {
            // Only this key's bits are cleared before the new ones go in, so neighbours survive
            // and a repeated key replaces its old value. With flags30 at 0x20, ecc_caching_mode=2
            // gives field 0xC0 and the byte (0x20 & ~0xC0) | 0x80 = 0xA0.
            uint8_t field = static_cast<uint8_t>(k.mask << k.shift);
            rec[k.offset] =
                static_cast<uint8_t>((rec[k.offset] & ~field) | ((v & k.mask) << k.shift));
            break;
        }
        case ConfigKind::kByte:
            rec[k.offset] = static_cast<uint8_t>(v);
            break;
        // kFips and kNumber end here; both fill four bytes, high byte first.
        default:
            put_be32(rec + k.offset, v);
            break;
    }
    // Both outputs may be null, in which case the value goes to the record alone.
    if (k.out == Out::kMaxPassword && max_pw) *max_pw = v;
    if (k.out == Out::kNodeId && node_id) *node_id = static_cast<int32_t>(v);
    return ZYM2_SUCCESS;
}

// Stops at the first bad line and returns its status. Lines before it are already stored by then,
// so after a failure cfg and the outputs may be partly filled. A key that comes twice is not an
// error; the later line wins.
StatusCode read_lines(FILE *fp, HsmInitConfig *cfg, uint32_t *max_pw, int32_t *node_id) {
    char line[kLineSize];
    while (std::fgets(line, sizeof line, fp)) {
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\0') continue;
        // A last line without a newline works too: strcspn then returns the length, and the NUL is
        // written over itself.
        line[std::strcspn(line, "\n")] = '\0';
        // Splits at the first '=', so the value may hold more of them: "label=a=b" stores "a=b".
        // Spaces are not trimmed, and one in front of a key makes it unknown.
        char *eq = std::strchr(line, '=');
        if (!eq) return ZYM2_ERR_INVALID_INPUT;
        *eq = '\0';
        const BoardKey *k = find_key(line);
        if (!k) return ZYM2_ERR_INVALID_INPUT;
        StatusCode rc = store(*k, cfg, eq + 1, max_pw, node_id);
        if (rc != ZYM2_SUCCESS) return rc;
    }
    return ZYM2_SUCCESS;
}

}  // namespace

// Five entries, so an index must lie in 0 to 4. For the fips_state key the reader accepts only 0,
// 2 and 3.
extern "C" const char *const fips_state_str[5] = {
    "zeroized",
    "non-FIPS mode with single factor authentication",
    "non-FIPS mode with two factor authentication(unsupported)",
    "FIPS mode with single factor authentication",
    "FIPS mode with two factor authentication",
};

// Only the label gets a default. Every other field without a line in the file keeps what the
// caller had in it, and so do the untouched bits of the flag bytes, so the caller must set up the
// record beforehand. If the file cannot be opened, cfg is left unchanged.
extern "C" StatusCode read_board_configuration(const char *path, HsmInitConfig *cfg,
                                               uint32_t *max_password_length, int32_t *node_id) {
    if (!path || !cfg) return ZYM2_ERR_INVALID_INPUT;
    FILE *fp = std::fopen(path, "r");
    if (!fp) return ZYM2_ERR_OPEN_FILE;
    // The default goes in before the lines are read, so a label line in the file replaces it.
    std::memset(cfg->label, 0, sizeof cfg->label);
    std::memcpy(cfg->label, kDefaultLabel, sizeof kDefaultLabel);
    StatusCode rc = read_lines(fp, cfg, max_password_length, node_id);
    std::fclose(fp);
    return rc;
}

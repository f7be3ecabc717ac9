// HSM initialisation (opcode 1) from a record, a board configuration file
// or key/value strings, and its end (149). The default group password the
// initialisation carries comes from a file the deployment provides, read
// for each initialisation and wiped once the request is sent. Stateless
// apart from the SDK clean-up at initialisation end.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin_internal.h"
#include "zym2_helpers.h"
#include "zym2_hsm_admin.h"

using namespace zym2;

namespace {

// Gathers a configuration record, adds the group password and sends both as one initialisation
// request. The three sources differ only in how the record is filled; each then goes through
// Zym2InitHSMCommon, where the password is read and later wiped. For key/value strings,
// init_defaults fills the record first and store then overwrites single fields as the kInitKeys
// table directs. A refusal while the record is being filled means that nothing is sent. Ending the
// initialisation is a separate request, which can also drop the process's SDK state.
constexpr uint16_t kOpInit = 1;
constexpr uint16_t kOpInitDone = 149;
constexpr uint32_t kInitBody = 220;
constexpr uint32_t kConfigAt = 20;
// The record at byte 20 may take at most 168 bytes: the password is written after it and would
// overwrite a longer one. The password fills bytes 188 to 197 of the 220.
constexpr uint32_t kPasswordAt = 188;
constexpr uint32_t kPasswordLen = 10;
constexpr uint32_t kMaxLabel = 49;

// The deployment's default group password: a regular file of this user (or
// root) that no one else may read or write, holding exactly 10 characters
// and at most a trailing newline. Nothing of its content is ever printed.
StatusCode read_group_password(uint8_t out[kPasswordLen]) {
    const char *path = std::getenv(ZYM2_GROUP_PASSWORD_FILE_ENV);
    // A variable set to an empty string counts as not configured.
    if (!path || !*path) {
        std::printf("Default group password is not configured (%s)\n",
                    ZYM2_GROUP_PASSWORD_FILE_ENV);
        return ZYM2_ERR_INVALID_INPUT;
    }
    // Non-blocking, so that a pipe in its place is refused rather than waited on.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        std::printf("Cannot open the default group password file %s: %s\n", path,
                    std::strerror(errno));
        return ZYM2_ERR_INVALID_INPUT;
    }
    struct stat st;
    // The open descriptor is examined, not the path, so the file checked is the file read even if
    // the path is replaced meanwhile. Mode 0600 passes; 0640 leaves 040 under the mask and is
    // refused.
    bool own = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
               (st.st_uid == geteuid() || st.st_uid == 0);
    // Two bytes more than the password: one for the optional newline, one to show that the file
    // goes on. A longer file fills all 12 bytes and fails the length test below.
    char buf[kPasswordLen + 2];
    size_t n = 0;
    // A file that failed the check is never read. A read may return less than asked or be
    // interrupted by a signal, so the loop goes on until end of file, an error or a full buffer.
    while (own && n < sizeof buf) {
        ssize_t r = read(fd, buf + n, sizeof buf - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    close(fd);
    if (!own) {
        std::printf(
            "The default group password file %s must be a regular file that only its "
            "owner may read\n",
            path);
        return ZYM2_ERR_INVALID_INPUT;
    }
    // The length alone is not enough: nine characters and a newline also make 10 bytes, and the
    // search for a newline refuses them. A zero byte is refused in the same way.
    bool ok = (n == kPasswordLen || (n == kPasswordLen + 1 && buf[kPasswordLen] == '\n')) &&
              std::memchr(buf, '\0', kPasswordLen) == nullptr &&
              std::memchr(buf, '\n', kPasswordLen) == nullptr;
    if (ok) std::memcpy(out, buf, kPasswordLen);
    // Wiped before the verdict is acted on, so both outcomes are covered. OPENSSL_cleanse is used
    // since a plain memset of a buffer about to die may be optimised away.
    OPENSSL_cleanse(buf, sizeof buf);
    if (!ok) {
        std::printf("The default group password in %s is not 10 characters\n", path);
        return ZYM2_ERR_INVALID_INPUT;
    }
    return ZYM2_SUCCESS;
}

// ---- the key/value walk of Zym2InitHSMNew ----

enum class InitKind {
    kFips,       // exactly "0", "2" or "3"
    kIgnore,     // accepted, not stored
    kNumber,     // decimal, big-endian u32 at `offset`, masked with `mask32`
    kByte,       // decimal, low byte at `offset`
    kBit,        // bit 0 of the decimal value into bit `shift` of `offset`
    kText,       // text of at most `size` - 1 characters, cut
    kLabel,      // text of at most 49 characters, else refused
    kStrictBit,  // whole number up to `limit` (else refused), bit 0 into the byte
    kLooseBits   // whole number: its low bits into the byte; anything else stores 0
};

// One row of the key table. The kind decides which of the other members count: shift and mask
// serve the bit kinds, mask32 the numbers, limit the strict bit and size the cut text.
struct InitKey {
    const char *name;
    InitKind kind;
    size_t offset;
    uint8_t shift = 0;
    uint8_t mask = 1;
    uint32_t mask32 = 0xFFFFFFFFu;
    // The default admits every 32-bit value, so a row that gives no limit has none.
    uint32_t limit = 0xFFFFFFFFu;
    size_t size = 0;
};

constexpr size_t kByte30 = offsetof(HsmInitConfig, flags30);
constexpr size_t kByte31 = offsetof(HsmInitConfig, flags31);

// Several keys share a byte, so their bits must stay apart: in flags31 bits 0, 1, 2 to 5 and 6 are
// taken, in flags30 bit 5 and bits 6 to 7. The mask of node_id keeps 20 bits, so 1048577 is stored
// as 1.
const InitKey kInitKeys[] = {
    {"fips_state", InitKind::kFips, offsetof(HsmInitConfig, fips_state)},
    {"m_value", InitKind::kIgnore, 0},
    {"login_fail_count", InitKind::kNumber, offsetof(HsmInitConfig, login_fail_count)},
    {"secret_key_wrap", InitKind::kNumber, offsetof(HsmInitConfig, secret_key_wrap)},
    {"secret_key_unwrap", InitKind::kNumber, offsetof(HsmInitConfig, secret_key_unwrap)},
    {"max_password_length", InitKind::kNumber, offsetof(HsmInitConfig, max_password_length)},
    {"min_password_length", InitKind::kNumber, offsetof(HsmInitConfig, min_password_length)},
    {"cloning", InitKind::kNumber, offsetof(HsmInitConfig, cloning)},
    {"kek_method", InitKind::kNumber, offsetof(HsmInitConfig, kek_method)},
    {"awpay", InitKind::kNumber, offsetof(HsmInitConfig, payment_mode)},
    {"cert_auth", InitKind::kByte, offsetof(HsmInitConfig, cert_auth)},
    {"backup_by_mco", InitKind::kBit, kByte31, 0},
    {"block_delete_user", InitKind::kBit, kByte31, 1},
    {"node_id", InitKind::kNumber, offsetof(HsmInitConfig, node_id), 0, 1, 0xFFFFF},
    {"group_id", InitKind::kText, offsetof(HsmInitConfig, group_id), 0, 1, 0, 0,
     sizeof(HsmInitConfig::group_id)},
    {"label", InitKind::kLabel, offsetof(HsmInitConfig, label)},
    {"eidas_policy", InitKind::kStrictBit, kByte31, 6},
    {"enable_3x_support", InitKind::kStrictBit, kByte30, 5, 1, 0, 1},
    {"pfs_with_strong_crypto", InitKind::kLooseBits, kByte31, 2, 0xF},
    {"ecc_caching_mode", InitKind::kLooseBits, kByte30, 6, 0x3},
};

// Replaces one field of a shared byte and keeps its neighbours. With shift 6 and mask 3, the value
// 2 turns 0x20 into 0xA0: bits 6 and 7 are cleared, then 0x80 is added.
void put_bits(uint8_t *rec, const InitKey &k, uint32_t v) {
    uint8_t field = static_cast<uint8_t>(k.mask << k.shift);
    rec[k.offset] = static_cast<uint8_t>((rec[k.offset] & ~field) | ((v & k.mask) << k.shift));
}

// Lenient by design of strtoul: "12abc" gives 12 and text without a number gives 0, with no error
// reported. Kinds that must refuse such text use zt4k_str_to_uint32 instead.
uint32_t decimal(const char *value) {
    return static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
}

// Writes one value into the record by byte offset. A refusal returns before the field is changed.
StatusCode store(const InitKey &k, HsmInitConfig *cfg, const char *value) {
    auto *rec = reinterpret_cast<uint8_t *>(cfg);
    // Tested ahead of the null check, so an ignored key is accepted even with a null value.
    if (k.kind == InitKind::kIgnore) return ZYM2_SUCCESS;
    if (!value) return ZYM2_ERR_INVALID_INPUT;
    uint32_t v = 0;
    switch (k.kind) {
        case InitKind::kFips:
            // The text itself is compared, so "02" or "2 " is refused although decimal would read
            // both as 2.
            if (std::strcmp(value, "0") != 0 && std::strcmp(value, "2") != 0 &&
                std::strcmp(value, "3") != 0)
                return ZYM2_ERR_INVALID_INPUT;
            put_be32(rec + k.offset, decimal(value));
            return ZYM2_SUCCESS;
        case InitKind::kNumber:
            put_be32(rec + k.offset, decimal(value) & k.mask32);
            return ZYM2_SUCCESS;
        case InitKind::kByte:
            // Values above 255 lose their high bits: 300 is stored as 44.
            rec[k.offset] = static_cast<uint8_t>(decimal(value));
            return ZYM2_SUCCESS;
        case InitKind::kBit:
            // The mask is 1 for these rows, so an even number such as 2 clears the bit and 3 sets
            // it.
            put_bits(rec, k, decimal(value));
            return ZYM2_SUCCESS;
        case InitKind::kText: {
            // One byte of the field is held back, so a cut text still ends in a zero.
            size_t n = strnlen(value, k.size - 1);
            // The field already holds a default or an earlier value of the same key; without
            // clearing, a shorter text would keep the old tail.
            std::memset(rec + k.offset, 0, k.size);
            std::memcpy(rec + k.offset, value, n);
            return ZYM2_SUCCESS;
        }
        case InitKind::kLabel: {
            size_t n = std::strlen(value);
            // Unlike the group id, a label that is too long is refused, not cut.
            if (n > kMaxLabel) {
                std::printf(
                    "\n\tError: User passed label length (%d) more than max supported "
                    "label length (%d) \n",
                    static_cast<int>(n), static_cast<int>(kMaxLabel));
                return ZYM2_ERR_INVALID_INPUT;
            }
            std::memset(cfg->label, 0, sizeof cfg->label);
            std::memcpy(cfg->label, value, n);
            return ZYM2_SUCCESS;
        }
        case InitKind::kStrictBit:
            if (zt4k_str_to_uint32(&v, value) != ZYM2_SUCCESS) return ZYM2_ERR_INVALID_INPUT;
            // Of the strict keys, enable_3x_support alone has a limit, 1, which is why the message
            // can name it. For eidas_policy no value is too large, and its lowest bit is what
            // counts.
            if (v > k.limit) {
                std::printf("Invalid %d passed for enable_3x_support param\n", static_cast<int>(v));
                return ZYM2_ERR_INVALID_INPUT;
            }
            put_bits(rec, k, v);
            return ZYM2_SUCCESS;
        case InitKind::kLooseBits:
            // Unreadable text is not an error here: it stores 0 and so clears the key's bits. A
            // readable number is cut to the mask, so 19 for pfs_with_strong_crypto stores 3.
            if (zt4k_str_to_uint32(&v, value) != ZYM2_SUCCESS) v = 0;
            put_bits(rec, k, v);
            return ZYM2_SUCCESS;
        // Already answered before the switch; the case is listed so that the switch names each
        // kind.
        case InitKind::kIgnore:
            break;
    }
    return ZYM2_SUCCESS;
}

// The starting record for Zym2InitHSMNew. It must run before the first store, since it clears the
// whole record.
void init_defaults(HsmInitConfig *cfg) {
    *cfg = HsmInitConfig{};
    // Numbers are kept in the record as big-endian bytes, the form in which it is sent, so they
    // are written with put_be32 and not assigned.
    put_be32(reinterpret_cast<uint8_t *>(&cfg->fips_state), 2);
    put_be32(reinterpret_cast<uint8_t *>(&cfg->login_fail_count), 20);
    put_be32(reinterpret_cast<uint8_t *>(&cfg->secret_key_wrap), 1);
    put_be32(reinterpret_cast<uint8_t *>(&cfg->secret_key_unwrap), 1);
    put_be32(reinterpret_cast<uint8_t *>(&cfg->max_password_length), 32);
    put_be32(reinterpret_cast<uint8_t *>(&cfg->min_password_length), 8);
    put_be32(reinterpret_cast<uint8_t *>(&cfg->cloning), 1);
    // The counts 7 and 8 take in the terminators of the two texts.
    std::memcpy(cfg->group_id, "group0", 7);
    std::memcpy(cfg->label, "kestrix", 8);
}

}  // namespace

extern "C" StatusCode Zym2InitHSMCommon(uint32_t handle, const HsmInitConfig *cfg) {
    if (!cfg) return ZYM2_ERR_INVALID_INPUT;
    uint8_t password[kPasswordLen];
    // Read before the body is built, so a missing or refused password file ends the call with
    // nothing sent.
    StatusCode rc = read_group_password(password);
    if (rc != ZYM2_SUCCESS) return rc;
    uint8_t body[kInitBody], reply[kReplyLen] = {};
    Body b(body);
    b.handle(handle).bytes(kConfigAt, cfg, sizeof *cfg).bytes(kPasswordAt, password, kPasswordLen);
    // The body has its own copy by now. That copy is needed until send returns and is wiped next,
    // whether or not the request succeeded.
    OPENSSL_cleanse(password, sizeof password);
    rc = Request(kOpInit, handle).in(b).out(reply, sizeof reply).send();
    OPENSSL_cleanse(body, sizeof body);
    return rc;
}

extern "C" StatusCode Zym2InitHSMNimbrel(uint32_t handle, const HsmInitConfig *cfg) {
    return Zym2InitHSMCommon(handle, cfg);
}

// Starts from a zeroed record, not from init_defaults, and sends nothing if the configuration
// cannot be read.
extern "C" StatusCode Zym2InitHSM(uint32_t handle, const char *path) {
    HsmInitConfig cfg{};
    StatusCode rc = read_board_configuration(path, &cfg, nullptr, nullptr);
    if (rc != ZYM2_SUCCESS) return rc;
    return Zym2InitHSMCommon(handle, &cfg);
}

// Takes count strings as alternating keys and values. A count of 0 is valid and sends the
// defaults; a key given twice keeps its later value, except that the bits of other keys in the
// same byte are not disturbed.
extern "C" StatusCode Zym2InitHSMNew(uint32_t handle, const char *const *kv, uint32_t count) {
    // An odd count would leave the last key without a value.
    if (!kv || count % 2 != 0) return ZYM2_ERR_INVALID_INPUT;
    HsmInitConfig cfg;
    init_defaults(&cfg);
    for (uint32_t i = 0; i < count; i += 2) {
        const InitKey *key = nullptr;
        for (const InitKey &k : kInitKeys)
            if (kv[i] && std::strcmp(kv[i], k.name) == 0) key = &k;
        // A null key matches no row and is refused here together with unknown names.
        if (!key) return ZYM2_ERR_INVALID_INPUT;
        StatusCode rc = store(*key, &cfg, kv[i + 1]);
        if (rc != ZYM2_SUCCESS) return rc;
    }
    return Zym2InitHSMCommon(handle, &cfg);
}

// The local clean-up follows only a successful request that asked for it; otherwise the process
// keeps its SDK state.
extern "C" StatusCode Zym2InitHSMDoneCommon(uint32_t handle, uint8_t cleanup) {
    uint8_t reply[kReplyLen] = {};
    StatusCode rc = Request(kOpInitDone, handle).out(reply, sizeof reply).send();
    if (rc != ZYM2_SUCCESS || !cleanup) return rc;
    cleanup_after_zeroise();
    // The application registers again before its next call.
    std::lock_guard<ReentrantLock> start(sdk_start_lock);
    // Changed under the start lock, which guards the start of the SDK, and after the clean-up has
    // finished.
    process_id = -1;
    return rc;
}

extern "C" StatusCode Zym2InitHSMDone(uint32_t handle) {
    return Zym2InitHSMDoneCommon(handle, 1);
}

extern "C" StatusCode Zym2InitHSMDone2(uint32_t handle, uint8_t cleanup) {
    return Zym2InitHSMDoneCommon(handle, cleanup);
}

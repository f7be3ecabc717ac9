// The user's key-encryption key: the environment variable, else the
// operator's user_config.json, else the KEK every partition holds (handle
// 4); a chosen key is checked against what a user KEK must be. Reads the
// environment and the file on every call; nothing is cached.
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixed_paths.h"
#include "template_codec.h"
#include "wrap_internal.h"

using namespace zym2;
using namespace zym2::keys;
using namespace zym2::wrap;

namespace {

// Settles on one 64-bit handle and vouches for it before a caller wraps with it.
// ZymGetUserKEKHandle is the way in: it takes a number from env_number or file_candidate, sends 0
// and 4 straight to the default without asking the HSM, refuses low object numbers and hands the
// rest to validateUserKEKHandle. That call fetches the key's attribute list in two steps, size and
// then bytes, and check_list walks it, stopping at the first entry check_entry refuses. A source
// that is present but bad ends in an error and does not give way to the next one. The reasons go
// to standard output.
constexpr char kEnvName[] = "aw_user_kek_handle";
constexpr char kDataDir[] = "/opt/hsm";
constexpr char kConfigName[] = "user_config.json";
constexpr char kMember[] = "user_kek_handle";
// Longest path in characters. The buffers in file_candidate are two bytes larger, so a path of 255
// and its terminator fit with a byte to spare.
constexpr uint32_t kKekMaxPath = 255;
// The low 17 bits of a handle are compared with kLowestUserKek; the bits above them are what the
// message calls the node id.
constexpr uint64_t kObjectBits = 0x1FFFF;
constexpr uint32_t kLowestUserKek = 5;
constexpr uint32_t kKekSize = 32;
constexpr StatusCode kBadList = 0x4000008C, kNoMemory = 0x20000000;
// Bytes ahead of the first attribute; the word at byte 8 of this header holds the list's total
// length, header included.
constexpr uint32_t kKekListHeader = 12;
constexpr off_t kMaxConfig = 64 * 1024;

// The environment's value: decimal digits only, within 32 bits.
bool env_number(const char *text, uint64_t *out) {
    // A variable that is set but empty is an error, not the same as an unset one: the caller has
    // already passed over the file by then.
    if (!*text) return false;
    uint64_t v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Tested after each digit, so v is within 32 bits before the next multiplication and the
        // 64-bit sum cannot wrap. For "4294967296" the first nine digits give 429496729, the tenth
        // gives 4294967296, and the text is refused. Leading zeros do no harm.
        if (v > UINT32_MAX) return false;
    }
    *out = v;
    return true;
}

// kMissing is kept apart from kFailed because only kMissing lets file_candidate fall back to the
// default KEK.
enum class FileRead { kOk, kMissing, kFailed };

// The operator's file: a regular file, not a link (a link planted there
// would choose the key), of at most 64 KiB. Opened without blocking, so a
// pipe in its place is refused rather than waited on.
FileRead read_file(const char *path, std::string *out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    // Only ENOENT counts as no file. A link refused by O_NOFOLLOW or a lack of permission comes
    // back as kFailed, and so as an error to the caller.
    if (fd < 0) return errno == ENOENT ? FileRead::kMissing : FileRead::kFailed;
    struct stat st;
    // Asked of the open descriptor rather than the path, so the answer is about the very file that
    // is read below.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxConfig;
    char buf[512];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A read broken off by a signal has delivered nothing, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero is the end of the file and leaves ok true; a negative count is a read error.
            ok = n == 0;
            break;
        }
        // Bytes are appended, so the caller must pass an empty string. After kFailed it may hold
        // part of the file and must not be used.
        out->append(buf, static_cast<size_t>(n));
        ok = out->size() <= kMaxConfig;  // grown since the check
    }
    close(fd);
    return ok ? FileRead::kOk : FileRead::kFailed;
}

// The KEK the file names, or 4 when there is no file.
StatusCode file_candidate(uint64_t *candidate, bool *fallback) {
    char name[kKekMaxPath + 2], path[kKekMaxPath + 2];
    int n = std::snprintf(name, sizeof name, "%s/data/%s", kDataDir, kConfigName);
    // snprintf returns the length it wanted to write, so a value above 255 also catches a name
    // that was cut short.
    if (n < 0 || static_cast<uint32_t>(n) > kKekMaxPath ||
        !aw_fixed_path(name, path, sizeof path) || std::strlen(path) > kKekMaxPath) {
        std::printf("Failed to copy directory path of the file.");
        return ZYM2_ERR_INVALID_STRING;
    }
    std::string text;
    FileRead r = read_file(path, &text);
    if (r == FileRead::kMissing) {
        std::printf(
            "Unable to access the user_config_file %s .To maintain backward compatibility "
            "updating with default KEK\n",
            path);
        *fallback = true;
        return ZYM2_SUCCESS;
    }
    if (r == FileRead::kFailed) {
        // A file that is there but cannot be read must not quietly give way
        // to the default KEK.
        std::printf("Unable to access the user_config_file %s .\n", path);
        return ZYM2_ERR_INVALID_INPUT;
    }
    // An empty file gives no root at all and ends in the same message as broken JSON.
    json_object *root = json_tokener_parse(text.c_str());
    if (!root || !json_object_is_type(root, json_type_object)) {
        std::printf("The JSON format of the user_config_file %s is got corrupted.\n", path);
        // Valid JSON of another type, such as [6], still leaves an object to release here.
        if (root) json_object_put(root);
        return ZYM2_ERR_INVALID_INPUT;
    }
    json_object *member = nullptr;
    StatusCode rc = ZYM2_SUCCESS;
    if (!json_object_object_get_ex(root, kMember, &member)) {
        std::printf("The \"%s\" tag is missing from %s file\n", kMember, kConfigName);
        rc = ZYM2_ERR_INVALID_INPUT;
    } else if (!member) {
        // The lookup succeeds for a JSON null but hands back a null pointer, so "user_kek_handle":
        // null lands here and not in the missing-tag case.
        std::printf("%s param is not available in %s file  \n", kMember, kConfigName);
        rc = ZYM2_ERR_INVALID_INPUT;
    } else if (!json_object_is_type(member, json_type_int)) {
        std::printf("Invalid value provided type %d (range %d - %d) \n",
                    static_cast<int>(json_object_get_type(member)), 6, 102400);
        rc = ZYM2_ERR_INVALID_INPUT;
    } else {
        int32_t v = static_cast<int32_t>(json_object_get_int64(member));
        *candidate = static_cast<uint64_t>(static_cast<int64_t>(v));
    }
    // member is borrowed from root and goes with it, so its value has to be taken before this
    // line.
    json_object_put(root);
    return rc;
}

// One attribute of the list against the user KEK's rules.
StatusCode check_entry(const attr::AttrEntry &e) {
    // Class, key type and the flags are judged by their first byte. An empty value reads as 0,
    // which makes a flag count as not set.
    uint32_t first = e.len ? e.value[0] : 0;
    switch (e.id) {
        case OBJ_ATTR_CLASS:
            if (first == KEY_CLASS_SECRET) return ZYM2_SUCCESS;
            std::printf("Invalid key class for this operation %x\n", first);
            return ZYM2_ERR_INVALID_INPUT;
        case OBJ_ATTR_KEY_TYPE:
            if (first == KEY_TYPE_AES) return ZYM2_SUCCESS;
            std::printf("Invalid key type for this operation %x . User KEK should be AES \n",
                        first);
            return ZYM2_ERR_INVALID_INPUT;
        case OBJ_ATTR_TOKEN:
        case OBJ_ATTR_TRUSTED:
        case OBJ_ATTR_ENCRYPT:
        case OBJ_ATTR_DECRYPT:
        case OBJ_ATTR_WRAP:
        case OBJ_ATTR_UNWRAP:
        case OBJ_ATTR_EXTRACTABLE:
        case OBJ_ATTR_LOCAL:
        case OBJ_ATTR_WRAP_WITH_TRUSTED:
            if (first == 1) return ZYM2_SUCCESS;
            std::printf(
                "Invalid [%d] attribute with value %d for this operation. Attribute should "
                "set for User KEK\n",
                static_cast<int>(e.id), static_cast<int>(first));
            return ZYM2_ERR_INVALID_INPUT;
        case OBJ_ATTR_VALUE_LEN: {
            // The length is a big-endian word of exactly four bytes: 00 00 00 20 is 32 and passes,
            // 00 00 00 10 is 16 and is refused. A shorter value is reported as size 0.
            uint32_t size = e.len >= 4 ? get_be32(e.value) : 0;
            if (e.len == 4 && size == kKekSize) return ZYM2_SUCCESS;
            std::printf(
                "Invalid [%d] attribute with %d key size for this operation. User KEK "
                "should be %d key size\n",
                OBJ_ATTR_VALUE_LEN, static_cast<int>(size), static_cast<int>(kKekSize));
            return ZYM2_ERR_INVALID_INPUT;
        }
        // Attributes without a rule for user KEKs are accepted as they are.
        default:
            return ZYM2_SUCCESS;
    }
}

// The list of `size` bytes in a buffer of `cap` bytes: well formed, and
// every rule kept.
StatusCode check_list(const uint8_t *list, uint32_t size, uint32_t cap) {
    // This comes first because the total is read from bytes 8 to 11, which exist only in a list of
    // at least 12 bytes.
    if (size < kKekListHeader || size > cap) {
        std::printf("%s:%d: Invalid attribute object size %lu than allocated buffer size %d\n",
                    "validateUserKEKHandle", __LINE__, static_cast<unsigned long>(size),
                    static_cast<int>(cap));
        return kBadList;
    }
    // The list states its own length, which may be less than what arrived but not more. The walk
    // is bounded by this value, so bytes behind the list are not taken for attributes.
    uint32_t total = get_be32(list + 8);
    if (total < kKekListHeader || total > size) {
        std::printf("%s:%d: Invalid attribute object size %d than allocated buffer size %d\n",
                    "validateUserKEKHandle", __LINE__, static_cast<int>(total),
                    static_cast<int>(size));
        return kBadList;
    }
    attr::TemplateCursor cur(list, total, kKekListHeader);
    attr::AttrEntry e;
    attr::Walk w;
    while ((w = cur.next(&e)) == attr::Walk::kEntry) {
        StatusCode rc = check_entry(e);
        if (rc != ZYM2_SUCCESS) return rc;
    }
    // The loop ends both at the end of the list and at a broken entry; only the second is an
    // error.
    if (w == attr::Walk::kMalformed) {
        std::printf("%s:%d: Invalid attribute size %d than allocated buffer size %d\n",
                    "validateUserKEKHandle", __LINE__, static_cast<int>(cur.offset()),
                    static_cast<int>(total));
        return kBadList;
    }
    return ZYM2_SUCCESS;
}

}  // namespace

// Does not look at the number of the handle; ZymGetUserKEKHandle does that before calling. An HSM
// error is passed on unchanged, and a broken rule gives the code of the first entry that fails.
extern "C" StatusCode validateUserKEKHandle(uint32_t session, uint64_t kek) {
    uint32_t size = 0;
    StatusCode rc = Zym2GetAllAttributes2(session, kek, nullptr, &size, nullptr, nullptr, nullptr);
    if (rc != ZYM2_SUCCESS) {
        std::printf("%s:%d: Zym2GetAllAttributes2 failed: %s\n", "validateUserKEKHandle", __LINE__,
                    Zym2ResultAsString(rc));
        return rc;
    }
    uint32_t cap = size + 1;
    // The extra byte keeps the request above zero when the size is 0. A size of UINT32_MAX would
    // wrap cap to 0, so it is treated as a failed allocation.
    uint8_t *list = size == UINT32_MAX ? nullptr : static_cast<uint8_t *>(std::calloc(cap, 1));
    if (!list) {
        std::printf("%s:%d: Memory allocation failed for attributes\n", "validateUserKEKHandle",
                    __LINE__);
        return kNoMemory;
    }
    // Goes in as the capacity and comes back as the reported size; cap must stay untouched for the
    // bound in check_list.
    uint32_t got = cap;
    rc = Zym2GetAllAttributes2(session, kek, list, &got, nullptr, nullptr, nullptr);
    if (rc != ZYM2_SUCCESS) {
        std::printf("%s:%d: Zym2GetAllAttributes2 failed: %s\n", "validateUserKEKHandle", __LINE__,
                    Zym2ResultAsString(rc));
    } else {
        // The list's own size is what the call reports less its 20-byte reply.
        rc = check_list(list, got >= 20 ? got - 20 : 0, cap);
    }
    std::free(list);
    return rc;
}

extern "C" StatusCode ZymGetUserKEKHandle(uint32_t session, uint64_t *kek) {
    if (!kek) {
        std::printf("%s:%d Invalid input passed \r\n", "ZymGetUserKEKHandle", __LINE__);
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint64_t candidate = 0;
    if (const char *env = std::getenv(kEnvName)) {
        if (!env_number(env, &candidate)) {
            std::printf("%s %d: zt4k_str_to_uint32 failed.\n", "ZymGetUserKEKHandle", __LINE__);
            return ZYM2_ERR_INVALID_INPUT;
        }
    } else {
        bool fallback = false;
        StatusCode rc = file_candidate(&candidate, &fallback);
        if (rc != ZYM2_SUCCESS) return rc;
        if (fallback) {
            *kek = ZYM2_DEFAULT_KEK_HANDLE;
            return ZYM2_SUCCESS;
        }
    }
    // Either value means the default KEK, which is not put through the user KEK's rules.
    if (candidate == 0 || candidate == ZYM2_DEFAULT_KEK_HANDLE) {
        *kek = ZYM2_DEFAULT_KEK_HANDLE;
        return ZYM2_SUCCESS;
    }
    // Handle 131078 is 0x20006, leaves 6 and goes on; 131077 leaves 5 and is refused. 131076 is
    // refused too, since the test for the default above compares the whole handle.
    if ((candidate & kObjectBits) <= kLowestUserKek) {
        std::printf(
            "Invalid USER KEK value %llu [without node id %llu] is provided. user KEK "
            "should be > %d \n",
            static_cast<unsigned long long>(candidate),
            static_cast<unsigned long long>(candidate & kObjectBits), kLowestUserKek);
        return ZYM2_ERR_NOT_SUPPORTED;
    }
    *kek = candidate;
    // The handle is already stored in *kek at this point, so callers must go by the status and not
    // by the value.
    return validateUserKEKHandle(session, candidate);
}

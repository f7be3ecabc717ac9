// Find all keys, the key hash, key information, attributes, sharing, the
// owner and the masked objects of one server.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "client_helpers.h"
#include "key_ops.h"
#include "ops_common.h"
#include "zym2_keys.h"
#include "zym2_partitions.h"

namespace amberw {

namespace {

// 183 comes back when more is left to fetch and is accepted beside 0; 512 as an attribute id
// selects the call that reads all attributes.
constexpr uint32_t kKeyListingMoreKeys = 183, kAllAttributes = 512, kHashSha256 = 3;
constexpr size_t kHashLen = 32;
// Bits of a key's flag byte; key_flag_text turns them into letters.
constexpr uint8_t kFlagT = 1, kFlagS = 2, kFlagO = 4;

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

// The message goes to the listing's own output, so a file that stops short also says why.
int page_failed(FILE *out, uint32_t rc) {
    std::fprintf(out, "findAllKeys failed %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

// Step 5: the pages of handles with their flags.
int list_pages(ServerConn *s, uint32_t user_id, uint32_t total, FILE *out) {
    std::unique_ptr<uint64_t[]> handles(new (std::nothrow) uint64_t[kKeyPage]);
    std::unique_ptr<uint8_t[]> flags(new (std::nothrow) uint8_t[kKeyPage]);
    if (!handles || !flags) {
        std::printf("findAllKeys failed: memory allocation failure\n");
        return -3;
    }
    for (uint32_t index = 0; index < total;) {
        // n goes in as the number of slots offered and comes back as the number filled. The cap at
        // the remaining count keeps the listing within the total already printed, even if keys are
        // added meanwhile.
        uint32_t n = total - index < kKeyPage ? total - index : kKeyPage;
        uint32_t rc = Zym2FindAllKeysFromIndexAsCount(s->session_handle, index,
                                                      static_cast<uint16_t>(user_id), handles.get(),
                                                      flags.get(), &n);
        if (rc != 0 && rc != kKeyListingMoreKeys) return page_failed(out, rc);
        // Without this an empty page would leave index unchanged and the loop would not end; index
        // + n - 1 below also needs n to be at least 1.
        if (n == 0) break;
        std::fprintf(out, "number of keys matched from start index %d::%d\n",
                     static_cast<int>(index), static_cast<int>(index + n - 1));
        for (uint32_t i = 0; i < n; ++i)
            std::fprintf(out, "%s%llu%s", i ? "," : "", static_cast<unsigned long long>(handles[i]),
                         key_flag_text(flags[i]).c_str());
        std::fprintf(out, "\n");
        // Advances by what was returned, not by what was asked for, so a short page skips no
        // handles.
        index += n;
        // A plain 0 means nothing is left, so the loop may end before index reaches total.
        if (rc == 0) break;
    }
    return 0;
}

}  // namespace

// The letters follow the order of the list below, not the bit values: 5 gives "(o,t)", 7 gives
// "(o,t,s)", and 0 or unknown bits alone give an empty string.
std::string key_flag_text(uint8_t flags) {
    std::string letters;
    for (auto [bit, letter] : {std::pair<uint8_t, char>{kFlagO, 'o'}, {kFlagT, 't'}, {kFlagS, 's'}})
        if (flags & bit)
            letters += letters.empty() ? std::string(1, letter) : std::string(",") + letter;
    return letters.empty() ? "" : "(" + letters + ")";
}

// Shared body of the two listing commands. It asks for the count, prints the pages, then adds the
// hash if with_hash is set. s must not be null, and user_id is cut to 16 bits for the SDK.
int do_findallkeys(ServerConn *s, uint32_t user_id, const char *out_file, int with_hash) {
    select_server(s);
    // stdout is held with no_close, so leaving the function does not close it for the rest of the
    // program.
    File out(stdout, no_close);
    if (out_file) {
        // The assignment runs the old closer on stdout, which does nothing, and then takes over
        // fclose. Mode "a" adds to an existing file, so several servers can be listed into one.
        out = File(std::fopen(out_file, "a"), std::fclose);
        if (!out) {
            std::printf("findAllKeys failed on server %d(%s): cannot open file '%s', %s\n", s->id,
                        server_host(s), out_file, std::strerror(errno));
            return -1;
        }
    }
    std::fprintf(out.get(), "findAllKeys on server %d(%s):\n", s->id, server_host(s));
    uint32_t total = kKeyPage;
    // Null buffers make this a count query: only total is filled in.
    uint32_t rc = Zym2FindAllKeysFromIndexAsCount(
        s->session_handle, 0, static_cast<uint16_t>(user_id), nullptr, nullptr, &total);
    if (rc != 0 && rc != kKeyListingMoreKeys) {
        std::printf("findAllKeys failed: %s\n", result_to_string(static_cast<int>(rc)));
        return static_cast<int>(rc);
    }
    std::fprintf(out.get(), "Number of keys found %d\n", static_cast<int>(total));
    // An empty server is a success and ends here, without a hash even if one was asked for.
    if (total == 0) return 0;
    if (int lrc = list_pages(s, user_id, total, out.get()); lrc != 0) return lrc;
    if (with_hash) {
        uint8_t hash[kHashLen];
        // A hash that cannot be read does not fail the listing: getKeyHashCommand prints the
        // reason and the result stays 0.
        if (getKeyHashCommand(s, kHashSha256, hash) == 0) {
            std::fprintf(out.get(), "%s\n", "Key Hash:");
            std::fprintf(out.get(), "0x");
            for (uint8_t b : hash) std::fprintf(out.get(), "%02x", b);
            std::fprintf(out.get(), "\n");
        }
        std::fprintf(out.get(), "\n");
    }
    return 0;
}

int findAllKeysCommand(ServerConn *s, uint32_t user_id, const char *out_file) {
    return do_findallkeys(s, user_id, out_file, 0);
}

int findAllKeysWithHashCommand(ServerConn *s, uint32_t user_id, const char *out_file) {
    return do_findallkeys(s, user_id, out_file, 1);
}

// hash must have room for 32 bytes, whatever hash_type is given.
int getKeyHashCommand(ServerConn *s, uint32_t hash_type, uint8_t *hash) {
    if (!hash) {
        std::printf("getKeyHash failed: invalid inputs, 'hash' is NULL\n");
        return -1;
    }
    select_server(s);
    // The SDK writes into this larger buffer and only the first 32 bytes are passed on, so the
    // caller's array is untouched on failure.
    uint8_t digest[64] = {};
    uint32_t rc =
        Zym2GetPartnKeyHandlesHash(s->session_handle, static_cast<uint8_t>(hash_type), digest);
    if (rc != 0) {
        std::printf("getKeyHash failed: %s\n", result_to_string(static_cast<int>(rc)));
        return static_cast<int>(rc);
    }
    std::memcpy(hash, digest, kHashLen);
    return 0;
}

// The output pointers go to the SDK as they come; the caller owns the arrays and their counts.
int getKeyInfoCommand(ServerConn *s, uint64_t key, uint32_t *sessions, uint8_t *session_count,
                      uint16_t *users, uint8_t *user_count, uint8_t *manage_m, uint8_t *use_m) {
    if (!s) {
        std::printf("getKeyInfo failed: Invalid Server\n");
        return -1;
    }
    select_server(s);
    uint32_t rc = Zym2GetKeyInfoWithMValue(s->session_handle, key, sessions, session_count, users,
                                           user_count, manage_m, use_m, nullptr);
    if (rc != 0)
        std::printf("getKeyInfo failed on server %d(%s): %s\n", s->id, server_host(s),
                    result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

// Reads in two passes, first the length and then the value. *buf and *len are set together only on
// success; a failure before the second read leaves both as they were, so test the result before
// using or freeing the buffer.
int getAttributeCommand(ServerConn *s, uint64_t key, uint32_t attr, uint8_t **buf, uint32_t *len) {
    select_server(s);
    // Both passes go through this one lambda, so the length and the value come from the same SDK
    // call.
    auto read = [&](uint8_t *into, uint32_t *n) {
        return attr == kAllAttributes ? Zym2GetAllAttributes(s->session_handle, key, into, n)
                                      : Zym2GetAttribute2(s->session_handle, key, attr, into, n,
                                                          nullptr, nullptr, nullptr);
    };
    uint32_t n = 0;
    uint32_t rc = read(nullptr, &n);
    // The length query passes no buffer, so 183 is accepted here; on the second pass only 0 will
    // do.
    if (rc != 0 && rc != kKeyListingMoreKeys) {
        std::printf("getAttribute failed: %s\n", result_to_string(static_cast<int>(rc)));
        return static_cast<int>(rc);
    }
    // The extra zeroed byte keeps the allocation from being empty when n is 0 and leaves a zero
    // after the value. The caller releases it with free, not delete.
    auto *p = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(n) + 1, 1));
    if (!p) {
        std::printf("getAttribute failed: memory allocation failure\n");
        return -3;
    }
    rc = read(p, &n);
    if (rc != 0) {
        std::printf("getAttribute failed: %s\n", result_to_string(static_cast<int>(rc)));
        std::free(p);
        *buf = nullptr;
        return static_cast<int>(rc);
    }
    *buf = p;
    *len = n;
    return 0;
}

// Builds a template with a single entry. A 4-byte value gives 12 bytes: the id at 0, the length 4
// at 4 and the value at 8. Nothing is printed here, so the caller reports the result.
int setAttributeCommand(ServerConn *s, uint64_t key, uint32_t attr, const uint8_t *value,
                        uint32_t len) {
    select_server(s);
    // One entry {id; length; value} in the host's encodings.
    std::unique_ptr<uint8_t[]> tmpl(new (std::nothrow) uint8_t[8 + static_cast<size_t>(len)]);
    if (!tmpl) return static_cast<int>(kNoMemory);
    put_be32(tmpl.get(), attr);
    put_be32(tmpl.get() + 4, len);
    // With len 0 the copy is skipped, so value may then be null.
    if (len) std::memcpy(tmpl.get() + 8, value, len);
    return static_cast<int>(Zym2SetAttribute(s->session_handle, key, 1, tmpl.get(), 8 + len));
}

int shareKeyCommand(ServerConn *s, uint64_t key, uint8_t share, const uint16_t *users,
                    uint8_t count) {
    select_server(s);
    // Filled by the SDK and dropped; callers get only the result code, and no message is printed
    // here.
    uint32_t request_id = 0;
    return static_cast<int>(
        Zym2ShareKey(s->session_handle, key, share, nullptr, 0, users, count, &request_id));
}

int modifyKeyOwnerCommand(ServerConn *s, uint64_t key, uint16_t owner, const uint8_t *users,
                          uint32_t len) {
    select_server(s);
    uint32_t rc = Zym2ModifyKeyOwner(s->session_handle, key, owner, users, len, nullptr);
    if (rc != 0)
        std::printf("Zym2ModifyKeyOwner failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

namespace {

// kind is 0 for a key and 1 for a user, as the wrappers below pass it. len goes through to the SDK
// unchanged.
int do_extractObject(ServerConn *s, uint64_t handle, uint8_t kind, uint8_t *buf, uint32_t *len) {
    select_server(s);
    uint32_t rc = Zym2ExtractMaskedObject(s->session_handle, handle, kind, buf, len);
    if (rc != 0) std::printf("extractObject failed : %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

// kind has to match the one the object was extracted with: 0 for a key, 1 for a user.
int do_insertObject(ServerConn *s, uint64_t *handle, const uint8_t *obj, uint32_t len,
                    uint8_t kind) {
    select_server(s);
    uint32_t rc = Zym2InsertMaskedObject(s->session_handle, handle, obj, len, kind);
    if (rc != 0) std::printf("insertObject failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

}  // namespace

int extractMaskedKeyObject(ServerConn *s, uint64_t key, uint8_t *buf, uint32_t *len) {
    return do_extractObject(s, key, 0, buf, len);
}
int extractMaskedUserObject(ServerConn *s, uint64_t user, uint8_t *buf, uint32_t *len) {
    return do_extractObject(s, user, 1, buf, len);
}
int insertMaskedKeyObject(ServerConn *s, uint64_t *key, const uint8_t *obj, uint32_t len) {
    return do_insertObject(s, key, obj, len, 0);
}
int insertMaskedUserObject(ServerConn *s, uint64_t *user, const uint8_t *obj, uint32_t len) {
    return do_insertObject(s, user, obj, len, 1);
}

// Calls its own SDK function instead of do_extractObject; its counterpart is
// insertMaskedKeyObjectWithUserInfo.
int extractMaskedKeyObjectWithUserInfo(ServerConn *s, uint64_t key, uint8_t *buf, uint32_t *len) {
    select_server(s);
    uint32_t rc = Zym2ExtractMaskedObjectWithUserInfo(s->session_handle, key, buf, len, nullptr);
    if (rc != 0)
        std::printf("extractMaskedKeyObject failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

int insertMaskedKeyObjectWithUserInfo(ServerConn *s, uint64_t *key, const uint8_t *obj,
                                      uint32_t len) {
    select_server(s);
    uint32_t rc = Zym2InsertMaskedObjectWithUserInfo(s->session_handle, key, obj, len, 0, nullptr);
    if (rc != 0)
        std::printf("insertMaskedKeyObject failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

}  // namespace amberw

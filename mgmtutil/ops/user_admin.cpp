// User administration besides the password paths: delete (a request built
// here, with the delete-user marker for crypto users of a partition that
// lets users with keys go), disable, unlock, list, rename, information,
// attributes and the partition's user hashes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "client_helpers.h"
#include "ops_common.h"
#include "user_ops.h"
#include "zym2_helpers.h"
#include "zym2_partitions.h"
#include "zym2_status.h"
#include "zym2_user_attrs.h"

namespace amberw {

namespace {

// Runs the user commands that carry no new password. deleteUserCommand lays out its own request
// body and sends it with own_request; the other commands call select_server first and then make a
// library call with the session's handle. The status code is the result, printed by the command
// itself or passed through report_result. Where a command takes `single`, zero means it is one
// server's turn in a driver, which makes file output append rather than start afresh.
constexpr uint16_t kOpDeleteUser = 161;
// The name limit fits the delete body: a name starts at offset 28 and has at most 31 bytes, so it
// ends by byte 59 of 64. Raising kUserAdminNameMax above 37 would let a name run past the body.
constexpr size_t kDeleteBody = 64, kReplyLen = 16, kUserAdminNameMax = 32, kBlockDeleteByte = 84,
                 kAttrBufLen = 4096, kHashBuf = 64;
constexpr uint32_t kBufferTooSmall = 0x4000020e, kHsmBufferSmall = 183;
constexpr uint8_t kDeleteMarker = 1, kBlockDeleteBit = 2;

// Digest length by hash type (1 MD5 ... 11); 0 for another type.
size_t hash_length(uint32_t type) {
    // Indexed by the type itself, so entry 0 is a filler for a type that does not exist. No length
    // exceeds 64, which is what lets the kHashBuf buffers below hold every digest; a longer entry
    // needs a larger buffer too.
    static constexpr size_t kLen[] = {0, 16, 20, 32, 48, 64, 28, 16, 32, 48, 64, 28};
    return type < sizeof kLen / sizeof kLen[0] ? kLen[type] : 0;
}

}  // namespace

int deleteUserCommand(ServerConn *s, const char *type, const char *name) {
    if (!s || !type || !name) {
        std::printf("deleteUser failed: Invalid arguments\n");
        return -1;
    }
    // strnlen stops at 32, so an overlong or unterminated name is refused without reading further.
    // A name of 31 bytes passes, one of 32 does not.
    const size_t name_len = strnlen(name, kUserAdminNameMax);
    if (name_len >= kUserAdminNameMax) {
        std::printf("deleteUser failed: invalid username length\n");
        return -1;
    }
    uint32_t code = 0;
    if (!std::strcmp(type, "CO")) code = 2;
    if (!std::strcmp(type, "CU")) code = 1;
    if (code == 0) {
        std::printf("deleteUser failed: invalid user type '%s'specified\n", type);
        return -1;
    }
    // Only a CU delete can carry the marker, and only while bit 2 of partition info byte 84 is
    // clear. The marker sits in the connection's flags, so it is set just for this request and
    // taken off again whatever the result; left on, it would still be there for the next request.
    const bool marker = code == 1 && !(s->partition_info[kBlockDeleteByte] & kBlockDeleteBit);
    if (marker) s->flags |= kDeleteMarker;
    Bytes body(kDeleteBody, 0), answer;
    // Fields are big-endian: handle at 12, type code at 20, name length at 24, then the name
    // without a terminator. The bytes not written stay zero.
    put_be32(body.data() + 12, s->session_handle & kHandleMask);
    put_be32(body.data() + 20, code);
    put_be32(body.data() + 24, static_cast<uint32_t>(name_len));
    std::memcpy(body.data() + 28, name, name_len);
    int rc = own_request(s, kOpDeleteUser, body, kReplyLen, &answer);
    if (marker) s->flags &= static_cast<uint8_t>(~kDeleteMarker);
    return answer_verdict(
        rc, answer, kReplyLen,
        {"deleteUser failed: %s\n", "deleteUser failed: invalid response from server",
         "deleteUser failed: %s\n"});
}

int disableUserAccessCommand(ServerConn *s, const char *name) {
    if (!s || !name) {
        std::printf("disableUserAccess failed: Invalid arguments\n");
        return -1;
    }
    select_server(s);
    uint8_t *tmpl = nullptr;
    uint32_t len = 0;
    if (fill_disable_user_access_attribute_file(&tmpl, &len) != 0) {
        std::printf("Error in filling template\n");
        return -1;
    }
    // The template came from malloc and args only points at it, so the holder must live until the
    // call below has returned.
    std::unique_ptr<uint8_t, decltype(&std::free)> held(tmpl, std::free);
    UserAttributesArgs args{s->session_handle, name, static_cast<uint32_t>(std::strlen(name)), tmpl,
                            len};
    uint32_t rc = Zym2SetUserAttributes(&args);
    if (rc != 0)
        std::printf("\ndisableUserAccess Failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

int unlockUserCommand(ServerConn *s, const char *name, uint32_t user_type) {
    if (!s || !name) {
        std::printf("unlockUser failed: Invalid arguments\n");
        return -1;
    }
    select_server(s);
    // Zero-initialised so that a field not set here goes in as 0.
    UnlockUserArgs args{};
    args.handle = s->session_handle;
    args.name = name;
    args.name_len = static_cast<uint32_t>(std::strlen(name));
    args.user_type = user_type;
    uint32_t rc = Zym2UnlockUser(&args);
    if (rc != 0) std::printf("\nunlockUser Failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

int listUsersCommand(ServerConn *s, uint32_t start, UserListEntry *entries, uint32_t *count,
                     uint32_t *total) {
    select_server(s);
    // The call overwrites *count, so the room the caller offered has to be remembered first.
    const uint32_t asked = count ? *count : 0;
    uint32_t rc = Zym2ListUsers(s->session_handle, start, entries, count, total);
    // More users than entries: the page is full, which is what was asked.
    // The count then says how many there are; the caller reads no more
    // entries than it gave room for. A question for the count alone (no
    // entries) comes back as the HSM's own "buffer too small" with the
    // counts, which is its answer too.
    if (rc == kBufferTooSmall || (rc == kHsmBufferSmall && (!entries || asked == 0))) {
        // With room for 10 entries and a count of 25 coming back, the caller is told 10 and cannot
        // walk past its array. *total stays as the call left it.
        if (*count > asked) *count = asked;
        return 0;
    }
    if (rc != 0)
        std::printf("listUsers failed on server %d(%s): %s\n", s->id, server_host(s),
                    result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

int rename_pco(ServerConn *s, RenamePcoArgs *args, int single) {
    select_server(s);
    args->handle = s->session_handle;
    uint32_t rc = ZymRenamePCO(args);
    // Keeps the session's own copy of the name in step with the HSM, and only after a successful
    // rename. The strict comparison leaves a byte for the terminator, which is added here because
    // the name comes with a length. A name that does not fit leaves the old copy in place.
    if (rc == 0 && args->name && args->name_len < sizeof s->sess.user_name) {
        std::memcpy(s->sess.user_name, args->name, args->name_len);
        s->sess.user_name[args->name_len] = 0;
    }
    return report_result(single, s, "renamePCO", rc);
}

int getUserInfo_command(ServerConn *s, const char *name, const char *dump_file, int single) {
    select_server(s);
    std::vector<uint8_t> attrs(kAttrBufLen);
    UserListEntry info{};
    // Goes in as the capacity of attrs and is passed by address, so afterwards it gives the length
    // to dump.
    uint32_t attr_len = static_cast<uint32_t>(attrs.size());
    UserInfoArgs args{
        s->session_handle, name,     name ? static_cast<uint32_t>(std::strlen(name)) : 0, &info,
        attrs.data(),      &attr_len};
    uint32_t rc = Zym2GetUserInfo(&args);
    if (rc != 0) return report_result(single, s, "getUserInfo", rc);
    // Inside a driver every server's part goes into the one file: appended,
    // after the line the shell wrote for that server.
    uint32_t drc = dump_user_info(dump_file, reinterpret_cast<const uint8_t *>(&info), attrs.data(),
                                  attr_len, single ? 0 : 1);
    if (dump_file)
        std::printf(drc == 0 ? "\t Dumped user attributes to file %s\n"
                             : "\t Failed to dump user attributes to file %s\n",
                    dump_file);
    std::printf("\n");
    return report_result(single, s, "getUserInfo", 0);
}

int setUserAttributes_command(ServerConn *s, const char *name, const uint8_t *tmpl,
                              uint32_t tmpl_len, int single) {
    select_server(s);
    // A null name is passed on with length 0 instead of being measured.
    UserAttributesArgs args{s->session_handle, name,
                            name ? static_cast<uint32_t>(std::strlen(name)) : 0, tmpl, tmpl_len};
    return report_result(single, s, "setUserAttributes", Zym2SetUserAttributes(&args));
}

// Writes the raw digest bytes, as many as the hash type has: 32 for type 3, for instance. The file
// error is returned as it is, after its message.
int dump_user_hash_to_file(const uint8_t *hash, const char *path, uint32_t hash_type, int single) {
    const uint32_t len = static_cast<uint32_t>(hash_length(hash_type));
    uint32_t rc = single ? write_file(path, hash, len) : append_file(path, hash, len);
    if (rc != 0) {
        std::printf("\t Failed to write hash dump to file %s\n", path);
        return static_cast<int>(rc);
    }
    std::printf("\t Hash dump written to file %s\n", path);
    return 0;
}

int getUserHash_command(ServerConn *s, uint32_t hash_type, const char *path, int single) {
    select_server(s);
    // Sized for the longest digest; the call is given no capacity, so it must not shrink below 64.
    uint8_t hash[kHashBuf] = {};
    uint32_t rc =
        Zym2GetPartnUserHandlesHash(s->session_handle, static_cast<uint8_t>(hash_type), hash);
    // A hash that could not be written is not a success: the write's own
    // line has said why.
    if (rc == 0) {
        // The early return skips report_result, so the file's error becomes the command's result
        // although the HSM call succeeded.
        if (int drc = dump_user_hash_to_file(hash, path, hash_type, single)) return drc;
    }
    return report_result(single, s, "getUserHash", rc);
}

// Works like getUserHash_command, but for the one user given by user_id.
int getSingleUserHash_command(ServerConn *s, uint32_t user_id, uint32_t hash_type, const char *path,
                              int single) {
    select_server(s);
    uint8_t hash[kHashBuf] = {};
    uint32_t rc = Zym2GetPartnSingleUserHandleHash(s->session_handle, user_id,
                                                   static_cast<uint8_t>(hash_type), hash);
    if (rc == 0) {
        if (int drc = dump_user_hash_to_file(hash, path, hash_type, single)) return drc;
    }
    return report_result(single, s, "getSingleUserHash", rc);
}

}  // namespace amberw

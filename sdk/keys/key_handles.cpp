// The key-handle commands (key info 16, delete 17, share 18, tombstone 45,
// delete tombstone 46), which go to the node that owns the key, and the
// owner change (258). Stateless; any thread.
#include <algorithm>
#include <cstring>

#include "key_requests.h"

using namespace zym2;
using namespace zym2::keys;

namespace {

// The offsets follow from room for eight entries of each kind: sessions fill bytes 20 to 51 (8 x
// 4), users 52 to 67 (8 x 2), and the use-key M value comes next at 68, all within 72 bytes.
constexpr uint32_t kKeyInfoLen = 72;
constexpr uint8_t kMaxShared = 8;
constexpr uint32_t kUseMAt = 68;
constexpr char kSessionsTag[] = "sessns:";  // 7 characters, then a zero byte
constexpr char kUsersTag[] = "users:";      // 6 characters, then two zero bytes

// A null use_m asks for the reply without that value; a non-null one sets flag 2 and raises the
// reply length asked for by one byte. Both counts are in-out: with an array they give its capacity
// on entry and the number of entries on return, and with a null array the call only reports the
// number.
StatusCode key_info(uint32_t session, uint64_t handle, uint32_t *sessions, uint8_t *session_count,
                    uint16_t *users, uint8_t *user_count, uint8_t *manage_m, uint8_t *use_m,
                    uint32_t *request_id) {
    if (!session_count || !manage_m || !user_count) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[kKeyInfoLen], reply[kKeyInfoLen] = {};
    Body b(body);
    b.flags(use_m ? 2 : 0).handle(session);
    Request r(kKeyInfo, session);
    key_handle_request(r, b, handle, zym2_key_handle_node(handle));
    // The use-key M value is the last byte read (68).
    StatusCode rc = r.in(b)
                        .out(reply, sizeof reply)
                        .request_id(request_id)
                        .reply_fields(use_m ? kUseMAt + 1 : kUseMAt)
                        .send();
    // On failure the counts, arrays and M values keep what the caller had in them.
    if (rc != ZYM2_SUCCESS) return rc;

    // The reply has room for eight of each: a larger count names entries
    // that are not there, so the count returned is what is copied.
    uint8_t s = std::min<uint8_t>(reply[16], kMaxShared);
    if (s == 0) {
        *session_count = 0;
    } else if (sessions) {
        // A short array gets nothing copied, but the count now says how much room to bring. The M
        // values and the user outputs are not written on this path.
        if (*session_count < s) {
            *session_count = s;
            return ZYM2_HSM_RESPONSE_TOO_SMALL;
        }
        *session_count = s;
        for (uint32_t i = 0; i < s; ++i) sessions[i] = get_be32(reply + 20 + 4 * i);
    } else {
        *session_count = s;
    }
    *manage_m = reply[17] & 0x0F;
    if (use_m) *use_m = reply[kUseMAt];
    // Byte 17 packs two values: 0x32 means three users in the high nibble and a manage-key M value
    // of 2 in the low one. The nibble can reach 15, hence the cap.
    uint8_t u = std::min<uint8_t>(reply[17] >> 4, kMaxShared);
    // The sessions and M values are already written by now, so they stay valid for a caller told
    // that only the user array is too small.
    if (users && u > *user_count) {
        *user_count = u;
        return ZYM2_HSM_RESPONSE_TOO_SMALL;
    }
    *user_count = u;
    if (users)
        for (uint32_t i = 0; i < u; ++i) users[i] = get_be16(reply + 52 + 2 * i);
    return rc;
}

// Delete, tombstone and delete tombstone share one 32-byte body.
StatusCode handle_command(uint16_t opcode, uint32_t session, uint64_t handle, uint32_t node,
                          uint32_t flags, void *target, uint32_t *request_id) {
    // The reply is received but not interpreted; the result is the status and the request id.
    uint8_t body[32], reply[16] = {};
    Body b(body);
    b.flags(flags).handle(session);
    Request r(opcode, session);
    // Tombstones are addressed by the node alone; the daemon routes them so.
    key_handle_request(r, b, handle, node, opcode == kDeleteKey);
    return r.in(b).out(reply, sizeof reply).target(target).request_id(request_id).send();
}

// The share list: sessions (masked in the caller's array), then users.
uint32_t share_list(uint8_t *out, uint32_t *sessions, uint8_t session_count, const uint16_t *users,
                    uint8_t user_count) {
    // n is both the write position and the result. Each group opens with nine bytes, the padded
    // tag and a count byte, and an empty group is left out altogether. Two sessions and one user
    // give 9 + 8 + 9 + 2 = 28 bytes.
    uint32_t n = 0;
    if (session_count) {
        std::memcpy(out, kSessionsTag, 7);
        out[7] = 0;
        out[8] = session_count;
        n = 9;
        for (uint32_t i = 0; i < session_count; ++i, n += 4) {
            // The masked value is stored back, so the caller's array stays changed after the call,
            // whatever its outcome.
            sessions[i] &= kHandleMask;
            put_be32(out + n, sessions[i]);
        }
    }
    if (user_count) {
        std::memcpy(out + n, kUsersTag, 6);
        out[n + 6] = out[n + 7] = 0;
        out[n + 8] = user_count;
        n += 9;
        for (uint32_t i = 0; i < user_count; ++i, n += 2) put_be16(out + n, users[i]);
    }
    return n;
}

}  // namespace

extern "C" StatusCode Zym2GetKeyInfo(uint32_t session, uint64_t handle, uint32_t *sessions,
                                     uint8_t *session_count, uint16_t *users, uint8_t *user_count,
                                     uint8_t *manage_m_value, uint32_t *request_id) {
    return key_info(session, handle, sessions, session_count, users, user_count, manage_m_value,
                    nullptr, request_id);
}

extern "C" StatusCode Zym2GetKeyInfoWithMValue(uint32_t session, uint64_t handle,
                                               uint32_t *sessions, uint8_t *session_count,
                                               uint16_t *users, uint8_t *user_count,
                                               uint8_t *manage_m_value, uint8_t *use_m_value,
                                               uint32_t *request_id) {
    // Null must stop here, because key_info would take it as a request that does not want the
    // use-key M value.
    if (!use_m_value) return ZYM2_ERR_INVALID_INPUT;
    return key_info(session, handle, sessions, session_count, users, user_count, manage_m_value,
                    use_m_value, request_id);
}

extern "C" StatusCode Zym2DeleteKey2(uint32_t session, uint64_t handle, uint32_t *request_id) {
    return handle_command(kDeleteKey, session, handle, zym2_key_handle_node(handle), 0, nullptr,
                          request_id);
}

extern "C" StatusCode Zym2DeleteKey(uint32_t session, uint64_t handle) {
    return Zym2DeleteKey2(session, handle, nullptr);
}

// Takes the node from the caller instead of deriving it from the handle, and passes a target on to
// the request.
StatusCode Zym2DeleteKey(uint32_t session, uint64_t handle, uint32_t node, void *target) {
    return handle_command(kDeleteKey, session, handle, node, 0, target, nullptr);
}

extern "C" StatusCode Zym2TombstoneKey(uint32_t session, uint64_t handle) {
    return handle_command(kTombstoneKey, session, handle, zym2_key_handle_node(handle), 0, nullptr,
                          nullptr);
}

StatusCode Zym2TombstoneKey(uint32_t session, uint64_t handle, uint32_t flags, void *target) {
    return handle_command(kTombstoneKey, session, handle, zym2_key_handle_node(handle), flags,
                          target, nullptr);
}

extern "C" StatusCode Zym2DeleteTombstoneKey(uint32_t session, uint64_t handle) {
    return handle_command(kDeleteTombstone, session, handle, zym2_key_handle_node(handle), 0,
                          nullptr, nullptr);
}

extern "C" StatusCode Zym2ShareKey(uint32_t session, uint64_t handle, uint8_t share,
                                   uint32_t *sessions, uint8_t session_count, const uint16_t *users,
                                   uint8_t user_count, uint32_t *request_id) {
    // The limit of eight keeps share_list inside its buffer. At least one session or user is
    // required, so the shortest list is a single user, 9 + 2 = 11 bytes.
    if (user_count > kMaxShared || session_count > kMaxShared ||
        (session_count == 0 && user_count == 0) || (user_count && !users) ||
        (session_count && !sessions))
        return ZYM2_ERR_INVALID_INPUT;
    // Sized for eight of each: 9 + 32 + 9 + 16 = 66 bytes.
    uint8_t list[9 + 4 * kMaxShared + 9 + 2 * kMaxShared];
    uint32_t list_len = share_list(list, sessions, session_count, users, user_count);
    uint8_t body[32], reply[16] = {};
    Body b(body);
    b.handle(session).u32(16, share);
    Request r(kShareKey, session);
    key_handle_request(r, b, handle, zym2_key_handle_node(handle));
    // The list goes as a second input after the fixed body, with its real length, so the unfilled
    // tail of the array is left out.
    return r.in(b)
        .in(list, list_len)
        .out(reply, sizeof reply)
        .accept_partial()
        .request_id(request_id)
        .send();
}

extern "C" StatusCode Zym2ModifyKeyOwner(uint32_t session, uint64_t handle, uint16_t new_owner,
                                         const uint8_t *kcv, uint32_t kcv_len,
                                         uint32_t *request_id) {
    // kcv is optional: either null with length 0, or a pointer with 1 to 8 bytes.
    if (kcv_len > 8 || (kcv_len == 0 && kcv) || (kcv_len && !kcv)) return ZYM2_ERR_NULL_REQUEST_ID;
    uint8_t body[48], reply[20] = {};
    Body b(body);
    // Eight bytes is the most kcv can take, since it starts at 34 and its length byte sits at 42.
    b.handle(session).u64(24, handle).u16(32, new_owner).bytes(34, kcv, kcv_len).u8(42, kcv_len);
    return Request(kModifyOwner, session)
        .in(b)
        .out(reply, sizeof reply)
        .key(handle)
        .request_id(request_id)
        .send();
}

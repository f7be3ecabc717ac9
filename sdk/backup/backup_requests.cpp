// Backup requests: begin with the precursor (168), configuration (170,
// 171), users (172, 173), keys (187), objects (203) and the end (174/175).
// Every size the HSM reports is compared with the caller's buffer before
// the caller's length is trusted. Stateless; any thread.
#include <cstdio>
#include <cstring>

#include "request_frame.h"
#include "returned_length.h"
#include "zym2_backup.h"

using namespace zym2;

namespace {

// Builds each backup request as a fixed-size body, sends it, and turns the lengths in the answer
// into a status and a length for the caller. Configuration and object reads share sized_read and
// report_size, while users, keys and the end of a backup have rules of their own. `len` goes in as
// the buffer's size and can come back as something else, so a caller must set it again before
// reusing the buffer. The shorter public variants forward to a fuller function with nulls or zeros
// for what they lack.
constexpr uint16_t kOpBackupBegin = 168;
constexpr uint16_t kOpBackupConfig = 170;
constexpr uint16_t kOpBackupHsmConfig = 171;
constexpr uint16_t kOpBackupUsers = 172;
constexpr uint16_t kOpBackupHsmUsers = 173;
constexpr uint16_t kOpBackupEnd = 174;
constexpr uint16_t kOpBackupEndFlagged = 175;
constexpr uint16_t kOpBackupKey = 187;
constexpr uint16_t kOpBackupObject = 203;
// The request leaves 192 - 28 = 164 bytes for the precursor and the reply 180 - 16 = 164, so
// BackupPrecursor must not grow beyond that without both sizes changing.
constexpr uint32_t kBackupBeginBody = 192;
constexpr uint32_t kBackupBeginReply = 180;
constexpr uint32_t kBackupPrecursorAt = 28;
// Ends right after the 4-byte size at 16. The users' reply carries two more words, at 20 and 24,
// and so ends at 28.
constexpr uint32_t kSizedReply = 20;
constexpr uint32_t kUsersReply = 28;
constexpr uint32_t kBackupSignatureLen = 256;
constexpr uint32_t kBackupDigestLen = 32;

// The size rule of 170, 171 and 203: r is the transport's or the status;
// the needed size (reply 16) above the caller's length turns success into
// 0x4000020e (the HSM's 183 stays), and the length becomes the needed size.
// A size within the buffer that the answer did not bring fails.
StatusCode report_size(StatusCode r, const uint8_t *reply, uint32_t delivered, uint32_t *len,
                       void (*too_small)(uint32_t needed)) {
    // Other failures return before the reply is decoded and leave *len as the caller set it.
    if (r != ZYM2_SUCCESS && r != ZYM2_HSM_RESPONSE_TOO_SMALL) return r;
    uint32_t needed = get_be32(reply + 16);
    if (beyond_arrival("backup data length", needed, *len, delivered))
        return ZYM2_ERR_INVALID_MEMCPY;
    // With room for 100 bytes and a needed size of 300, *len becomes 300 so that the caller can
    // allocate and ask again. With a needed size of 80 the status stays and *len becomes 80.
    if (needed > *len) {
        if (too_small) too_small(needed);
        if (r != ZYM2_HSM_RESPONSE_TOO_SMALL) r = kBufferTooSmall;
    }
    *len = needed;
    return r;
}

StatusCode sized_read(Request &req, uint8_t *buf, uint32_t *len,
                      void (*too_small)(uint32_t needed)) {
    uint8_t reply[kSizedReply] = {};
    StatusCode r = req.out(reply, sizeof reply).out_opt(buf, *len).no_reply_word().send();
    // Output 0 is the reply and output 1 the buffer. Without a buffer there is no delivery to
    // measure, so the caller's length stands in for it and a pure size query is not refused as
    // incomplete.
    return report_size(r, reply, buf && *len ? req.delivered(1) : *len, len, too_small);
}

}  // namespace

extern "C" StatusCode Zym2BackupBeginWithPrecursor(uint32_t handle, uint8_t partition,
                                                   uint32_t flags, BackupPrecursor *precursor) {
    uint8_t body[kBackupBeginBody], reply[kBackupBeginReply] = {};
    Body b(body);
    b.flags(flags).handle(handle).u32(24, partition_of(handle, partition));
    if (precursor) b.bytes(kBackupPrecursorAt, precursor, sizeof *precursor);
    StatusCode rc =
        Request(kOpBackupBegin, handle).in(b).out(reply, sizeof reply).no_reply_word().send();
    // The precursor is both input and output: the caller's bytes went out in the body and are
    // replaced only on success, so a failed begin leaves them unchanged.
    if (rc == ZYM2_SUCCESS && precursor) std::memcpy(precursor, reply + 16, sizeof *precursor);
    return rc;
}

extern "C" StatusCode Zym2BackupBegin(uint32_t handle, uint32_t, uint8_t partition, uint32_t,
                                      uint32_t, uint8_t flag) {
    // Any nonzero flag is sent as 1. The unnamed parameters are accepted and ignored.
    return Zym2BackupBeginWithPrecursor(handle, partition, flag ? 1 : 0, nullptr);
}

extern "C" StatusCode Zym2BackupConfig(uint32_t handle, uint8_t partition, uint8_t *buf,
                                       uint32_t *len) {
    if (!buf || !len) return ZYM2_ERR_NULL_REQUEST_ID;
    uint8_t body[24];
    Body b(body);
    b.handle(handle).u32(20, partition_of(handle, partition));
    Request req(kOpBackupConfig, handle);
    req.in(b);
    return sized_read(req, buf, len, [](uint32_t) { std::printf("Buffer is too small"); });
}

extern "C" StatusCode Zym2BackupHSMConfig(uint32_t handle, uint8_t *buf, uint32_t *len,
                                          uint8_t byte20) {
    if (!buf || !len) return ZYM2_ERR_NULL_REQUEST_ID;
    uint8_t body[24];
    Body b(body);
    b.handle(handle).u8(20, byte20);
    Request req(kOpBackupHsmConfig, handle);
    req.in(b);
    return sized_read(req, buf, len, nullptr);
}

// Reads one batch of user records, from *start_index when that is given. On success *len becomes
// the size of one record, not of the batch: 5 records of 64 bytes give *len 64 and *count 5. A
// caller that loops must restore *len to the buffer's size each time and go on from the updated
// index while the status is ZYM2_HSM_RESPONSE_TOO_SMALL.
extern "C" StatusCode Zym2BackupUsersCommon(uint32_t handle, uint8_t partition,
                                            uint32_t *start_index, uint8_t *buf, uint32_t *len,
                                            uint32_t *count, uint32_t option) {
    if (!buf || !len || !count) return ZYM2_ERR_NULL_REQUEST_ID;
    uint8_t body[28], reply[kUsersReply] = {};
    Body b(body);
    if (start_index) b.u32(0, *start_index);
    b.u32(4, 1).handle(handle).u32(20, option).u32(24, partition_of(handle, partition));
    Request req(kOpBackupUsers, handle);
    StatusCode r = req.in(b).out(reply, sizeof reply).out(buf, *len).no_reply_word().send();
    // Read before the status is checked, because *count is set from it on failures too; the reply
    // starts as zeros.
    uint32_t returned = get_be32(reply + 24);
    if (r == ZYM2_SUCCESS || r == ZYM2_HSM_RESPONSE_TOO_SMALL) {
        uint32_t record = get_be32(reply + 16), total = get_be32(reply + 20);
        // In 64 bits: a product that wraps must not pass for a small one.
        uint64_t needed = uint64_t{returned} * record;
        if (beyond_arrival("user records length", needed, *len, req.delivered(1)))
            return ZYM2_ERR_INVALID_MEMCPY;
        // *len still holds the capacity here and is overwritten with the record size only after
        // this comparison. 10 records of 64 bytes need 640, so a buffer of 512 gets
        // kBufferTooSmall.
        if (needed > *len) {
            std::printf("Provided buffer is smaller than required: %llu \n",
                        static_cast<unsigned long long>(needed));
            // Even on the HSM's 183: that tells the caller to keep the n
            // records and go on, and they are not all in its buffer.
            r = kBufferTooSmall;
        }
        *len = record;
        // More users follow; a buffer that held too few of them says so.
        if (returned < total && r == ZYM2_SUCCESS) r = ZYM2_HSM_RESPONSE_TOO_SMALL;
    }
    *count = returned;
    // Also runs after a failed request, but not after the incomplete-delivery return above, which
    // leaves both the index and the count untouched.
    if (start_index) *start_index = get_be32(reply + 4);
    return r;
}

extern "C" StatusCode Zym2BackupUsersFromIndex(uint32_t handle, uint8_t partition,
                                               uint32_t *start_index, uint8_t *buf, uint32_t *len,
                                               uint32_t *count, uint32_t option) {
    return Zym2BackupUsersCommon(handle, partition, start_index, buf, len, count, option);
}

// Without a start index none is put in the body, and the caller is not told where the next batch
// begins.
extern "C" StatusCode Zym2BackupUsers(uint32_t handle, uint8_t partition, uint8_t *buf,
                                      uint32_t *len, uint32_t *count, uint32_t option) {
    return Zym2BackupUsersCommon(handle, partition, nullptr, buf, len, count, option);
}

extern "C" StatusCode Zym2BackupHSMUsersCommon(uint32_t handle, uint32_t *start_index, uint8_t *buf,
                                               uint32_t *len, uint32_t *count, uint8_t kind,
                                               uint8_t byte20) {
    // Only kinds 1 and 2 are accepted, and the kind travels as a single byte at 21, next to
    // byte20.
    if (!buf || !len || !count || (kind != 1 && kind != 2)) return ZYM2_ERR_NULL_REQUEST_ID;
    uint8_t body[24], empty = 0;
    Body b(body);
    if (start_index) b.u32(0, *start_index);
    b.u32(4, 1).handle(handle).u8(20, byte20).u8(21, kind);
    StatusCode r = Request(kOpBackupHsmUsers, handle)
                       .in(b)
                       .out(buf, *len)
                       .out(&empty, 0)
                       .rlen(28)
                       .param2(28)
                       .no_reply_word()
                       .send();
    // Nothing of this answer is decoded: its callers read the buffer alone.
    if (r == ZYM2_SUCCESS || r == ZYM2_HSM_RESPONSE_TOO_SMALL) *len = 0;
    *count = 0;
    if (start_index) *start_index = 0;
    return r;
}

extern "C" StatusCode Zym2BackupHSMUsersFromIndex(uint32_t handle, uint32_t *start_index,
                                                  uint8_t *buf, uint32_t *len, uint32_t *count,
                                                  uint8_t kind, uint8_t byte20) {
    return Zym2BackupHSMUsersCommon(handle, start_index, buf, len, count, kind, byte20);
}

extern "C" StatusCode Zym2BackupHSMUsers(uint32_t handle, uint8_t *buf, uint32_t *len,
                                         uint32_t *count, uint8_t kind, uint8_t byte20) {
    return Zym2BackupHSMUsersCommon(handle, nullptr, buf, len, count, kind, byte20);
}

// Does not go through report_size, as its results differ: every status but success returns at once
// with *len unchanged, and a size above the buffer gives ZYM2_ERR_NULL_REQUEST_ID. A null buf with
// *len 0 asks for the size: if 500 bytes are needed, *len becomes 500 along with that status.
extern "C" StatusCode Zym2BackupKey(uint32_t handle, uint32_t partition, uint64_t key, uint8_t *buf,
                                    uint32_t *len) {
    if (!len) return ZYM2_HSM_INVALID_PARAMS;
    uint8_t body[32], reply[kSizedReply] = {};
    Body b(body);
    b.handle(handle).u32(16, partition_of(handle, partition)).u64(24, key);
    Request req(kOpBackupKey, handle);
    StatusCode rc =
        req.in(b).out(reply, sizeof reply).out_opt(buf, *len).param1(0).no_reply_word().send();
    if (rc != ZYM2_SUCCESS) return rc;
    uint32_t needed = get_be32(reply + 16);
    // Skipped without a buffer, since nothing could have been delivered. With a buffer of length 0
    // the delivery counts as 0 and is not looked up.
    if (buf && beyond_arrival("key data length", needed, *len, *len ? req.delivered(1) : 0))
        return ZYM2_ERR_INVALID_MEMCPY;
    if (needed > *len) {
        std::printf("Provided buffer of size %d is too small than required %d\n",
                    static_cast<int>(*len), static_cast<int>(needed));
        rc = ZYM2_ERR_NULL_REQUEST_ID;
    }
    *len = needed;
    return rc;
}

// Unlike the configuration calls it accepts a null buf, which makes it a size query through
// sized_read.
extern "C" StatusCode Zym2BackupObject(uint32_t handle, uint32_t partition, uint8_t object_class,
                                       uint8_t object_id, uint8_t *buf, uint32_t *len) {
    if (!len) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[24];
    Body b(body);
    b.handle(handle).u32(16, partition_of(handle, partition)).u8(20, object_class);
    b.u8(21, object_id);
    Request req(kOpBackupObject, handle);
    req.in(b);
    return sized_read(req, buf, len, [](uint32_t needed) {
        std::printf("Provided buffer is smaller than required %d\n", static_cast<int>(needed));
    });
}

extern "C" StatusCode Zym2BackupEndCommon(uint32_t handle, uint8_t partition, uint8_t end_flag,
                                          uint8_t mode, const uint8_t *digest, uint32_t digest_len,
                                          uint8_t *buf, uint32_t *len, uint8_t *signature256) {
    // A digest must be exactly 32 bytes, and a missing one must come with length 0, so the pointer
    // and the length cannot disagree.
    if (digest ? digest_len != kBackupDigestLen : digest_len != 0) return ZYM2_ERR_INVALID_INPUT;
    if (mode > 1) return ZYM2_ERR_INVALID_INPUT;
    bool with_hash = buf && len;
    // The hash is wanted only when both buf and len are given; otherwise neither its length nor
    // its bytes are requested and *len is not touched.
    uint32_t capacity = with_hash ? *len : 0;
    uint8_t body[24], hash_len[4] = {};
    Body b(body);
    // With both a signature buffer and a digest, mode 0 sends 1 and mode 1 sends 3. If either is
    // missing, 0 is sent whatever the mode.
    b.handle(handle).u32(16, signature256 && digest ? 2u * mode + 1 : 0);
    b.u32(20, partition_of(handle, partition));
    Request req(end_flag ? kOpBackupEndFlagged : kOpBackupEnd, handle);
    req.in(b).in_opt(digest, digest_len).out_opt(signature256, kBackupSignatureLen);
    // Position of the hash among the outputs, taken after the signature's out_opt and before the
    // next two are added. If n_out is 2 here, the hash length becomes output 2 and the hash itself
    // output 3. Adding an output in between would make the delivery check measure the wrong one.
    uint32_t hash_at = req.record().n_out + 1;
    if (with_hash) req.out(hash_len, sizeof hash_len).out(buf, capacity);
    StatusCode rc = req.no_reply_word().send();
    if (rc != ZYM2_SUCCESS || !with_hash) return rc;
    // The hash length comes from the HSM: one above the buffer would send a
    // caller writing the hash to a file past its end.
    return returned_length("backup hash length", rc, get_be32(hash_len), capacity,
                           req.delivered(hash_at), len);
}

// Ends the backup without asking for a hash or a signature; only the status comes back.
extern "C" StatusCode Zym2BackupEnd(uint32_t handle, uint8_t partition, uint8_t end_flag) {
    return Zym2BackupEndCommon(handle, partition, end_flag, 0, nullptr, 0, nullptr, nullptr,
                               nullptr);
}

extern "C" StatusCode Zym2BackupEnd2(uint32_t handle, uint8_t partition, uint8_t end_flag,
                                     uint8_t *buf, uint32_t *len) {
    return Zym2BackupEndCommon(handle, partition, end_flag, 0, nullptr, 0, buf, len, nullptr);
}

// signature256 may be null, but otherwise must have room for 256 bytes, as no length is passed for
// it.
extern "C" StatusCode Zym2BackupEnd3(uint32_t handle, uint8_t partition, uint8_t end_flag,
                                     uint8_t mode, const uint8_t *digest, uint32_t digest_len,
                                     uint8_t *buf, uint32_t *len, uint8_t *signature256) {
    return Zym2BackupEndCommon(handle, partition, end_flag, mode, digest, digest_len, buf, len,
                               signature256);
}

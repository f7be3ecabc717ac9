// Restore requests: begin with the precursor (176), configuration (178,
// 183), users (179, 182), keys (188), objects (204) and the end (180/181).
// User records go in requests of at most 30, the most one request can
// carry. Stateless; any thread.
#include <cstdio>
#include <cstring>

#include "request_frame.h"
#include "zym2_backup.h"

using namespace zym2;

namespace {

// Builds one request per restore step: the arguments are checked, the fixed fields laid out in a
// Body, the caller's data added as further inputs, and the whole sent under that step's opcode.
// Users, keys and the end have thin variants that fill in defaults for a Common function, so their
// wire layout is changed there. The partition passes through partition_of() and its offset differs
// by request: 16 for objects, 20 for keys and the end, 24 for the begin, 28 for configuration and
// users. Nothing is remembered between calls, so keeping the steps in order is up to the caller.
constexpr uint16_t kOpRestoreBegin = 176;
constexpr uint16_t kOpRestoreConfig = 178;
constexpr uint16_t kOpRestoreUsers = 179;
constexpr uint16_t kOpRestoreEnd = 180;
constexpr uint16_t kOpRestoreEndFlagged = 181;
constexpr uint16_t kOpRestoreHsmUsers = 182;
constexpr uint16_t kOpRestoreHsmConfig = 183;
constexpr uint16_t kOpRestoreKey = 188;
constexpr uint16_t kOpRestoreObject = 204;
constexpr uint32_t kRestoreBeginBody = 192;
constexpr uint32_t kRestoreBeginReply = 180;
// The precursor runs from here to the end of the body at most, which leaves it 192 - 28 = 164
// bytes.
constexpr uint32_t kRestorePrecursorAt = 28;
constexpr uint32_t kMaxPartitionNumber = 32;
constexpr uint32_t kPartitionNameField = 16;
// Status for a call with zero user records; it is produced locally and no request is sent.
constexpr StatusCode kNoUsers = 222;

// Restore-key option bits and the flag-word bits they travel as.
constexpr struct {
    // Options 2, 4 and 8 change position on the wire, so an option byte can't be copied into the
    // flag word as it is.
    uint8_t option;
    uint32_t word;
} kRestoreKeyFlags[] = {{1, 1}, {4, 2}, {8, 4}, {2, 8}};

// ORs together the words of the options that are set; a bit without a row in the table is dropped.
// Options 6 are 4 and 2, which become 2 and 8, so the result is 10. Options 16 give 0.
uint32_t restore_key_flag_word(uint8_t options) {
    uint32_t word = 0;
    for (const auto &f : kRestoreKeyFlags)
        if (options & f.option) word |= f.word;
    return word;
}

// One request of at most 30 user records; `restored` gets reply word 4.
StatusCode restore_user_batch(uint32_t handle, uint8_t partition, const uint8_t *records,
                              uint32_t record_size, uint32_t n, uint8_t byte20,
                              uint32_t *restored) {
    uint8_t body[32], size_word[4], reply[16] = {};
    Body b(body);
    b.u32(0, 1).handle(handle).u8(20, byte20).u32(24, n);
    // The partition is the last word of the body: 28 + 4 fills its 32 bytes, so another field
    // needs a larger array.
    b.u32(28, partition_of(handle, partition));
    put_be32(size_word, record_size);
    Request req(kOpRestoreUsers, handle);
    req.in(b);
    // Each record gets its own 4-byte length input ahead of the data, though all of them hold the
    // same size. A full batch of 30 therefore has 32 inputs: the body, 30 lengths and one block
    // with all the records.
    for (uint32_t i = 0; i < n; ++i) req.in(size_word, sizeof size_word);
    StatusCode rc =
        req.in(records, n * record_size).out(reply, sizeof reply).no_reply_word().send();
    // Written on success only, so the caller has to set it to 0 first if it adds the value to a
    // sum.
    if (rc == ZYM2_SUCCESS) *restored = get_be32(reply + 4);
    return rc;
}

}  // namespace

extern "C" StatusCode Zym2RestoreBeginWithPrecursor(uint32_t handle, uint8_t partition,
                                                    uint32_t flags,
                                                    const BackupPrecursor *precursor) {
    // Only bit 0 of the flags decides whether a precursor is sent. With the bit clear a precursor
    // that was passed in is ignored, and with it set a null one is refused. The flags word itself
    // goes out unchanged.
    bool with_precursor = flags & 1;
    if (with_precursor && !precursor) {
        std::printf("Precursor is NULL");
        return ZYM2_ERR_NULL_REQUEST_ID;
    }
    uint8_t body[kRestoreBeginBody], reply[kRestoreBeginReply] = {};
    Body b(body);
    b.flags(flags).handle(handle).u32(24, partition_of(handle, partition));
    if (with_precursor) b.bytes(kRestorePrecursorAt, precursor, sizeof *precursor);
    return Request(kOpRestoreBegin, handle).in(b).out(reply, sizeof reply).no_reply_word().send();
}

// Sends nothing and ignores its arguments; callers have to use the precursor variant, which also
// covers a begin without a precursor when bit 0 of its flags is clear.
extern "C" StatusCode Zym2RestoreBegin(uint32_t, uint32_t, uint8_t, uint32_t, uint32_t, uint8_t) {
    return ZYM2_ERR_NOT_SUPPORTED;
}

extern "C" StatusCode Zym2RestoreConfig(uint32_t handle, uint8_t partition, const uint8_t *data,
                                        uint32_t len) {
    if (!data || len == 0 || len > ZYM2_RESTORE_MAX_DATA) return ZYM2_ERR_NULL_REQUEST_ID;
    uint8_t body[32], reply[16] = {};
    Body b(body);
    // The length is announced in the body at 24, and the data itself follows as a second input, so
    // both must come from the same len.
    b.handle(handle).u32(24, len).u32(28, partition_of(handle, partition));
    return Request(kOpRestoreConfig, handle)
        .in(b)
        .in(data, len)
        .out(reply, sizeof reply)
        .no_reply_word()
        .send();
}

// Restores configuration at HSM level, or for one partition when partition_number is 1 to 32. With
// number 0 the three sizes may be zero and the name isn't sent, but a name that is given still has
// to pass the length check.
extern "C" StatusCode Zym2RestoreHSMConfig(uint32_t handle, const uint8_t *data, uint32_t len,
                                           uint32_t partition_number, uint32_t size1,
                                           uint32_t size2, uint32_t size3, const char *name) {
    if (!data || len == 0 || partition_number > kMaxPartitionNumber)
        return ZYM2_ERR_NULL_REQUEST_ID;
    // A numbered partition needs all three sizes; one zero among them is enough to refuse the
    // call.
    if (partition_number && (size1 == 0 || size2 == 0 || size3 == 0)) {
        std::printf("Invalid key store size for partition : %d \n",
                    static_cast<int>(partition_number));
        return ZYM2_ERR_NULL_REQUEST_ID;
    }
    // strnlen stops after 16 bytes, so a name without a terminator isn't read beyond the field
    // width. 15 characters pass and leave room for the terminator; 16 are refused.
    if (name && strnlen(name, kPartitionNameField) >= kPartitionNameField)
        return ZYM2_ERR_INVALID_STRING;
    uint8_t body[72], reply[16] = {};
    Body b(body);
    b.handle(handle).u32(20, len).u32(24, partition_number);
    b.u32(28, size1).u32(32, size2).u32(36, size3);
    if (partition_number) b.text(40, name, kPartitionNameField, kPartitionNameField);
    return Request(kOpRestoreHsmConfig, handle)
        .in(b)
        .in(data, len)
        .out(reply, sizeof reply)
        .no_reply_word()
        .send();
}

// Splits the records over as many requests as needed and adds up what each reply reports. 70
// records go out as 30, 30 and 10, starting at records 0, 30 and 60. The first failure ends the
// loop, and batches sent before it are not undone.
extern "C" StatusCode Zym2RestoreUsersCommon(uint32_t handle, uint8_t partition,
                                             const uint8_t *records, uint32_t record_size,
                                             uint32_t *restored, uint32_t count, uint8_t byte20) {
    if (!records || record_size == 0 || record_size > ZYM2_RESTORE_MAX_DATA ||
        count > ZYM2_RESTORE_MAX_USERS)
        return ZYM2_ERR_NULL_REQUEST_ID;
    // Returns before the loop, so *restored keeps whatever value the caller had in it.
    if (count == 0) return kNoUsers;
    // A request holds at most 30 records; the rest must not be dropped.
    StatusCode rc = ZYM2_SUCCESS;
    uint32_t total = 0;
    for (uint32_t sent = 0; sent < count && rc == ZYM2_SUCCESS;) {
        uint32_t n = count - sent < ZYM2_RESTORE_USERS_PER_REQUEST
                         ? count - sent
                         : static_cast<uint32_t>(ZYM2_RESTORE_USERS_PER_REQUEST);
        // Reset for every batch: a failed batch doesn't write it and so adds 0 to the total.
        uint32_t done = 0;
        // The cast widens sent before the multiplication, so on a 64-bit platform the byte offset
        // can't wrap at 32 bits when there are many large records.
        rc =
            restore_user_batch(handle, partition, records + static_cast<size_t>(sent) * record_size,
                               record_size, n, byte20, &done);
        total += done;
        sent += n;
    }
    // Also written after a failure. It then holds the count from the batches that succeeded, which
    // tells the caller how far the restore came.
    if (restored) *restored = total;
    return rc;
}

extern "C" StatusCode Zym2RestoreUsersFromIndex(uint32_t handle, uint8_t partition,
                                                const uint8_t *records, uint32_t record_size,
                                                uint32_t *restored, uint32_t count,
                                                uint8_t byte20) {
    return Zym2RestoreUsersCommon(handle, partition, records, record_size, restored, count, byte20);
}

// Drops the count: after a failure the caller can't tell how many records were restored.
extern "C" StatusCode Zym2RestoreUsers(uint32_t handle, uint8_t partition, const uint8_t *records,
                                       uint32_t record_size, uint32_t count, uint8_t byte20) {
    return Zym2RestoreUsersCommon(handle, partition, records, record_size, nullptr, count, byte20);
}

// Sends a single request and never splits, so a count above the per-request limit is refused
// instead of being spread over several. A count of 0 isn't caught here as it is for partition
// users; the request goes out with no length words.
extern "C" StatusCode Zym2RestoreHSMUsersCommon(uint32_t handle, const uint8_t *data, uint32_t len,
                                                uint32_t *restored, uint32_t count, uint8_t byte28,
                                                uint32_t value24) {
    if (!data || len == 0 || count > ZYM2_RESTORE_USERS_PER_REQUEST)
        return ZYM2_ERR_NULL_REQUEST_ID;
    uint8_t body[32], len_word[4], reply[16] = {};
    Body b(body);
    b.handle(handle).u32(20, count).u32(24, value24).u8(28, byte28);
    put_be32(len_word, len);
    Request req(kOpRestoreHsmUsers, handle);
    req.in(b);
    for (uint32_t i = 0; i < count; ++i) req.in(len_word, sizeof len_word);
    StatusCode rc = req.in(data, len).out(reply, sizeof reply).no_reply_word().send();
    if (rc == ZYM2_SUCCESS && restored) *restored = get_be32(reply + 4);
    return rc;
}

extern "C" StatusCode Zym2RestoreHSMUsersFromIndex(uint32_t handle, const uint8_t *data,
                                                   uint32_t len, uint32_t *restored, uint32_t count,
                                                   uint8_t byte28, uint32_t value24) {
    return Zym2RestoreHSMUsersCommon(handle, data, len, restored, count, byte28, value24);
}

extern "C" StatusCode Zym2RestoreHSMUsers(uint32_t handle, const uint8_t *data, uint32_t len,
                                          uint32_t count, uint8_t byte28, uint32_t value24) {
    return Zym2RestoreHSMUsersCommon(handle, data, len, nullptr, count, byte28, value24);
}

// The options are translated to wire flags first, since the two use different bit positions. A len
// of 0 is accepted, but data must still be non-null.
extern "C" StatusCode Zym2RestoreKeyCommon(uint32_t handle, uint32_t partition, uint8_t options,
                                           const uint8_t *data, uint32_t len, uint64_t *key_out) {
    if (!data || !key_out || len > ZYM2_RESTORE_MAX_DATA) return ZYM2_HSM_INVALID_PARAMS;
    uint8_t body[28], reply[32] = {};
    Body b(body);
    b.flags(restore_key_flag_word(options)).handle(handle);
    b.u32(20, partition_of(handle, partition)).u32(24, len);
    StatusCode rc = Request(kOpRestoreKey, handle)
                        .in(b)
                        .in(data, len)
                        .out(reply, sizeof reply)
                        .no_reply_word()
                        .send();
    // The 64-bit key value fills the last 8 bytes of the 32-byte reply. On failure *key_out is
    // left untouched.
    if (rc == ZYM2_SUCCESS) *key_out = get_be64(reply + 24);
    return rc;
}

extern "C" StatusCode Zym2RestoreKey(uint32_t handle, uint32_t partition, uint8_t flag,
                                     const uint8_t *data, uint32_t len, uint64_t *key_out) {
    // Masks the flag to option 1, so the other options can be reached only through Zym2RestoreKey2
    // or the Common: a flag of 3 acts as 1.
    return Zym2RestoreKeyCommon(handle, partition, flag & 1, data, len, key_out);
}

extern "C" StatusCode Zym2RestoreKey2(RestoreKeyArgs *a) {
    if (!a) return ZYM2_ERR_NULL_REQUEST_ID;
    return Zym2RestoreKeyCommon(a->handle, a->partition, a->flags, a->data, a->len, a->key_out);
}

extern "C" StatusCode Zym2RestoreObject(uint32_t handle, uint32_t partition, uint8_t object_class,
                                        uint8_t object_id, const uint8_t *data, uint32_t len) {
    if (len > ZYM2_RESTORE_MAX_DATA) return ZYM2_ERR_NULL_REQUEST_ID;
    uint8_t body[32], reply[16] = {};
    Body b(body);
    // This body has the partition at 16, ahead of the class and id bytes at 20 and 21; the length
    // comes last, at 28.
    b.handle(handle).u32(16, partition_of(handle, partition)).u8(20, object_class);
    b.u8(21, object_id).u32(28, len);
    return Request(kOpRestoreObject, handle)
        .in(b)
        .in_opt(data, len)
        .out(reply, sizeof reply)
        .no_reply_word()
        .send();
}

// Ends the restore, with optional closing data. Any nonzero end_flag selects opcode 181, and zero
// selects 180; the flag appears nowhere else in the request. No reply buffer is attached, so the
// status is all the caller gets.
extern "C" StatusCode Zym2RestoreEndCommon(uint32_t handle, uint8_t partition, uint8_t end_flag,
                                           const uint8_t *data, uint32_t len) {
    if (len > ZYM2_RESTORE_MAX_DATA) return ZYM2_ERR_NULL_REQUEST_ID;
    uint8_t body[24], len_word[4];
    Body b(body);
    b.handle(handle).u32(20, partition_of(handle, partition));
    put_be32(len_word, len);
    Request req(end_flag ? kOpRestoreEndFlagged : kOpRestoreEnd, handle);
    req.in(b);
    // The body has no length field here, so the length travels as an input of its own in front of
    // the data. Both are left out together when data is null or len is 0.
    if (data && len) req.in(len_word, sizeof len_word).in(data, len);
    return req.no_reply_word().send();
}

extern "C" StatusCode Zym2RestoreEnd(uint32_t handle, uint8_t partition, uint8_t end_flag) {
    return Zym2RestoreEndCommon(handle, partition, end_flag, nullptr, 0);
}

extern "C" StatusCode Zym2RestoreEnd2(uint32_t handle, uint8_t partition, uint8_t end_flag,
                                      const uint8_t *data, uint32_t len) {
    return Zym2RestoreEndCommon(handle, partition, end_flag, data, len);
}

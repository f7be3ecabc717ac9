// Partitions: create (158) after the HSM-information read its FIPS rules
// need, delete (159) and resize (160) through prepare_partition_cmds, the
// information of all partitions (165), their count (184), and the
// class-0xFEFF information and its translation. A refused answer leaves
// every output untouched. Stateless.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "admin_internal.h"
#include "zym2_partitions.h"

using namespace zym2;

namespace {

// Builds fixed-layout request bodies, sends them through Request and unpacks the replies. The
// create entry points all end in create_partition, which checks the name, reads the HSM's state,
// checks the modes against it and only then sends. Delete and resize validate the name first and
// share one send helper. The all-partitions and count queries receive into a local reply and
// decode it after the send succeeds, while the last two functions give the caller's own buffers to
// the request. Offsets in bodies and replies are byte positions, so a changed offset changes what
// goes over the wire.
constexpr uint16_t kOpCreate = 158;
constexpr uint16_t kOpDelete = 159;
constexpr uint16_t kOpResize = 160;
constexpr uint16_t kOpAllPartitions = 165;
constexpr uint16_t kOpCount = 184;
constexpr uint16_t kClassPartitionInfo = 0xFEFF;
// Opcode 0 serves both this request and the translation, so the number alone does not identify
// either; the class passed beside it matters.
constexpr uint16_t kOpPartitionInfoByClass = 0;
constexpr uint16_t kOpTranslate = 0;
constexpr uint32_t kPartitionInfoTimeout = 10;
constexpr uint32_t kPartitionInfoBuffer = 1024;
constexpr uint32_t kCreateReply = 32;
constexpr uint32_t kResizeReply = 28;
// The 36 leading bytes plus 33 entries of 248 bytes: 36 + 8184 = 8220.
constexpr uint32_t kAllReply = 8220;
constexpr uint32_t kAllEntriesAt = 36;
constexpr uint32_t kCountReply = 432;
constexpr uint32_t kCountAt = 396;
constexpr uint32_t kCountBytesAt = 397;
// Three tables of 33 big-endian words, 132 bytes each, starting at 0, 132 and 264. The third ends
// at 396, exactly where the count byte sits, and the per-partition bytes follow from 397.
constexpr uint32_t kCountArraysAt[3] = {0, 132, 264};
// Lies outside the modes 0 to 3, so that an explicit mode 0 stays distinct from no mode at all.
constexpr int8_t kFipsNotGiven = -1;

// The HSM's FIPS state is big-endian: its low-order byte says whether the
// HSM runs in approved mode.
constexpr size_t kApprovedByte = offsetof(HsmInfo, fips_state) + 3;

// Gives all name failures one message and one status, whatever check_name itself returned.
StatusCode bad_partition_name(uint8_t len) {
    std::printf("\n Invalid partition len [%d] and Max len [%d]", len, kPartitionChars);
    return ZYM2_ERR_INVALID_INPUT;
}

// One input, one output; the failure line of the partition commands.
StatusCode prepare_partition_cmds(uint16_t opcode, uint32_t handle, const Body &body,
                                  uint8_t *reply, uint32_t reply_len) {
    // The reply is only received here. Callers print their own second line on failure, so this one
    // stays generic.
    StatusCode rc = Request(opcode, handle).in(body).out(reply, reply_len).send();
    if (rc != ZYM2_SUCCESS) print_ioctl_error(rc);
    return rc;
}

// The FIPS mode and pmcc rules against the HSM's approved mode.
StatusCode check_create_modes(const CreatePartitionArgs &a, int8_t fips, bool approved) {
    // A given mode, even 0, needs an approved HSM; leaving the mode out is accepted in either
    // state.
    if (fips != kFipsNotGiven && !approved) {
        std::printf("\nPartition Fips mode is allowed to set only if HSM is in Approved mode.");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // pmcc 0 skips these rules. pmcc 1 passes only with an explicit mode 0 on an approved HSM;
    // with mode 2, for example, it is refused.
    if (a.pmcc != 0) {
        if (a.pmcc != 1) {
            std::printf("pmcc value is invalid");
            return ZYM2_ERR_INVALID_INPUT;
        }
        if (fips == kFipsNotGiven) {
            std::printf("pmcc flag is not allowed to set if partition FIPS Mode is not set");
            return ZYM2_ERR_INVALID_INPUT;
        }
        if (fips != 0 || !approved) {
            std::printf(
                "\nPmcc flag is allowed only if HSM is in Approved mode and partition is "
                "in Non-Approved mode.");
            return ZYM2_ERR_INVALID_INPUT;
        }
    }
    // The value is later packed into a single bit, so only 0 and 1 can be represented.
    if (a.sm_app_cap > 1) {
        std::printf("\n Invalid smAppCap [%d] \n", a.sm_app_cap);
        return ZYM2_ERR_INVALID_INPUT;
    }
    return ZYM2_SUCCESS;
}

// Runs the local checks that need no HSM first, so a bad name or mode costs no command. Returns
// the first failure, and the create request goes out only when every check has passed.
StatusCode create_partition(const CreatePartitionArgs &a) {
    if (check_name(a.name, a.name_len, kPartitionChars, 0) != ZYM2_SUCCESS)
        return bad_partition_name(a.name_len);
    // Folds the flag and the mode into one value, which the later checks and the packing test
    // against kFipsNotGiven.
    int8_t fips = a.fips_mode_given ? a.fips_mode : kFipsNotGiven;
    // The mode gets two bits in the packed byte, so 3 is the largest that fits below the marker
    // bit.
    if (fips > 3) {
        std::printf("\n Invalid partFipsMode [%d] \n", fips);
        return ZYM2_ERR_INVALID_INPUT;
    }
    HsmInfo info{};
    // Must precede check_create_modes, which needs the approved state. If the read fails, nothing
    // is created and its status is returned.
    StatusCode rc = read_hsm_info(a.handle, &info, 1);
    if (rc != ZYM2_SUCCESS) {
        std::printf("\n Failed to get HSMInfo");
        return rc;
    }
    // Looks at the low-order byte alone: a stored 00 00 00 02 counts as approved, 00 00 01 00 does
    // not.
    bool approved = reinterpret_cast<const uint8_t *>(&info)[kApprovedByte] != 0;
    if ((rc = check_create_modes(a, fips, approved)) != ZYM2_SUCCESS) return rc;
    // The second string is optional: a null pointer or a zero length means it is absent, not an
    // error.
    bool with_second = a.second && a.second_len != 0;
    if (with_second && a.second_len > kPartitionChars) return ZYM2_ERR_INVALID_STRING;

    uint8_t body[72], reply[kCreateReply] = {};
    Body b(body);
    // The name at 20 and the second string at 52 each have 16 bytes before the next field. The
    // word at 48 keeps bits 0, 1 and 4 of the caller's flags and takes bit 2 from sm_app_cap:
    // flags 0xFF with sm_app_cap 1 give 0x13 | 0x04 = 0x17. A caller cannot set bit 2 through
    // flags.
    b.handle(a.handle)
        .text(20, a.name, a.name_len, kPartitionField)
        .u32(36, a.key_store_size)
        .u32(40, a.ssl_context_store_size)
        .u32(44, a.accelerator_count)
        .u32(48, (a.flags & 0x13u) | ((a.sm_app_cap & 1u) << 2))
        .u8(68, a.extra);
    if (with_second) b.text(52, a.second, a.second_len, kPartitionField);
    // pmcc occupies bit 4, below the FIPS bits, so the two can be combined without overlap.
    uint8_t modes = a.pmcc ? 0x10 : 0;
    // The 4 becomes bit 7, marking the mode as given, and the mode lands in bits 5 and 6. Mode 2
    // gives (2 | 4) << 5 = 0xC0; mode 0 with pmcc gives 0x80 | 0x10 = 0x90. Without a mode these
    // bits stay clear.
    if (fips != kFipsNotGiven) modes |= static_cast<uint8_t>((fips | 4) << 5);
    b.u8(69, modes);
    rc = Request(kOpCreate, a.handle).in(b).out(reply, sizeof reply).send();
    if (rc != ZYM2_SUCCESS) {
        print_ioctl_error(rc);
        std::printf("\n Create partition failed with error code [%d]!!", static_cast<int>(rc));
    }
    return rc;
}

// Serves the entry points with positional parameters. They have no way to pass pmcc, sm_app_cap or
// a FIPS mode, so those fields keep what the braces give them.
CreatePartitionArgs create_args(uint32_t handle, const char *name, uint8_t name_len,
                                uint32_t key_store, uint32_t ssl_store, uint32_t accelerators,
                                uint8_t flags) {
    CreatePartitionArgs a{};
    a.handle = handle;
    a.name = name;
    a.name_len = name_len;
    a.key_store_size = key_store;
    a.ssl_context_store_size = ssl_store;
    a.accelerator_count = accelerators;
    a.flags = flags;
    return a;
}

}  // namespace

extern "C" StatusCode Zym2CreatePartition(uint32_t handle, const char *name, uint8_t name_len,
                                          uint32_t key_store, uint32_t ssl_store,
                                          uint32_t accelerators, uint8_t flags) {
    return create_partition(
        create_args(handle, name, name_len, key_store, ssl_store, accelerators, flags));
}

// Adds the optional second string to the basic form; null or length 0 makes it behave like
// Zym2CreatePartition.
extern "C" StatusCode Zym2CreatePartition2(uint32_t handle, const char *name, uint8_t name_len,
                                           uint32_t key_store, uint32_t ssl_store,
                                           uint32_t accelerators, uint8_t flags, const char *second,
                                           uint32_t second_len) {
    CreatePartitionArgs a =
        create_args(handle, name, name_len, key_store, ssl_store, accelerators, flags);
    a.second = second;
    a.second_len = second_len;
    return create_partition(a);
}

// The positional form with the most parameters: extra goes unchanged into body byte 68.
extern "C" StatusCode Zym2CreatePartitionNew(uint32_t handle, const char *name, uint8_t name_len,
                                             uint32_t key_store, uint32_t ssl_store,
                                             uint32_t accelerators, uint8_t flags,
                                             const char *second, uint32_t second_len,
                                             uint8_t extra) {
    CreatePartitionArgs a =
        create_args(handle, name, name_len, key_store, ssl_store, accelerators, flags);
    a.second = second;
    a.second_len = second_len;
    a.extra = extra;
    return create_partition(a);
}

// Same parameters and behaviour as Zym2CreatePartitionNew, kept as a separate exported symbol.
extern "C" StatusCode Zym2CreatePartition3(uint32_t handle, const char *name, uint8_t name_len,
                                           uint32_t key_store, uint32_t ssl_store,
                                           uint32_t accelerators, uint8_t flags, const char *second,
                                           uint32_t second_len, uint8_t extra) {
    return Zym2CreatePartitionNew(handle, name, name_len, key_store, ssl_store, accelerators, flags,
                                  second, second_len, extra);
}

// The entry point through which a caller can set every field of the structure. The structure is
// only read. A null pointer has its own status, different from the one for bad values.
extern "C" StatusCode ZymCreatePartition(CreatePartitionArgs *args) {
    if (!args) {
        std::printf("Invalid arguments");
        return ZYM2_ERR_NULL_REQUEST_ID;
    }
    return create_partition(*args);
}

extern "C" StatusCode Zym2DeletePartition2(uint32_t handle, const char *name, uint8_t name_len,
                                           uint8_t flag) {
    if (check_name(name, name_len, kPartitionChars, 0) != ZYM2_SUCCESS)
        return bad_partition_name(name_len);
    uint8_t body[36], reply[kReplyLen] = {};
    Body b(body);
    // Only bit 0 of flag is sent, so 2 acts like 0 and 3 like 1. Resize puts its whole flag byte
    // at the same offset.
    b.u8(11, flag & 1).handle(handle).text(20, name, name_len, kPartitionField);
    StatusCode rc = prepare_partition_cmds(kOpDelete, handle, b, reply, sizeof reply);
    if (rc != ZYM2_SUCCESS)
        std::printf("\n Delete partition failed with error code [%d] !!", static_cast<int>(rc));
    return rc;
}

extern "C" StatusCode Zym2DeletePartition(uint32_t handle, const char *name, uint8_t name_len) {
    return Zym2DeletePartition2(handle, name, name_len, 0);
}

extern "C" StatusCode Zym2ResizePartition(uint32_t handle, const char *name, uint8_t name_len,
                                          uint32_t key_store, uint8_t key_companion,
                                          uint32_t ssl_store, uint8_t ssl_companion,
                                          uint32_t accelerators, uint8_t accelerator_companion,
                                          uint8_t flag) {
    if (check_name(name, name_len, kPartitionChars, 0) != ZYM2_SUCCESS)
        return bad_partition_name(name_len);
    // At least one size or the flag must be nonzero. The companion bytes do not count, so a call
    // that sets only them is refused before anything is sent.
    if (key_store == 0 && ssl_store == 0 && accelerators == 0 && flag == 0) {
        std::printf("\n Invalid key/ctx size/acclr dev");
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint8_t body[60], reply[kResizeReply] = {};
    Body b(body);
    // Each companion byte sits four bytes before its word: 36 and 40, 44 and 48, 52 and 56. The
    // last word ends at 60, the size of the body.
    b.u8(11, flag)
        .handle(handle)
        .text(20, name, name_len, kPartitionField)
        .u8(36, key_companion)
        .u32(40, key_store)
        .u8(44, ssl_companion)
        .u32(48, ssl_store)
        .u8(52, accelerator_companion)
        .u32(56, accelerators);
    StatusCode rc = prepare_partition_cmds(kOpResize, handle, b, reply, sizeof reply);
    if (rc != ZYM2_SUCCESS)
        std::printf("\n Resize partition failed with error code [%d] !!", static_cast<int>(rc));
    return rc;
}

// info must have room for ZYM2_MAX_PARTITIONS entries, because the full table is copied however
// many partitions exist. Each of the eight out pointers may be null, and its value is then
// skipped.
extern "C" StatusCode Zym2GetAllPartitionInfo(uint32_t handle, PartitionInfo *info, uint32_t *out1,
                                              uint32_t *out2, uint32_t *out3, uint32_t *out4,
                                              uint32_t *out5, uint32_t *out6, uint32_t *out7,
                                              uint32_t *out8) {
    if (!info) {
        std::printf("\nError: Info pointer is NULL");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // Ties the structure's size to the reply layout: a field added to PartitionInfo stops the
    // build here instead of shifting the entries or reading past the reply.
    static_assert(kAllEntriesAt + ZYM2_MAX_PARTITIONS * sizeof(PartitionInfo) == kAllReply,
                  "33 entries fill the reply");
    uint8_t body[20];
    Body b(body);
    b.handle(handle);
    uint8_t reply[kAllReply] = {};
    // Every byte of the reply is read: a 0 answer must have brought them all.
    StatusCode rc = Request(kOpAllPartitions, handle)
                        .in(b)
                        .out(reply, kAllReply)
                        .reply_fields(kAllReply)
                        .send();
    if (rc != ZYM2_SUCCESS) {
        print_ioctl_error(rc);
        return rc;
    }
    // The big-endian words at 16, 20, 24 and 28 go to out3 through out6, converted to host order.
    uint32_t *words[4] = {out3, out4, out5, out6};
    for (uint32_t i = 0; i < 4; ++i)
        if (words[i]) *words[i] = get_be32(reply + 16 + 4 * i);
    // The order is deliberate to the layout: bytes 32 and 33 go to out7 and out8, bytes 34 and 35
    // to out1 and out2.
    uint32_t *bytes[4] = {out7, out8, out1, out2};
    for (uint32_t i = 0; i < 4; ++i)
        if (bytes[i]) *bytes[i] = reply[32 + i];
    // A raw copy: multi-byte fields inside the entries keep the byte order of the reply, unlike
    // the words above.
    std::memcpy(info, reply + kAllEntriesAt, ZYM2_MAX_PARTITIONS * sizeof(PartitionInfo));
    return rc;
}

// All five pointers are required. bytes and the three arrays need room for ZYM2_MAX_PARTITIONS
// elements, since the count is known only after the call.
extern "C" StatusCode Zym2GetPartitionCount(uint32_t handle, uint8_t *count, uint8_t *bytes,
                                            uint32_t *array1, uint32_t *array2, uint32_t *array3) {
    if (!count || !bytes || !array1 || !array2 || !array3) return ZYM2_ERR_INVALID_INPUT;
    uint8_t reply[kCountReply] = {};
    StatusCode rc =
        Request(kOpCount, handle).out(reply, sizeof reply).no_reply_word().whole_outputs().send();
    if (rc != ZYM2_SUCCESS) return rc;
    uint8_t n = reply[kCountAt];
    *count = n;
    // The count has already been stored, so the caller sees the rejected number, but the arrays
    // stay untouched. The upper bound also keeps the reads in their tables: for n = 33 the last
    // word read starts at 264 + 128 = 392 and ends just before the count byte.
    if (n == 0 || n > ZYM2_MAX_PARTITIONS) {
        std::printf("Obtained invalid partition count %d\n", n);
        return 0xFFFFFFFFu;
    }
    uint32_t *arrays[3] = {array1, array2, array3};
    for (uint32_t i = 0; i < n; ++i) {
        bytes[i] = reply[kCountBytesAt + i];
        // Element i of each table is one partition, so the same index in bytes and in the three
        // arrays belongs together.
        for (uint32_t k = 0; k < 3; ++k) arrays[k][i] = get_be32(reply + kCountArraysAt[k] + 4 * i);
    }
    return ZYM2_SUCCESS;
}

// The first parameter is ignored; the handle used is the last one. buf must hold 1024 bytes, the
// length given to the request.
extern "C" StatusCode Zym2PartitionInfo(uint32_t, uint8_t *buf, uint32_t *value, uint32_t handle) {
    if (!buf || !value) {
        std::printf("\nError: Input Pointer is NULL");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // The request delivers one byte while value is 32 bits wide. Receiving into a local and
    // widening it sets the whole word, and only on success.
    uint8_t first = 0;
    Request req(kOpPartitionInfoByClass, handle, kClassPartitionInfo, kPartitionInfoTimeout);
    req.record().sess_handle = handle;  // this class carries the handle as given
    StatusCode rc =
        req.out(&first, 1).out(buf, kPartitionInfoBuffer).param2(0).no_reply_word().send();
    if (rc == ZYM2_SUCCESS) *value = first;
    return rc;
}

// Ignores its first parameter and uses handle 0. Both pointers are attached with length 0, so no
// size is stated here, and the status is returned without a message.
extern "C" StatusCode Zym2TranslatePartitionInfo(uint32_t, uint8_t *out, uint8_t *in) {
    return Request(kOpTranslate, 0, REQ_CLASS_MGMT, 0)
        .in(in, 0)
        .out(out, 0)
        .call_type(CALL_REQUEST_1)
        .no_reply_word()
        .send();
}

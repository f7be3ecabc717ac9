// HSM information (148) and partition information (162), the forms the
// daemon's server handshake also builds, with the other reads of the HSM's
// own figures: diagnostics (229), firmware version (152), label (189) and
// the RSA pre-generation cache (245). In the daemon build the record
// argument of the information forms is the SendTarget and nothing of an
// answer is read. Stateless.
#include <cstdio>
#include <cstring>

#include "admin_internal.h"
#include "zym2_info.h"

using namespace zym2;

namespace {

// Builds requests that read an HSM's own figures and unpacks the answers into the caller's record
// or buffer. The exported information forms meet in Zym2GetHSMInfoCommon, which decides from the
// active backend whether the record pointer is a place for the result or a target to forward to,
// and hsm_info then sends and decodes. The remaining calls each send one request, and those that
// take the reply into a local buffer copy from it after success, so a failed call leaves the
// caller's output alone there.
constexpr uint16_t kOpHsmInfo = 148;
constexpr uint16_t kOpPartitionInfo = 162;
constexpr uint16_t kOpDiagInfo = 229;
constexpr uint16_t kOpFwVersion = 152;
constexpr uint16_t kOpLabel = 189;
constexpr uint16_t kOpRsaPregen = 245;
constexpr uint32_t kHsmInfoReply = 732;
constexpr uint32_t kHsmInfoShortReply = 420;  // what older HSMs answer
constexpr uint32_t kHsmInfoAt = 20;
constexpr uint32_t kPartitionReply = 264;
constexpr uint32_t kPartitionAt = 16;
constexpr uint32_t kDiagReply = 20;
constexpr uint32_t kDiagData = kBodyHeader + ZYM2_DIAG_INFO_SIZE;  // 6160
constexpr uint8_t kWithoutTempRead = 0x40;
constexpr uint32_t kLabelReply = 50;
constexpr uint32_t kRsaPregenReply = 32;
constexpr uint32_t kRsaPregenAt = 20;

// One attempt at the information request, split out so that hsm_info can repeat it with another
// reply length. Just the two low bits of flags travel, so 5 goes out as 1. Parameter 2 names the
// full 732 bytes even when out_len is the shorter 420.
StatusCode send_hsm_info(uint32_t handle, uint8_t *out, uint32_t out_len, uint32_t flags,
                         void *target) {
    return Request(kOpHsmInfo, handle)
        .out(out, out_len)
        .param1(static_cast<uint16_t>(flags & 3))
        .param2(kHsmInfoReply)
        .target(target)
        .send();
}

StatusCode hsm_info(uint32_t handle, HsmInfo *info, uint32_t flags, void *target) {
    // Zeroed because a 420-byte answer leaves the end of the record unfilled, and the copy below
    // takes the whole record regardless.
    uint8_t out[kHsmInfoReply] = {};
    StatusCode rc = send_hsm_info(handle, out, kHsmInfoReply, flags, target);
    // Only this code leads to the second, shorter attempt; other failures go straight back to the
    // caller.
    if (rc == ZYM2_HSM_RESPONSE_TOO_SMALL)
        rc = send_hsm_info(handle, out, kHsmInfoShortReply, flags, target);
    // With a target, info is not an HsmInfo at all, so the decoding below must not touch it.
    if (rc != ZYM2_SUCCESS || target) return rc;
    // The record starts at byte 20 of the reply, so HsmInfo may take at most 732 - 20 = 712 bytes.
    std::memcpy(info, out + kHsmInfoAt, sizeof *info);
    // An empty bootloader version becomes the text "0"; the 2 bytes copied include the terminator.
    if (info->bootloader_version[0] == 0) std::memcpy(info->bootloader_version, "0", 2);
    char version[4] = {};  // the hardware version opens the serial number
    // Three characters go into a zeroed array of four, so sscanf meets a terminator whatever the
    // serial holds. A serial opening with "5.3" gives the characters '5' and '3', not the numbers;
    // where the pattern does not match, the unmatched field keeps what the reply brought.
    std::memcpy(version, info->serial, 3);
    std::sscanf(version, "%c.%c", &info->hardware_major, &info->hardware_minor);
    return ZYM2_SUCCESS;
}

}  // namespace

namespace zym2 {

// Passing no target makes hsm_info decode the answer in both builds. Info is not tested for null
// here, so the caller must supply a real record.
StatusCode read_hsm_info(uint32_t handle, HsmInfo *info, uint32_t flags) {
    return hsm_info(handle, info, flags, nullptr);
}

}  // namespace zym2

extern "C" StatusCode Zym2GetHSMInfoCommon(uint32_t handle, HsmInfo *info, uint32_t flags) {
    if (!info) return ZYM2_ERR_INVALID_INPUT;
    return hsm_info(handle, info, flags, sdk_backend.builders->output_is_target ? info : nullptr);
}

// Takes a device number instead of a handle and moves it to the top two bits: device 2 becomes
// 0x80000000. Numbers above 3 do not fit there.
extern "C" StatusCode Zym2GetHSMInfo(uint32_t dev, HsmInfo *info) {
    return Zym2GetHSMInfoCommon(dev << 30, info, 0);
}

extern "C" StatusCode Zym2GetHSMInfo2(uint32_t handle, HsmInfo *info) {
    return Zym2GetHSMInfoCommon(handle, info, 0);
}

extern "C" StatusCode Zym2GetHSMInfoNew(uint32_t handle, HsmInfo *info) {
    return Zym2GetHSMInfoCommon(handle, info, 0);
}

extern "C" StatusCode Zym2GetHSMInfoWithoutTempRead(uint32_t handle, HsmInfo *info) {
    return Zym2GetHSMInfoCommon(handle, info, 1);
}

extern "C" StatusCode Zym2GetHSMInfoWithFlags(uint32_t handle, HsmInfo *info, uint32_t flags) {
    return Zym2GetHSMInfoCommon(handle, info, flags);
}

// Out must have room for ZYM2_DIAG_INFO_SIZE bytes, as no length is passed. The answer arrives in
// two parts, a 20-byte reply and a data block whose leading kBodyHeader bytes are skipped in the
// copy.
extern "C" StatusCode Zym2GetHSMDiagInfoCommon(uint32_t handle, uint8_t *out,
                                               uint8_t without_temp_read) {
    if (!out) {
        std::printf("\nError: stats pointer is NULL");
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint8_t body[20], reply[kDiagReply] = {}, data[kDiagData] = {};
    Body b(body);
    // Whatever nonzero value the caller gives, the HSM sees the single bit 0x40 in byte 17.
    b.handle(handle).u8(17, without_temp_read ? kWithoutTempRead : 0);
    StatusCode rc =
        Request(kOpDiagInfo, handle).in(b).out(reply, sizeof reply).out(data, sizeof data).send();
    if (rc != ZYM2_SUCCESS) {
        std::printf("\nioctl error %d at line %d\n", static_cast<int>(rc), __LINE__);
        return rc;
    }
    std::memcpy(out, data + kBodyHeader, ZYM2_DIAG_INFO_SIZE);
    return ZYM2_SUCCESS;
}

extern "C" StatusCode Zym2GetHSMDiagInfo(uint32_t handle, uint8_t *out) {
    return Zym2GetHSMDiagInfoCommon(handle, out, 0);
}

extern "C" StatusCode Zym2GetHSMDiagInfoWithoutTempRead(uint32_t handle, uint8_t *out) {
    return Zym2GetHSMDiagInfoCommon(handle, out, 1);
}

// On entry *len is the room in buf, on success the number of bytes that arrived; after a failure
// it is unchanged. The request is a named object because delivered is asked after send.
extern "C" StatusCode Zym2FWVersion(uint32_t handle, uint8_t *buf, uint32_t *len) {
    if (!buf || !len) return ZYM2_ERR_INVALID_INPUT;
    Request req(kOpFwVersion, handle);
    StatusCode rc = req.out(buf, *len).no_reply_word().send();
    if (rc == ZYM2_SUCCESS) *len = req.delivered(0);
    return rc;
}

// Label needs room for 50 bytes in the longest case, 49 characters and the terminator.
extern "C" StatusCode Zym2GetHSMLabel(uint32_t handle, char *label) {
    if (!label) return ZYM2_ERR_INVALID_INPUT;
    char out[kLabelReply] = {};
    StatusCode rc = Request(kOpLabel, handle).out(out, sizeof out).no_reply_word().send();
    if (rc != ZYM2_SUCCESS) return rc;
    size_t n = strnlen(out, sizeof out);
    // A length of 50 means no terminator was found in the reply, so the text is refused rather
    // than cut.
    if (n > kLabelReply - 1) return ZYM2_ERR_INVALID_STRING;
    std::memcpy(label, out, n);
    label[n] = '\0';
    return ZYM2_SUCCESS;
}

// The raw form of the label read: bytes go straight into the caller's buffer, with no check for a
// terminator and none added.
extern "C" StatusCode Zym2GetHSMLabel1(uint32_t handle, uint8_t *buf, uint8_t len) {
    if (!buf || len == 0) return ZYM2_ERR_INVALID_INPUT;
    return Request(kOpLabel, handle).out(buf, len).no_reply_word().send();
}

extern "C" StatusCode Zym2RSAPregenCacheSize(uint32_t handle, uint8_t out[16]) {
    if (!out) return ZYM2_ERR_INVALID_INPUT;
    // The two figures are read from reply bytes 20-35 of a 32-byte reply:
    // the request keeps its 32 bytes, and what lies beyond them reads zero.
    uint8_t reply[kRsaPregenAt + 16] = {};
    StatusCode rc = Request(kOpRsaPregen, handle).out(reply, kRsaPregenReply).send();
    if (rc == ZYM2_SUCCESS) std::memcpy(out, reply + kRsaPregenAt, 16);
    return rc;
}

// Info is written on success and without a target. A null request_id is accepted, which is how
// Zym2GetPartitionInfo calls this.
extern "C" StatusCode Zym2GetPartitionInfo2(uint32_t handle, const char *name, uint32_t name_len,
                                            PartitionInfo *info, uint32_t *request_id) {
    if (!info) return ZYM2_ERR_INVALID_INPUT;
    // The name is counted, not terminated, so its length is settled here before text copies it
    // into the fixed field at byte 20.
    if (!name || name_len == 0 || name_len > kPartitionChars) {
        std::printf("\nInvalid partition name len [%d] and Max len [%d]",
                    static_cast<int>(name_len), kPartitionChars);
        return ZYM2_ERR_INVALID_INPUT;
    }
    void *target = sdk_backend.builders->output_is_target ? info : nullptr;
    uint8_t body[36], out[kPartitionReply] = {};
    Body b(body);
    b.handle(handle).text(20, name, name_len, kPartitionField);
    StatusCode rc = Request(kOpPartitionInfo, handle)
                        .in(b)
                        .out(out, sizeof out)
                        .target(target)
                        .request_id(request_id)
                        .send();
    // The record follows 16 bytes of header, which leaves at most 264 - 16 = 248 bytes for
    // PartitionInfo.
    if (rc == ZYM2_SUCCESS && !target) std::memcpy(info, out + kPartitionAt, sizeof *info);
    return rc;
}

extern "C" StatusCode Zym2GetPartitionInfo(uint32_t handle, const char *name, uint32_t name_len,
                                           PartitionInfo *info) {
    return Zym2GetPartitionInfo2(handle, name, name_len, info, nullptr);
}

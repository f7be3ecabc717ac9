// HSM information (148) and partition information (162): the forms the
// daemon's server handshake also builds. In the daemon build the record
// argument is the SendTarget and nothing of an answer is read. Stateless.
#include <cstdio>
#include <cstring>

#include "request_frame.h"
#include "zym2_info.h"

using namespace zym2;

namespace {

constexpr uint16_t kOpHsmInfo = 148;
constexpr uint16_t kOpPartitionInfo = 162;
constexpr uint32_t kHsmInfoReply = 732;
constexpr uint32_t kHsmInfoShortReply = 420;  // what older HSMs answer
constexpr uint32_t kHsmInfoAt = 20;
constexpr uint32_t kPartitionReply = 264;
constexpr uint32_t kPartitionAt = 16;
constexpr uint32_t kPartitionChars = 15;

StatusCode send_hsm_info(uint32_t handle, uint8_t *out, uint32_t out_len, uint32_t flags,
                         void *target) {
    return Request(kOpHsmInfo, handle)
        .out(out, out_len)
        .param1(static_cast<uint16_t>(flags & 3))
        .param2(kHsmInfoReply)
        .target(target)
        .send();
}

}  // namespace

extern "C" StatusCode Zym2GetHSMInfoCommon(uint32_t handle, HsmInfo *info, uint32_t flags) {
    if (!info) return ZYM2_ERR_INVALID_INPUT;
    void *target = sdk_backend.builders->output_is_target ? info : nullptr;
    uint8_t out[kHsmInfoReply] = {};
    StatusCode rc = send_hsm_info(handle, out, kHsmInfoReply, flags, target);
    if (rc == ZYM2_HSM_RESPONSE_TOO_SMALL)
        rc = send_hsm_info(handle, out, kHsmInfoShortReply, flags, target);
    if (rc != ZYM2_SUCCESS || target) return rc;
    std::memcpy(info, out + kHsmInfoAt, sizeof *info);
    if (info->bootloader_version[0] == 0) std::memcpy(info->bootloader_version, "0", 2);
    char version[4] = {};  // the hardware version opens the serial number
    std::memcpy(version, info->serial, 3);
    std::sscanf(version, "%c.%c", &info->hardware_major, &info->hardware_minor);
    return ZYM2_SUCCESS;
}

extern "C" StatusCode Zym2GetHSMInfo2(uint32_t handle, HsmInfo *info) {
    return Zym2GetHSMInfoCommon(handle, info, 0);
}

extern "C" StatusCode Zym2GetPartitionInfo(uint32_t handle, const char *name, uint32_t name_len,
                                           PartitionInfo *info) {
    if (!info) return ZYM2_ERR_INVALID_INPUT;
    if (!name || name_len == 0 || name_len > kPartitionChars) {
        std::printf("\nInvalid partition name len [%d] and Max len [%d]",
                    static_cast<int>(name_len), kPartitionChars);
        return ZYM2_ERR_INVALID_INPUT;
    }
    void *target = sdk_backend.builders->output_is_target ? info : nullptr;
    uint8_t body[36], out[kPartitionReply] = {};
    Body b(body);
    b.handle(handle).text(20, name, name_len, kPartitionChars + 1);
    StatusCode rc =
        Request(kOpPartitionInfo, handle).in(b).out(out, sizeof out).target(target).send();
    if (rc == ZYM2_SUCCESS && !target) std::memcpy(info, out + kPartitionAt, sizeof *info);
    return rc;
}

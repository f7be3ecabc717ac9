// HSM maintenance: zeroisation (0) and vendor zeroisation (6) with the SDK
// clean-up that follows them in the client build, shut-down (244), the
// FIPS self test (157), masking-key (83) and certificate rotation (class 9,
// sub-command 2); and the small helpers the administration builders share.
// The clean-up closes every daemon connection of the process: it must not
// run while other threads have requests in flight.
#include <cstdio>

#include "admin_internal.h"
#include "zym2_hsm_admin.h"
#include "zym2_sessions.h"

using namespace zym2;

namespace {

// Sends maintenance commands whose answer is essentially a status code. The zeroise calls add a
// second step: after success, and if the caller asked, they go through cleanup_after_zeroise,
// where the active backend decides whether the SDK is torn down. The short forms supply default
// arguments to the fuller ones, so a change to a request belongs in the fuller form. Two shared
// helpers report errors and check lengths that an HSM returns.
constexpr uint16_t kOpZeroize = 0;
constexpr uint16_t kOpVendorZeroize = 6;
constexpr uint16_t kOpShutdown = 244;
constexpr uint16_t kOpFips = 157;
constexpr uint32_t kFipsTimeout = 360;
constexpr uint16_t kOpRotateMaskingKey = 83;
constexpr uint16_t kSubRotateCert = 2;
constexpr uint16_t kRotateCertParam2 = 255;
constexpr uint32_t kRotateCertBody = 40;

// Only the low byte of the flag counts: 1 asks for the clean-up, 0x100 does not.
bool cleanup_asked(uint32_t flag) {
    return (flag & 0xFF) != 0;
}

}  // namespace

namespace zym2 {

// Callers need not know which build they are in: where the backend does not set the flag, this
// does nothing.
void cleanup_after_zeroise() {
    if (sdk_backend.builders->cleanup_after_zeroise) Zym2SDKCleanup();
}

// Prints a fixed line number from a constant, not the place of the call, so the text is the same
// wherever it is used.
void print_ioctl_error(StatusCode rc) {
    std::printf("\nioctl error %d at line %d\n", static_cast<int>(rc), kPartitionIoctlLine);
}

// A reported length must pass two bounds: the room in the buffer and the bytes that arrived. With
// a buffer of 200 and 60 delivered, a reported 100 fails, because bytes 60 to 99 were never
// filled. Equal values pass, and the caller picks the error code.
bool reported_fits(const char *what, uint64_t reported, uint64_t buffer, uint64_t delivered) {
    if (reported <= buffer && reported <= delivered) return true;
    std::printf("Invalid %s %llu returned: the buffer holds %llu and %llu arrived\n", what,
                static_cast<unsigned long long>(reported), static_cast<unsigned long long>(buffer),
                static_cast<unsigned long long>(delivered));
    return false;
}

}  // namespace zym2

extern "C" StatusCode Zym2ZeroizeHSMCommon(uint32_t handle, uint32_t cleanup) {
    uint8_t body[20], reply[kReplyLen] = {};
    Body b(body);
    b.handle(handle);
    StatusCode rc = Request(kOpZeroize, handle).in(b).out(reply, sizeof reply).send();
    // A failed zeroise leaves the process's connections as they are.
    if (rc == ZYM2_SUCCESS && cleanup_asked(cleanup)) cleanup_after_zeroise();
    return rc;
}

extern "C" StatusCode Zym2ZeroizeHSM(uint32_t handle) {
    return Zym2ZeroizeHSMCommon(handle, 1);
}

extern "C" StatusCode Zym2ZeroizeHSM2(uint32_t handle, uint32_t cleanup) {
    return Zym2ZeroizeHSMCommon(handle, cleanup);
}

// The vendor form differs from the plain one by its opcode and by the value in byte 20; the
// clean-up follows the same rule.
extern "C" StatusCode Zym2VendorZeroizeHSM2(uint32_t handle, uint8_t value, uint32_t cleanup) {
    uint8_t body[24], reply[kReplyLen] = {};
    Body b(body);
    b.handle(handle).u8(20, value);
    StatusCode rc = Request(kOpVendorZeroize, handle).in(b).out(reply, sizeof reply).send();
    if (rc == ZYM2_SUCCESS && cleanup_asked(cleanup)) cleanup_after_zeroise();
    return rc;
}

extern "C" StatusCode Zym2VendorZeroizeHSM(uint32_t handle, uint8_t value) {
    return Zym2VendorZeroizeHSM2(handle, value, 1);
}

extern "C" StatusCode Zym2ShutdownHSM(uint32_t handle) {
    uint8_t body[20], reply[kReplyLen] = {};
    Body b(body);
    b.handle(handle);
    return Request(kOpShutdown, handle).in(b).out(reply, sizeof reply).send();
}

// The handle routes the request but is not written into the body. The self test is given its own
// timeout instead of the default.
extern "C" StatusCode Zym2InvokeFipsCommon(InvokeFipsArgs *args) {
    if (!args) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[32];
    Body b(body);  // no header: the value opens the body
    b.u32(0, args->value);
    return Request(kOpFips, args->handle, REQ_CLASS_MGMT, kFipsTimeout)
        .in(b)
        .no_reply_word()
        .send();
}

extern "C" StatusCode Zym2InvokeFips(uint32_t handle) {
    // The plain call is the general one with a value of 0.
    InvokeFipsArgs args{handle, 0};
    return Zym2InvokeFipsCommon(&args);
}

extern "C" StatusCode Zym2InvokeFips2(InvokeFipsArgs *args) {
    return Zym2InvokeFipsCommon(args);
}

extern "C" StatusCode Zym2RotateMaskingKey(uint32_t handle) {
    uint8_t body[28];
    Body b(body);
    b.flags(1).handle(handle);
    return Request(kOpRotateMaskingKey, handle).in(b).no_reply_word().send();
}

extern "C" StatusCode Zym2RotateCert(uint32_t handle, uint16_t type, const uint8_t *data,
                                     uint32_t len, const uint8_t *second, uint32_t second_len,
                                     const uint8_t *third, uint32_t third_len, uint32_t value) {
    // The three blobs are mandatory, each with a nonzero length, and the type must be 32 or 4.
    if (!data || !second || !third || len == 0 || second_len == 0 || third_len == 0 ||
        (type != 32 && type != 4))
        return ZYM2_HSM_INVALID_PARAMS;
    // Summed in 64 bits so that the limit test sees the true size: two lengths of 0x80000000 would
    // cancel out to 0 in 32 bits and slip under it.
    uint64_t total = uint64_t{kRotateCertBody} + len + second_len + third_len;
    if (total > kCheckedInputLimit) {
        std::printf("Input length %d is greater than maximum data length %d\n",
                    static_cast<int>(total), kCheckedInputLimit);
        return ZYM2_ERR_INPUT_TOO_BIG;
    }
    uint8_t body[kRotateCertBody];
    Body b(body);  // no session handle in this body
    // The blobs follow the body back to back in the order data, second, third. The lengths at 28,
    // 32 and 36 must keep that order, as they mark where one blob ends and the next begins.
    b.u16(20, type).u32(24, value).u32(28, len).u32(32, second_len).u32(36, third_len);
    return Request(kSubRotateCert, handle, REQ_CLASS_CERT)
        .in(b)
        .in(data, len)
        .in(second, second_len)
        .in(third, third_len)
        .param2(kRotateCertParam2)
        .no_reply_word()
        .through_compat_ioctl()
        .send();
}

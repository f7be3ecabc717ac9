// Builders of the handshake's end-to-end requests (see handshake_requests.h).
#include "handshake_requests.h"

#include <cstdio>
#include <cstring>

#include "byte_order.h"
#include "zym2_api.h"

namespace {

// Builds three requests as finished messages without sending them. Each builder lays out its input
// on the stack, with big-endian words, and build() describes it in an ApiRequest that the
// serialiser turns into one block. The output arrays last only for the call; their sizes go into
// the request as the expected answer length.
constexpr uint32_t kTimeout = 120;
// Clears bits 31-30, the device index: 0x40000025 becomes 0x25.
constexpr uint32_t kHandleMask = 0x3FFFFFFF;

StatusCode build(uint16_t opcode, uint32_t handle, uint8_t *in, uint16_t in_len, uint8_t *out,
                 uint16_t out_len, uint8_t **msg) {
    ApiRequest req{};
    req.opcode = opcode;
    req.req_class = REQ_CLASS_MGMT;
    req.sess_handle = handle & kHandleMask;
    req.timeout_s = kTimeout;
    // With in_len 0 the request keeps n_in at 0, as for opcode 148.
    if (in_len) {
        req.n_in = 1;
        req.in_ptr[0] = in;
        req.in_size[0] = in_len;
    }
    req.n_out = 1;
    req.out_ptr[0] = out;
    req.out_size[0] = out_len;
    req.param1 = req.dlen = in_len;
    req.param2 = req.rlen = out_len;
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    StatusCode rc = zym2_daemon_send(&req, CALL_REQUEST, 0, 0, &target);
    *msg = rc == ZYM2_SUCCESS ? static_cast<uint8_t *>(target.ptr) : nullptr;
    return rc;
}

}  // namespace

StatusCode hs_build_authorize_session(uint32_t handle, uint32_t session, uint8_t **msg) {
    uint8_t in[24] = {0};
    uint8_t out[16];
    put_be32(in + 12, handle & kHandleMask);
    // Unlike the request handle, the session keeps its top two bits.
    put_be32(in + 20, session);
    return build(221, handle, in, sizeof in, out, sizeof out, msg);
}

StatusCode hs_build_get_hsm_info(uint32_t handle, uint8_t **msg) {
    uint8_t out[732];
    return build(148, handle, nullptr, 0, out, sizeof out, msg);
}

StatusCode hs_build_get_partition_info(uint32_t handle, const char *name, uint32_t name_len,
                                       uint8_t **msg) {
    *msg = nullptr;
    if (!name || name_len == 0 || name_len > 15) {
        std::printf("\nInvalid partition name len [%d] and Max len [%d]",
                    static_cast<int>(name_len), 15);
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint8_t in[36] = {0};
    uint8_t out[264];
    put_be32(in + 12, handle & kHandleMask);
    // The longest name fills bytes 20 to 34, so byte 35 stays zero and ends it.
    std::memcpy(in + 20, name, name_len);
    return build(162, handle, in, sizeof in, out, sizeof out, msg);
}

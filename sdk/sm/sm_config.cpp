// Secure Machine configuration (299 to 304), the SM application's control
// (292) and the two diagnostics (298, 302): ordinary management requests
// whose record fields travel at fixed offsets. Stateless, any thread.
#include <cstring>

#include "request_frame.h"
#include "zym2_sm.h"

using namespace zym2;

namespace {

enum : uint16_t {
    kOpAppCtrl = 292,
    kOpAppDiag = 298,
    kOpSetConfig = 299,
    kOpSetCapability = 300,
    kOpGetConfig = 301,
    kOpSmeDiag = 302,
    kOpSetAppConfig = 303,
    kOpGetAppConfig = 304,
};

// One request with one body and one answer; the status word decides.
StatusCode exchange(uint16_t opcode, uint32_t handle, Body &body, uint8_t *reply, uint32_t len,
                    uint8_t *data = nullptr, uint32_t data_len = 0) {
    // Callers fill in just their own fields; the handle is added here for every request of this
    // file. It is also given to Request, so body and request agree.
    body.handle(handle);
    Request req(opcode, handle);
    // The fixed answer is the first output and the data buffer the second. A null data pointer
    // leaves the second one out altogether.
    req.in(body).out(reply, len);
    if (data) req.out(data, data_len);
    return req.send();
}

// The data length an answer reports, never more than the caller's buffer
// holds: the caller reads that many bytes from it.
uint32_t reported_len(const uint8_t *word, uint32_t capacity) {
    // With a capacity of 4096, a reported 5000 becomes 4096 and a reported 100 stays 100.
    const uint32_t n = get_be32(word);
    return n < capacity ? n : capacity;
}

}  // namespace

// cfg works both ways: the req fields are read before the send, and the ans fields are written
// only on success, so a failed call leaves the struct as it was.
extern "C" StatusCode Zym2SetSMConfig(uint32_t handle, SmConfig *cfg) {
    if (!cfg) return ZYM2_ERR_INVALID_USER_INPUT;
    uint8_t body[36], reply[32] = {};
    Body b(body);
    b.u32(28, cfg->req28).u32(24, cfg->req24).u8(21, cfg->req21);
    const StatusCode rc = exchange(kOpSetConfig, handle, b, reply, sizeof reply);
    if (rc != ZYM2_SUCCESS) return rc;
    cfg->ans24 = get_be32(reply + 24);
    cfg->ans28 = get_be32(reply + 28);
    cfg->ans20 = get_be32(reply + 20);
    return rc;
}

// The answer holds nothing the caller gets; the returned status is the whole result.
extern "C" StatusCode Zym2SetSMCapability(uint32_t handle, uint8_t capability) {
    uint8_t body[28], reply[16] = {};
    Body b(body);
    b.u8(21, capability);
    return exchange(kOpSetCapability, handle, b, reply, sizeof reply);
}

extern "C" StatusCode Zym2GetSMConfig(uint32_t handle, SmConfigInfo *info) {
    if (!info) return ZYM2_ERR_INVALID_USER_INPUT;
    // The reply is 72 bytes because the last word read starts at 68.
    uint8_t body[28], reply[72] = {};
    Body b(body);
    const StatusCode rc = exchange(kOpGetConfig, handle, b, reply, sizeof reply);
    if (rc != ZYM2_SUCCESS) return rc;
    std::memcpy(info->ans17, reply + 17, sizeof info->ans17);
    // Reads the words at 24, 28, 32, 36 and 40; the one at 44 has its own field. The second loop
    // likewise covers 52 to 64 and stops before 68.
    for (uint32_t i = 0; i < 5; ++i) info->ans24_40[i] = get_be32(reply + 24 + 4 * i);
    info->ans48 = get_be32(reply + 48);
    info->ans44 = get_be32(reply + 44);
    for (uint32_t i = 0; i < 4; ++i) info->ans52_64[i] = get_be32(reply + 52 + 4 * i);
    info->ans20 = reply[20];
    info->ans21 = reply[21];
    info->ans68 = get_be32(reply + 68);
    return rc;
}

// Field names such as b22_17 carry two offsets: the place in this request's body, then the place
// in the answer that Zym2GetSMAppConfig reads. Keep both functions in step when moving a field.
extern "C" StatusCode Zym2SetSMAppConfig(uint32_t handle, SmAppConfig *cfg) {
    if (!cfg) return ZYM2_ERR_INVALID_USER_INPUT;
    uint8_t body[36], reply[20] = {};
    Body b(body);
    // b23_28 goes out as one byte but comes back as a 32-bit word, so the cast keeps its low byte:
    // 0x102 is sent as 0x02.
    b.u8(21, cfg->req21)
        .u8(22, cfg->b22_17)
        .u32(28, cfg->w28_20)
        .u32(24, cfg->w24_24)
        .u8(23, static_cast<uint8_t>(cfg->b23_28));
    return exchange(kOpSetAppConfig, handle, b, reply, sizeof reply);
}

// The caller must set req21 beforehand, as it is sent with the request. The other four fields are
// outputs, replaced on success and untouched on failure.
extern "C" StatusCode Zym2GetSMAppConfig(uint32_t handle, SmAppConfig *cfg) {
    if (!cfg) return ZYM2_ERR_INVALID_USER_INPUT;
    uint8_t body[28], reply[32] = {};
    Body b(body);
    b.u8(21, cfg->req21);
    const StatusCode rc = exchange(kOpGetAppConfig, handle, b, reply, sizeof reply);
    if (rc != ZYM2_SUCCESS) return rc;
    cfg->b22_17 = reply[17];
    cfg->w28_20 = get_be32(reply + 20);
    cfg->w24_24 = get_be32(reply + 24);
    cfg->b23_28 = get_be32(reply + 28);
    return rc;
}

// The handle comes from the struct here, not from a parameter. The answers are copied only after
// the status check.
extern "C" StatusCode Zym2SmAppCtrl(SmAppCtrlArgs *args) {
    if (!args) return ZYM2_ERR_INVALID_USER_INPUT;
    uint8_t body[88], reply[128] = {};
    Body b(body);
    b.u8(21, args->req21);
    const StatusCode rc = exchange(kOpAppCtrl, args->handle, b, reply, sizeof reply);
    if (rc != ZYM2_SUCCESS) return rc;
    args->ans80 = reply[80];
    std::memcpy(args->ans16, reply + 16, sizeof args->ans16);
    args->ans81 = reply[81];
    return rc;
}

extern "C" StatusCode Zym2SMAppDiagInfo(SmAppDiagInfo *args) {
    // data_len is the buffer's capacity on entry and is bounded before it becomes an output
    // length. After success it holds the number of bytes to read; after a failure it still holds
    // the capacity.
    if (!args || !args->data || args->data_len > SM_MAX_DATA) return ZYM2_ERR_INVALID_USER_INPUT;
    uint8_t body[64], reply[160] = {};
    Body b(body);
    const StatusCode rc =
        exchange(kOpAppDiag, args->handle, b, reply, sizeof reply, args->data, args->data_len);
    if (rc != ZYM2_SUCCESS) return rc;
    // Five 8-byte values fill offsets 16 to 55, so the word at 56 follows directly.
    for (uint32_t i = 0; i < 5; ++i) args->ans16_48[i] = get_be64(reply + 16 + 8 * i);
    args->ans56 = get_be32(reply + 56);
    // The old data_len is still the capacity when it is passed here; the assignment replaces it
    // afterwards.
    args->data_len = reported_len(reply + 60, args->data_len);
    for (uint32_t i = 0; i < 8; ++i) args->ans64_120[i] = get_be64(reply + 64 + 8 * i);
    args->ans128 = reply[128];
    args->ans129 = reply[129];
    return rc;
}

// Follows the same steps as Zym2SMAppDiagInfo with another answer layout: two groups of three
// 8-byte values at 16 to 39 and 48 to 71, and the data length at 76 instead of 60.
extern "C" StatusCode Zym2SMEDiagInfo(SmeDiagInfo *args) {
    if (!args || !args->data || args->data_len > SM_MAX_DATA) return ZYM2_ERR_INVALID_USER_INPUT;
    uint8_t body[64], reply[136] = {};
    Body b(body);
    const StatusCode rc =
        exchange(kOpSmeDiag, args->handle, b, reply, sizeof reply, args->data, args->data_len);
    if (rc != ZYM2_SUCCESS) return rc;
    for (uint32_t i = 0; i < 3; ++i) args->ans16_32[i] = get_be64(reply + 16 + 8 * i);
    args->ans40 = get_be32(reply + 40);
    for (uint32_t i = 0; i < 3; ++i) args->ans48_64[i] = get_be64(reply + 48 + 8 * i);
    args->ans72 = get_be32(reply + 72);
    args->data_len = reported_len(reply + 76, args->data_len);
    args->ans80 = reply[80];
    args->ans81 = reply[81];
    return rc;
}

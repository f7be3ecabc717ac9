// Crypto contexts (class 2: allocate 1, free 2) and the TLS pre-master
// secret derived in a context (4). The handles travel in the request's
// context and key fields; only the pre-master request has a body. Stateless.
#include "request_frame.h"
#include "zym2_sessions.h"

using namespace zym2;

namespace {

// Allocates and frees crypto contexts and derives a 48-byte TLS pre-master secret in one. The
// allocation variants differ only in which handles they pass to one shared helper, and the free
// variants end in Zym2FreeContextCli. The handle an allocation returns is what the derive and free
// calls take.
constexpr uint16_t kOpAlloc = 1;
constexpr uint16_t kOpFree = 2;
constexpr uint16_t kOpPremaster = 4;
constexpr uint16_t kSecretLen = 48;

// Zero for in_context or key_handle is what the variants without that argument send. The output is
// written only after a successful reply, so on failure the caller's handle keeps its old value.
StatusCode alloc_context(uint32_t handle, uint64_t *context, uint64_t in_context,
                         uint64_t key_handle) {
    if (!context) return ZYM2_ERR_INVALID_INPUT;
    uint8_t reply[24] = {};
    StatusCode rc = Request(kOpAlloc, handle, REQ_CLASS_CONTEXT)
                        .out(reply, sizeof reply)
                        .context(in_context)
                        .key(key_handle)
                        .send();
    // The new handle is big-endian in reply bytes 16 to 23, which is why this reply has 24 bytes
    // where the free call gets by with 16.
    if (rc == ZYM2_SUCCESS) *context = get_be64(reply + 16);
    return rc;
}

}  // namespace

extern "C" StatusCode Zym2AllocContext(uint32_t handle, uint32_t, uint64_t *context) {
    return alloc_context(handle, context, 0, 0);
}

extern "C" StatusCode Zym2AllocContextNew(uint32_t handle, uint64_t *context) {
    return alloc_context(handle, context, 0, 0);
}

extern "C" StatusCode Zym2AllocContext3(uint32_t handle, uint64_t *context) {
    return alloc_context(handle, context, 0, 0);
}

extern "C" StatusCode Zym2AllocContextWithKey(uint32_t handle, uint64_t *context,
                                              uint64_t key_handle) {
    return alloc_context(handle, context, 0, key_handle);
}

extern "C" StatusCode Zym2AllocContextWithContext(uint32_t handle, uint64_t *context,
                                                  uint64_t in_context, uint64_t key_handle) {
    return alloc_context(handle, context, in_context, key_handle);
}

extern "C" StatusCode Zym2FreeContextCli(uint32_t handle, uint64_t context, void *target) {
    uint8_t reply[16] = {};
    return Request(kOpFree, handle, REQ_CLASS_CONTEXT)
        .out(reply, sizeof reply)
        .context(context)
        .target(target)
        .send();
}

extern "C" StatusCode Zym2FreeContext(uint32_t handle, uint32_t, uint64_t context) {
    return Zym2FreeContextCli(handle, context, nullptr);
}

extern "C" StatusCode Zym2FreeContextNew(uint32_t handle, uint64_t context) {
    return Zym2FreeContextCli(handle, context, nullptr);
}

extern "C" StatusCode Zym2FreeContext3(uint32_t handle, uint64_t context) {
    return Zym2FreeContextCli(handle, context, nullptr);
}

extern "C" StatusCode Zym2GeneratePremasterSecret(uint32_t handle, uint64_t context, uint8_t major,
                                                  uint8_t minor, uint8_t *secret48) {
    if (!secret48) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[24], reply[16] = {};
    Body b(body);  // no handle in this body
    // For TLS 1.2 the version bytes at 20 and 21 are 3 and 3; the length 48 takes bytes 22 and 23,
    // the end of the body.
    b.u8(20, major).u8(21, minor).u16(22, kSecretLen);
    // The secret is a second output element that goes straight into the caller's buffer, which
    // must hold 48 bytes; the first 16 reply bytes go to a local.
    return Request(kOpPremaster, handle, REQ_CLASS_CONTEXT)
        .in(b)
        .out(reply, sizeof reply)
        .out(secret48, kSecretLen)
        .context(context)
        .send();
}

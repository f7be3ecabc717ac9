// RC4 on an HSM context: loading the key (0x0901, class 4) and running the
// key stream over data (0x000e or 0x200e, class 1). The RC4 state lives in
// the context; each call builds its request on its own stack.
#include "engine_frame.h"
#include "zym2_crypto.h"

using namespace zym2;

namespace {

constexpr uint16_t kOpRc4Init = 0x0901;
constexpr uint16_t kOpRc4 = 0x000E;
constexpr uint16_t kRc4VariantBit = 0x2000;

}  // namespace

extern "C" StatusCode Zym2InitializeRc4(uint32_t session, uint32_t req_type, uint64_t context,
                                        uint64_t key_handle, uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (!context_aligned(context)) return kErrContextHandle;
    return EngineRequest(kOpRc4Init, kClassKey, session, Dma::Neither)
        .key_in(key_handle)
        .context(context)
        .key(key_handle)
        .type(req_type, request_id)
        .send();
}

extern "C" StatusCode Zym2EncryptRc4(uint32_t session, uint32_t req_type, uint64_t context,
                                     uint32_t variant, uint16_t length, const uint8_t *input,
                                     uint8_t *output, uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (length > kEngineDataLimit) return kErrUnsupportedLength;
    if (context == 0 || !context_aligned(context)) return kErrContextHandle;
    if (variant > 1) return kErrBadArgs;
    return EngineRequest(variant ? kOpRc4 | kRc4VariantBit : kOpRc4, kClassData, session)
        .in(input, length)
        .out(output, length)
        .context(context)
        .type(req_type, request_id)
        .send();
}

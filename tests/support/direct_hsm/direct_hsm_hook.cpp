// The hook function and the link it forwards to (set by the test's thread
// before any SDK call, read by the calling thread).
#include "direct_hsm_hook.h"

#include "zym2_api.h"

namespace aw::directhsm {

namespace {

PlainHsmLink *g_link = nullptr;

StatusCode forward(uint32_t, uint32_t call_type, void *block) {
    if (call_type != CALL_REQUEST) return 7;
    if (!block) return ZYM2_ERR_INVALID_INPUT;
    if (!g_link) return 0x40000100;  // "Driver is not yet ready"
    return g_link->exchange(static_cast<ApiRequest *>(block));
}

}  // namespace

void install_hook(PlainHsmLink *link) {
    g_link = link;
    kst_mgmt_request_handler_func_pointer = link ? &forward : nullptr;
}

}  // namespace aw::directhsm

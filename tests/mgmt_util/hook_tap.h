// A tap on the SDK's request hook for the utility's tests: every request
// runs on the server as usual, then the test may read it and change what
// the HSM answered (an answer the simulated nodes never give).
#ifndef AW_MGMT_HOOK_TAP_H
#define AW_MGMT_HOOK_TAP_H

#include <functional>

#include "request_channel.h"
#include "zym2_api.h"
#include "zym2_msg.h"

namespace mgmttest {

// Called after each request with its record (outputs filled); the return
// value replaces the hook's result.
inline std::function<uint32_t(ApiRequest *, uint32_t)> g_hook_tap;

inline StatusCode tapped_request_handler(uint32_t dev, uint32_t flag, void *req) {
    uint32_t rc = amberw::kst_mgmt_common_request_handler(dev, flag, req);
    return g_hook_tap ? g_hook_tap(static_cast<ApiRequest *>(req), rc) : rc;
}

// Installs the tap for a scope.
class HookTap {
  public:
    explicit HookTap(std::function<uint32_t(ApiRequest *, uint32_t)> fn) {
        g_hook_tap = std::move(fn);
        kst_mgmt_request_handler_func_pointer = tapped_request_handler;
    }
    ~HookTap() {
        g_hook_tap = nullptr;
        kst_mgmt_request_handler_func_pointer = amberw::kst_mgmt_common_request_handler;
    }
    HookTap(const HookTap &) = delete;
    HookTap &operator=(const HookTap &) = delete;
};

}  // namespace mgmttest

#endif

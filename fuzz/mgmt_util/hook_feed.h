// The SDK's request hook answered from fuzz input, for the utility's
// operations: each request takes a status selector byte (0: 0, 1: 183,
// else that byte) and, for each output, a 16-bit length (cut to the
// output) and that many bytes. An exhausted input answers 0 with nothing.
#ifndef AW_FUZZ_MGMT_HOOK_FEED_H
#define AW_FUZZ_MGMT_HOOK_FEED_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zym2_api.h"
#include "zym2_msg.h"

namespace hookfeed {

inline const uint8_t *g_in = nullptr;
inline size_t g_left = 0;

inline size_t take(void *out, size_t n) {
    n = n < g_left ? n : g_left;
    if (out && n) std::memcpy(out, g_in, n);
    g_in += n;
    g_left -= n;
    return n;
}

inline StatusCode answer(uint32_t, uint32_t, void *msg) {
    auto *req = static_cast<ApiRequest *>(msg);
    uint8_t sel = 0;
    take(&sel, 1);
    const uint32_t status = sel == 0 ? 0 : sel == 1 ? 183 : sel;
    for (uint32_t i = 0; i < req->n_out && i < ZYM2_MAX_BUFFERS; ++i) {
        uint8_t len_bytes[2] = {};
        take(len_bytes, 2);
        size_t want = static_cast<size_t>(len_bytes[0]) << 8 | len_bytes[1];
        if (want > req->out_size[i]) want = req->out_size[i];
        req->out_size[i] = static_cast<uint32_t>(take(req->out_ptr[i], want));
    }
    req->status = status;
    return status;
}

inline void install(const uint8_t *data, size_t size) {
    g_in = data;
    g_left = size;
    kst_mgmt_request_handler_func_pointer = answer;
}

}  // namespace hookfeed

#endif

// Answers of any length and any header values must never write past the
// caller's output buffers (ASan checks every byte; guard bytes are checked
// explicitly).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "msg_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < sizeof(DaemonMsgHeader) + 1) return 0;
    DaemonMsgHeader hdr;
    std::memcpy(&hdr, data, sizeof hdr);
    data += sizeof hdr;
    size -= sizeof hdr;
    // The fuzzer picks the output layout, including counts above 32.
    uint32_t n_out = data[0] % 40;
    ++data;
    --size;
    ApiRequest req{};
    req.n_out = static_cast<uint16_t>(n_out);
    std::vector<std::vector<uint8_t>> outs(ZYM2_MAX_BUFFERS);
    for (uint32_t i = 0; i < ZYM2_MAX_BUFFERS; ++i) {
        uint32_t len = size > i ? data[i] % 64 : 0;
        outs[i].assign(len + 8, 0xA5);  // 8 guard bytes
        req.out_ptr[i] = i % 7 == 6 ? nullptr : outs[i].data();
        req.out_size[i] = len;
    }
    // The payload is what follows, cut to what the header announces.
    size_t announced = zym2_reply_payload_len(&hdr);
    size_t len = announced < size ? announced : size;
    std::vector<uint8_t> payload(data, data + len);
    zym2_apply_reply(&req, &hdr, payload.data(), payload.size());
    size_t total = 0;
    for (uint32_t i = 0; i < ZYM2_MAX_BUFFERS; ++i) {
        uint32_t cap = static_cast<uint32_t>(outs[i].size() - 8);
        if (req.out_size[i] > cap) std::abort();
        for (size_t k = cap; k < outs[i].size(); ++k)
            if (outs[i][k] != 0xA5) std::abort();
        if (i < n_out) total += req.out_size[i];
    }
    // Sizes are lowered to what was delivered when a payload came or the
    // answer succeeded.
    if ((!payload.empty() || hdr.status == 0) && total > payload.size()) std::abort();
    return 0;
}

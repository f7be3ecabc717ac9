// The key attribute lists the wrap calls walk, as any HSM might answer
// them: the blob template rebuilt by GetTemplate and the user KEK's
// checks. Whatever size the answers announce and whatever lengths the list
// claims, nothing is read past the bytes that arrived (each buffer is its
// exact size under ASan) and a rebuilt template stays within 4096 bytes.
// Input: selector byte, the size the size query announces (4 bytes,
// big-endian), then the read's answer (reply and list) as it arrives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input_file.h"
#include "msg_codec.h"
#include "zym2_api.h"
#include "zym2_wrap.h"

namespace {

const uint8_t *g_answer;
size_t g_answer_len;
uint32_t g_announced;

StatusCode answer(uint32_t, uint32_t call_type, void *block) {
    if (call_type != CALL_REQUEST) return 7;
    auto *req = static_cast<ApiRequest *>(block);
    req->status = 0;
    if (req->opcode == 33) {
        uint8_t reply[20] = {};
        for (int i = 0; i < 4; ++i)
            reply[16 + i] = static_cast<uint8_t>(g_announced >> (24 - 8 * i));
        zym2_scatter_reply(reply, sizeof reply, req->out_ptr, req->out_size, req->out_size,
                           req->n_out);
        return 0;
    }
    zym2_scatter_reply(g_answer, g_answer_len, req->out_ptr, req->out_size, req->out_size,
                       req->n_out);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_stdout();
    kst_mgmt_request_handler_func_pointer = answer;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    g_announced =
        (uint32_t{data[1]} << 24) | (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 8) | data[4];
    // Announced sizes beyond what a real list holds only cost memory.
    g_announced %= 1u << 16;
    std::vector<uint8_t> payload(data + 5, data + size);
    g_answer = payload.data();
    g_answer_len = payload.size();
    if (data[0] & 1) {
        validateUserKEKHandle(0x01000001, 65541);
        return 0;
    }
    uint32_t len = 0;
    int32_t count = 0;
    uint8_t *t = GetTemplate(0x01000001, 0x11, &len, &count);
    if (t) {
        if (len > 4096 || count < 1) std::abort();
        std::free(t);
    }
    return 0;
}

// The four cloning stages (80 source init, 81 target init, 82 source
// stage 1, 83 target stage 1), all built by one Common: a 28-byte body, the
// peer's blob and an optional extra block in, the stage's blob out.
// Stateless; any thread.
#include "request_frame.h"
#include "returned_length.h"
#include "zym2_certs.h"

using namespace zym2;

namespace {

// Runs the four cloning stages through one function that differs between them only in the opcode
// and in which inputs are present. The wrappers choose the opcode and pass null for what their
// stage doesn't take: source init has no blob coming in, and the two stage 1 steps have no extra
// block. The variants without a partition argument use partition 0. Carrying a blob from one side
// to the other, and calling the stages in order, is left to the caller.
constexpr uint16_t kOpSourceInit = 80;
constexpr uint16_t kOpTargetInit = 81;
constexpr uint16_t kOpSourceStage1 = 82;
constexpr uint16_t kOpTargetStage1 = 83;
constexpr uint32_t kCloneReply = 20;

}  // namespace

extern "C" StatusCode Zym2CloneMethodCommon(uint16_t opcode, uint32_t handle, uint8_t partition,
                                            const uint8_t *data, uint32_t data_len,
                                            const uint8_t *extra, uint32_t extra_len, uint8_t *out,
                                            uint32_t *len) {
    // Required even when out is null, because it supplies the capacity and receives the returned
    // length.
    if (!len) return ZYM2_HSM_INVALID_PARAMS;
    // A blob counts only if both pointer and length are set. The body then announces the same
    // length that is attached: a null pointer with len 100 is announced as 0.
    bool with_data = data && data_len;
    uint8_t body[28], extra_word[4], reply[kCloneReply] = {};
    Body b(body);
    b.handle(handle).u32(16, partition_of(handle, partition)).u32(20, with_data ? data_len : 0);
    put_be32(extra_word, extra_len);
    uint32_t capacity = *len;
    Request req(opcode, handle);
    req.in(b).in_opt(data, data_len);
    // The extra block has no field in the body, so its length goes in front of it as a separate
    // input, and both are left out together.
    if (extra && extra_len) req.in(extra_word, sizeof extra_word).in(extra, extra_len);
    StatusCode r = req.out(reply, sizeof reply).out_opt(out, capacity).limit_input().send();
    // A too-small response goes on to the length handling, so that the caller can learn the size
    // from the word at 16. Other failures leave *len unchanged.
    if (r != ZYM2_SUCCESS && r != ZYM2_HSM_RESPONSE_TOO_SMALL) return r;
    // The output blob is at position 1, after the reply. Without a usable buffer there is no
    // delivery to ask about, so capacity stands in for the delivered count.
    return returned_length("cloning data length", r, get_be32(reply + 16), capacity,
                           out && capacity ? req.delivered(1) : capacity, len);
}

extern "C" StatusCode Zym2CloneSourceInit(uint32_t handle, uint8_t *out, uint32_t *len) {
    return Zym2CloneMethodCommon(kOpSourceInit, handle, 0, nullptr, 0, nullptr, 0, out, len);
}

// The extra block is the only input besides the body at this stage. Passing it as null or with
// length 0 sends the same kind of request as Zym2CloneSourceInit, but for the chosen partition.
extern "C" StatusCode Zym2Clone2SourceInit(uint32_t handle, uint8_t partition, const uint8_t *extra,
                                           uint32_t extra_len, uint8_t *out, uint32_t *len) {
    return Zym2CloneMethodCommon(kOpSourceInit, handle, partition, nullptr, 0, extra, extra_len,
                                 out, len);
}

extern "C" StatusCode Zym2CloneTargetInit(uint32_t handle, const uint8_t *data, uint32_t data_len,
                                          uint8_t *out, uint32_t *len) {
    return Zym2CloneMethodCommon(kOpTargetInit, handle, 0, data, data_len, nullptr, 0, out, len);
}

extern "C" StatusCode Zym2Clone2TargetInit(uint32_t handle, uint8_t partition, const uint8_t *data,
                                           uint32_t data_len, const uint8_t *extra,
                                           uint32_t extra_len, uint8_t *out, uint32_t *len) {
    return Zym2CloneMethodCommon(kOpTargetInit, handle, partition, data, data_len, extra, extra_len,
                                 out, len);
}

extern "C" StatusCode Zym2CloneSourceStage1(uint32_t handle, const uint8_t *data, uint32_t data_len,
                                            uint8_t *out, uint32_t *len) {
    return Zym2CloneMethodCommon(kOpSourceStage1, handle, 0, data, data_len, nullptr, 0, out, len);
}

extern "C" StatusCode Zym2CloneTargetStage1(uint32_t handle, const uint8_t *data, uint32_t data_len,
                                            uint8_t *out, uint32_t *len) {
    return Zym2CloneMethodCommon(kOpTargetStage1, handle, 0, data, data_len, nullptr, 0, out, len);
}

extern "C" StatusCode Zym2Clone2SourceStage1(uint32_t handle, uint8_t partition,
                                             const uint8_t *data, uint32_t data_len, uint8_t *out,
                                             uint32_t *len) {
    return Zym2CloneMethodCommon(kOpSourceStage1, handle, partition, data, data_len, nullptr, 0,
                                 out, len);
}

extern "C" StatusCode Zym2Clone2TargetStage1(uint32_t handle, uint8_t partition,
                                             const uint8_t *data, uint32_t data_len, uint8_t *out,
                                             uint32_t *len) {
    return Zym2CloneMethodCommon(kOpTargetStage1, handle, partition, data, data_len, nullptr, 0,
                                 out, len);
}

// The direct-build request hook of the SDK's reply fuzzers: each request a
// call sends is answered from the fuzzer's input (a status flag, the status
// when set, a payload length and that many bytes) and scattered into its
// outputs as the transports do, each output's size lowered to what came,
// which is noted so a target can check that a 0 result reports no length
// past it; requests beyond a limit are refused. One input at a time, on
// the fuzzer's thread.
#ifndef AW_FUZZ_HOOK_ANSWERS_H
#define AW_FUZZ_HOOK_ANSWERS_H

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "msg_codec.h"
#include "zym2_api.h"

namespace hookfuzz {

struct AnswerLimits {
    int max_answers;     // requests answered from the input in one run
    size_t max_payload;  // the largest payload taken
    uint32_t refused;    // the status of every request past max_answers
};

// What the last answer delivered into each output buffer, by its address
// (the transports lower each output's size to that).
struct Delivered {
    const void *buf;
    uint32_t bytes;
};

struct AnswerState {
    AnswerLimits limits{};
    FuzzedDataProvider *input = nullptr;
    int answers = 0;
    std::vector<Delivered> delivered;
};

inline AnswerState &answer_state() {
    static AnswerState s;
    return s;
}

inline AnswerState &answer_state();

// Notes what the request's outputs got, after its answer was scattered.
inline void record_delivered(const ApiRequest &req) {
    for (uint32_t i = 0; i < req.n_out && i < ZYM2_MAX_BUFFERS; ++i)
        if (req.out_ptr[i]) answer_state().delivered.push_back({req.out_ptr[i], req.out_size[i]});
}

// Bytes the answers delivered into the caller's buffer of `size` bytes at
// `buf` (the latest answer at each place, so a call that reads in pieces
// counts every piece): the bound of every length a 0 result reports for
// that buffer (0 when none came).
inline uint64_t arrived_in(const void *buf, size_t size = 1) {
    const std::vector<Delivered> &d = answer_state().delivered;
    const auto *lo = static_cast<const uint8_t *>(buf);
    std::vector<const void *> seen;
    uint64_t sum = 0;
    for (auto it = d.rbegin(); it != d.rend(); ++it) {
        const auto *at = static_cast<const uint8_t *>(it->buf);
        if (at < lo || at >= lo + (size ? size : 1)) continue;
        if (std::find(seen.begin(), seen.end(), it->buf) != seen.end()) continue;
        seen.push_back(it->buf);
        sum += it->bytes;
    }
    return sum;
}

inline StatusCode answer_from_input(uint32_t, uint32_t call_type, void *block) {
    if (call_type != CALL_REQUEST) return 7;  // as the management utility's handler
    AnswerState &s = answer_state();
    auto *req = static_cast<ApiRequest *>(block);
    DaemonMsgHeader h{};
    if (++s.answers > s.limits.max_answers) {
        h.status = s.limits.refused;
        zym2_apply_reply(req, &h, nullptr, 0);
        record_delivered(*req);
        return 0;
    }
    FuzzedDataProvider &f = *s.input;
    if (f.ConsumeBool()) h.status = f.ConsumeIntegral<uint32_t>();
    size_t n = f.ConsumeIntegralInRange<size_t>(0, s.limits.max_payload);
    std::vector<uint8_t> payload = f.ConsumeBytes<uint8_t>(n);
    zym2_apply_reply(req, &h, payload.data(), payload.size());
    record_delivered(*req);
    return 0;
}

// From LLVMFuzzerInitialize: the hook answers with these limits.
inline void install(const AnswerLimits &limits) {
    answer_state().limits = limits;
    kst_mgmt_request_handler_func_pointer = answer_from_input;
}

// Around one input's calls.
inline void begin_input(FuzzedDataProvider *input) {
    answer_state().input = input;
    answer_state().answers = 0;
    answer_state().delivered.clear();
}
inline void end_input() {
    answer_state().input = nullptr;
}

}  // namespace hookfuzz

#endif

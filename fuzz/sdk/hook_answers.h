// The direct-build request hook of the SDK's reply fuzzers: each request a
// call sends is answered from the fuzzer's input (a status flag, the status
// when set, a payload length and that many bytes) and scattered into its
// outputs as the transports do; requests beyond a limit are refused. One
// input at a time, on the fuzzer's thread.
#ifndef AW_FUZZ_HOOK_ANSWERS_H
#define AW_FUZZ_HOOK_ANSWERS_H

#include <fuzzer/FuzzedDataProvider.h>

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

struct AnswerState {
    AnswerLimits limits{};
    FuzzedDataProvider *input = nullptr;
    int answers = 0;
};

inline AnswerState &answer_state() {
    static AnswerState s;
    return s;
}

inline StatusCode answer_from_input(uint32_t, uint32_t call_type, void *block) {
    if (call_type != CALL_REQUEST) return 7;  // as the management utility's handler
    AnswerState &s = answer_state();
    auto *req = static_cast<ApiRequest *>(block);
    DaemonMsgHeader h{};
    if (++s.answers > s.limits.max_answers) {
        h.status = s.limits.refused;
        zym2_apply_reply(req, &h, nullptr, 0);
        return 0;
    }
    FuzzedDataProvider &f = *s.input;
    if (f.ConsumeBool()) h.status = f.ConsumeIntegral<uint32_t>();
    size_t n = f.ConsumeIntegralInRange<size_t>(0, s.limits.max_payload);
    std::vector<uint8_t> payload = f.ConsumeBytes<uint8_t>(n);
    zym2_apply_reply(req, &h, payload.data(), payload.size());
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
}
inline void end_input() {
    answer_state().input = nullptr;
}

}  // namespace hookfuzz

#endif

// The crypto-engine request frame, the request-type and context rules, the
// 3DES resend and the message-class test the daemon shares. Reads
// global_dma_mode once per request; everything else is the caller's.
#include "engine_frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zym2_crypto.h"

namespace zym2 {

namespace {

// Builds a request through chained setters on top of the management frame's Request. The
// constructor fixes the DMA mode, the timeout and the reply rules; each later in or out call
// appends an entry and then fills that entry's extra word, so the order of calls is the order of
// entries. Some free functions beside it print why an argument is refused and return the code,
// while retry_3des_operation works on the finished record after its first send.
uint16_t opcode_word(uint16_t word, Dma dma, uint32_t mode) {
    bool bit = dma == Dma::BitAndByte || dma == Dma::BitOnly;
    return static_cast<uint16_t>(word | (bit ? mode << 7 : 0));
}

}  // namespace

StatusCode check_request_type(uint32_t req_type, const uint32_t *request_id,
                              const char *missing_id_text) {
    if (req_type > 1) {
        std::printf("Unsupported request type %u\n", req_type);
        return kErrBadArgs;
    }
    if (req_type == 1 && !request_id) {
        std::printf("%s", missing_id_text ? missing_id_text
                                          : "null request_id pointer in non blocking request");
        return kErrBadArgs;
    }
    return ZYM2_SUCCESS;
}

StatusCode refuse_with_text(const char *text, StatusCode code) {
    std::printf("%s", text);
    return code;
}

StatusCode refuse_types_above_1(uint32_t req_type) {
    // Types 0 and 1 never reach the check, so the null request id passed here cannot trigger the
    // missing-id refusal.
    return req_type > 1 ? check_request_type(req_type, nullptr) : ZYM2_SUCCESS;
}

StatusCode refuse_nonblocking(uint32_t req_type, const char *text) {
    if (req_type == 0) return ZYM2_SUCCESS;
    std::printf("%s", text);
    return kErrBadArgs;
}

bool context_aligned(uint64_t context) {
    uint64_t align = (context >> 63) ? 16 : 8;
    return context % align == 0;
}

// dma_mode_ is declared before req_ and so is initialised first, which the opcode word depends on.
// With mode 1, 0x060E becomes 0x068E when the bit is wanted.
EngineRequest::EngineRequest(uint16_t word, uint16_t req_class, uint32_t session, Dma dma)
    : dma_mode_(global_dma_mode),
      req_(opcode_word(word, dma, dma_mode_), session, req_class, kEngineTimeout) {
    bool byte = dma == Dma::BitAndByte || dma == Dma::ByteOnly;
    req_.record().dma_mode = byte ? dma_mode_ : 0;
    // An answer that stops short of an output leaves the caller's old bytes
    // there: never a success.
    req_.no_reply_word().whole_outputs().param1(0).param2(0);
}

EngineRequest &EngineRequest::sized_outputs() {
    req_.whole_outputs(false);
    return *this;
}

EngineRequest &EngineRequest::in(const void *buf, uint32_t len, uint32_t used) {
    req_.in(buf, len);
    ApiRequest &r = req_.record();
    // The entry just appended is the last one, hence n_in - 1. This must follow the append.
    r.in_used[r.n_in - 1] = used;
    return *this;
}

EngineRequest &EngineRequest::key_in(uint64_t key_handle) {
    if (n_keys_ == kKeySlots) std::abort();  // a builder names at most two keys
    // The bytes go into a slot of the request itself, not into a local, because the input refers
    // to them after this function has returned.
    uint8_t *slot = keys_[n_keys_++];
    put_be64(slot, key_handle);
    return in(slot, 8);
}

EngineRequest &EngineRequest::out(void *buf, uint32_t capacity, uint32_t word) {
    req_.out(buf, capacity);
    ApiRequest &r = req_.record();
    r.out_aux[r.n_out - 1] = word;
    return *this;
}

EngineRequest &EngineRequest::params(uint16_t p1, uint16_t p2) {
    req_.param1(p1).param2(p2);
    return *this;
}

EngineRequest &EngineRequest::rlen(uint16_t total) {
    req_.rlen(total);
    return *this;
}

EngineRequest &EngineRequest::timeout(uint32_t seconds) {
    req_.record().timeout_s = seconds;
    return *this;
}

EngineRequest &EngineRequest::context(uint64_t c) {
    req_.context(c);
    return *this;
}

EngineRequest &EngineRequest::key(uint64_t key_handle) {
    req_.key(key_handle);
    return *this;
}

EngineRequest &EngineRequest::attest() {
    req_.record().attest = 1;
    return *this;
}

EngineRequest &EngineRequest::type(uint32_t req_type, uint32_t *request_id) {
    req_.type(req_type).request_id(request_id);
    return *this;
}

StatusCode retry_3des_operation(StatusCode result, ApiRequest *req, const uint32_t *capacity) {
    // A non-blocking request has no final status yet, so there is nothing here to judge or resend.
    if (req->nonblocking == 1) return result;
    StatusCode v = result != ZYM2_SUCCESS ? result : req->status;
    for (uint32_t i = 1; v == kKeyMitigation && i <= k3DesResends; ++i) {
        // The pauses grow from 10 to 90 ms and then stay at 100. All 1806 resends together wait
        // 450 + 179700 ms, about three minutes, so a caller can block that long.
        sleep_ms(i <= 9 ? i * 10 : 100);
        if (capacity) std::memcpy(req->out_size, capacity, sizeof req->out_size);
        StatusCode rc = compat_ioctl(req);
        // A transport error replaces the status and ends the loop, since only kKeyMitigation
        // continues it.
        v = rc != ZYM2_SUCCESS ? rc : req->status;
    }
    return v == kKeyMitigation ? kTooManyRecords : v;
}

}  // namespace zym2

extern "C" bool is_crypto_cmd(uint8_t msg_type) {
    return msg_type == MSG_CLASS_CRYPTO || msg_type == MSG_CLASS_CTX_KEY;
}

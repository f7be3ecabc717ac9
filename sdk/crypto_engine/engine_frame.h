// The crypto-engine request: the management frame's request with the
// engine's opcode word, DMA-mode byte, parameter words, used lengths and
// descriptor words, timeout 10 and no reply word; the request-type rule,
// the context rule and the 3DES resend. One request lives on the builder's
// stack for one call; the only shared state read is global_dma_mode.
#ifndef ZYM2_ENGINE_FRAME_H
#define ZYM2_ENGINE_FRAME_H

#include <cstdint>

#include "request_frame.h"

namespace zym2 {

constexpr uint32_t kEngineTimeout = 10;
constexpr uint32_t kEngineDataLimit = 0x7FF0;
constexpr uint16_t kClassData = 1;  // data only, or a context
constexpr uint16_t kClassKey = 4;   // names a stored key

constexpr StatusCode kErrBadArgs = 0x40000206;
constexpr StatusCode kErrIllegalLength = 0x40000180;
constexpr StatusCode kErrContextHandle = 0x40000184;
constexpr StatusCode kErrUnsupportedLength = 0x40000188;
constexpr StatusCode kErrNoBoardMemory = 0x40000203;
constexpr StatusCode kErrIncorrectLength = 0x4000020F;
constexpr StatusCode kErrInvalidInput = 0x4000021C;
constexpr StatusCode kErrPending = 0x40000080;
constexpr StatusCode kKeyMitigation = 0x4000005A;
constexpr StatusCode kTooManyRecords = 153;
constexpr StatusCode kResponseTooSmall = 183;
// Opcode words of the cipher operations more than one call builds.
constexpr uint16_t kOpAesEncrypt = 0x060E;
constexpr uint16_t kOpAesDecrypt = 0x070E;
constexpr uint16_t kOpGcmEncrypt = 0x080E;
constexpr uint16_t kOpGcmDecrypt = 0x090E;
constexpr uint16_t kOpCtrEncrypt = 0x0018;
constexpr uint16_t kOpCtrDecrypt = 0x0118;
constexpr uint32_t kCmacLen = 16;
// A stored key the HSM checked and refused for this use.
constexpr StatusCode kKeyChecked = 291;

// The default text of a type-1 request without a request-id out.
constexpr char kMissingRequestIdText[] = "NULL request_id pointer in non blocking request";

// Where global_dma_mode goes: the opcode word's bit 7, the DMA-mode byte.
enum class Dma : uint8_t { BitAndByte, ByteOnly, BitOnly, Neither };

// The request-type rule, checked where a call's table puts it: type 1
// needs a request-id out ("null request_id pointer in non blocking
// request", or the call's own text); a type above 1 is refused, since a
// caller could never collect it. 0 or 0x40000206.
StatusCode check_request_type(uint32_t req_type, const uint32_t *request_id,
                              const char *missing_id_text = nullptr);
// Prints the text as it is and returns the code (0x40000206 unless given).
StatusCode refuse_with_text(const char *text, StatusCode code = kErrBadArgs);
// For calls whose outputs are their own: every non-zero type is refused.
StatusCode refuse_nonblocking(uint32_t req_type, const char *text);
// For calls that leave the request-id check to the send: only the types
// above 1.
StatusCode refuse_types_above_1(uint32_t req_type);

// A context handle with bit 63 clear is a multiple of 8, with bit 63 set a
// multiple of 16.
bool context_aligned(uint64_t context);

inline uint32_t round_up(uint32_t n, uint32_t to) {
    return (n + to - 1) / to * to;
}

class EngineRequest {
  public:
    EngineRequest(uint16_t word, uint16_t req_class, uint32_t session, Dma dma = Dma::BitAndByte);

    // An input whose used length is its length.
    EngineRequest &in(const void *buf, uint32_t len) { return in(buf, len, len); }
    // The bytes from `used` on travel as zeros.
    EngineRequest &in(const void *buf, uint32_t len, uint32_t used);
    // Only when given and not empty.
    EngineRequest &in_opt(const void *buf, uint32_t len) {
        return buf && len ? in(buf, len) : *this;
    }
    // The key handle as 8 big-endian bytes, held by the request.
    EngineRequest &key_in(uint64_t key_handle);
    // An output whose descriptor word is its capacity.
    EngineRequest &out(void *buf, uint32_t capacity) { return out(buf, capacity, capacity); }
    EngineRequest &out(void *buf, uint32_t capacity, uint32_t word);
    // Reply bytes the call does not keep: an output without a buffer.
    EngineRequest &discard(uint32_t len) { return out(nullptr, len); }
    EngineRequest &params(uint16_t p1, uint16_t p2);
    // A total output length other than the outputs' sum.
    EngineRequest &rlen(uint16_t total);
    EngineRequest &timeout(uint32_t seconds);
    EngineRequest &context(uint64_t c);
    EngineRequest &key(uint64_t key_handle);
    EngineRequest &attest();
    // Request type and request-id out (written back for blocking calls too).
    EngineRequest &type(uint32_t req_type, uint32_t *request_id);
    // Outputs the answer may fill only in part, the length it reports
    // saying how much (the builder checks that length against what came);
    // otherwise a 0 result needs every output filled.
    EngineRequest &sized_outputs();

    // The transport's result, else the status of the answer's header.
    StatusCode send() { return req_.send(); }
    // Bytes the answer delivered into output i.
    uint32_t delivered(uint32_t i) const { return req_.delivered(i); }
    ApiRequest &record() { return req_.record(); }
    // The global_dma_mode this request was built with.
    uint32_t dma_mode() const { return dma_mode_; }

  private:
    static constexpr int kKeySlots = 2;
    const uint32_t dma_mode_;  // read once: opcode word and byte agree
    Request req_;
    uint8_t keys_[kKeySlots][8] = {};
    int n_keys_ = 0;
};

// The 3DES resend, on the result of a 3DES request's first send: while a
// blocking request is answered 0x4000005a it is sent again, after a pause
// of i x 10 ms before resend i (100 ms from the tenth on), at most 1806
// times; then 153. A non-blocking request's result is returned unchanged.
// The pauses go through sleep_ms. The transport lowers each output's size
// to what an answer delivered: with `capacity` (the outputs' sizes before
// the first send) every resend asks for the whole capacity again.
StatusCode retry_3des_operation(StatusCode result, ApiRequest *req,
                                const uint32_t *capacity = nullptr);
constexpr uint32_t k3DesResends = 1806;

}  // namespace zym2

#endif

// The frame every request builder sits on: the body writer, the request
// record with its inputs and outputs, the send through the linked build, and
// the one result order. A builder checks its arguments, writes its body,
// names its buffers and calls send(); nothing of the frame is copied into
// it. Everything lives on the builder's stack; any thread may build.
#ifndef ZYM2_REQUEST_FRAME_H
#define ZYM2_REQUEST_FRAME_H

#include <cstddef>
#include <cstdint>

#include "backend.h"
#include "byte_order.h"

namespace zym2 {

constexpr uint32_t kHandleMask = 0x3FFFFFFF;  // device bits cleared
constexpr uint32_t kAppBits = 0x3FFFC000;     // partition and application bits
constexpr uint32_t kMgmtTimeout = 120;
constexpr uint32_t kCheckedInputLimit = 8192;
constexpr uint32_t kBodyHeader = 16;

inline uint32_t device_of(uint32_t handle) {
    return handle >> 30;
}
inline uint32_t app_index_of(uint32_t handle) {
    return (handle >> 14) & 0x3FF;
}
// The partition a body names: the caller's choice, else the handle's
// partition bits 29-24.
inline uint32_t partition_of(uint32_t handle, uint32_t chosen = 0) {
    return chosen ? chosen : (handle >> 24) & 0x3F;
}

// The capacity an output may name to the HSM: its descriptor and the
// request's reply length are 16-bit, so a larger one would arrive cut to
// its low bits (64 KiB reading as none) and the HSM would ask for less than
// the caller already gave. `others` are the request's other outputs.
inline uint32_t wire_capacity(uint32_t capacity, uint32_t others) {
    constexpr uint32_t kMaxReply = 0xFFFF;
    return others >= kMaxReply ? 0 : capacity < kMaxReply - others ? capacity : kMaxReply - others;
}

// Writes an HSM command body into a buffer the builder owns: zeroed, the
// 16-byte header (flag bytes 8-11, masked handle 12-15), then fields at
// their offsets, big-endian.
class Body {
  public:
    Body(uint8_t *buf, uint32_t size);
    template <uint32_t N>
    explicit Body(uint8_t (&buf)[N]) : Body(buf, N) {}

    Body &flags(uint32_t word) { return u32(8, word); }
    Body &handle(uint32_t h) { return u32(12, h & kHandleMask); }
    Body &u8(uint32_t at, uint8_t v);
    Body &u16(uint32_t at, uint16_t v);
    Body &u32(uint32_t at, uint32_t v);
    Body &u64(uint32_t at, uint64_t v);
    Body &bytes(uint32_t at, const void *p, uint32_t n);
    // The text's characters up to `len` or its first NUL, at most
    // `field` - 1 of them, then a NUL (the rest of the field stays zero).
    Body &text(uint32_t at, const char *s, uint32_t len, uint32_t field);

    uint8_t *data() const { return buf_; }
    uint32_t size() const { return size_; }

  private:
    uint8_t *at(uint32_t offset, uint32_t n);
    uint8_t *buf_;
    uint32_t size_;
};

// One request: its record, where it goes and how its result is chosen.
// Unless told otherwise: dlen = param1 = the sum of the input lengths,
// rlen = param2 = the sum of the output lengths, blocking, the reply word
// is the big-endian word at byte 0 of the first output. Outputs beyond what
// the 16-bit fields hold are sent fitted (the largest gives up the excess,
// wire_capacity), except on Secure Machine requests, whose gathered
// answers may be longer.
class Request {
  public:
    Request(uint16_t opcode, uint32_t handle, uint16_t req_class = REQ_CLASS_MGMT,
            uint32_t timeout_s = kMgmtTimeout);
    // Fills the caller's own record instead of one on the stack.
    Request(ApiRequest *caller_record, uint16_t opcode, uint32_t handle,
            uint16_t req_class = REQ_CLASS_MGMT, uint32_t timeout_s = kMgmtTimeout);
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    Request &in(const void *buf, uint32_t len);
    Request &in(const Body &b) { return in(b.data(), b.size()); }
    // Only when the buffer is given and not empty.
    Request &in_opt(const void *buf, uint32_t len) { return buf && len ? in(buf, len) : *this; }
    Request &out(void *buf, uint32_t len);
    Request &out_opt(void *buf, uint32_t len) { return buf && len ? out(buf, len) : *this; }
    Request &context(uint64_t c);
    Request &key(uint64_t k);
    // Sent as a key-handle request addressed to the key owner's node.
    Request &key_node(uint8_t node);
    Request &param1(uint16_t v);
    Request &param2(uint16_t v);
    Request &rlen(uint16_t v);
    // 0 blocking, otherwise non-blocking: the id goes to `request_id`,
    // which a non-blocking request must have.
    Request &type(uint32_t req_type);
    // Receives the id of the last send whenever no target was given.
    Request &request_id(uint32_t *out);
    // Request-preparation mode: the send's result is the builder's.
    Request &target(void *t);
    // Handed to the transport with the request when no target is (the
    // client build's ClusterSmHeader of class 0xA001).
    Request &aux(const void *a);
    // 0x30000081 on a cluster-wide operation counts as success.
    Request &accept_partial();
    // Inputs above 8192 bytes are refused with 0x40000232.
    Request &limit_input();
    // The result is the transport's, else the status: no reply word.
    Request &no_reply_word();
    // A reply word of 0 needs the reply's bytes up to `end` (the fields the
    // builder reads there) to have arrived; an answer that stopped short
    // fails with 0x44400085. The word's own 4 bytes are always needed.
    Request &reply_fields(uint32_t end);
    // A 0 result needs every output filled to its capacity: an answer that
    // stopped short would leave old bytes passing for the HSM's (0x44400085).
    Request &whole_outputs(bool on = true);
    // Resent while the daemon or the HSM answers busy (login and logout).
    Request &resend_while_busy();
    // The HSM appends an attestation of its answer (the `attest` byte).
    Request &attest();
    // Handed over as a prepared request through compat_ioctl.
    Request &through_compat_ioctl();
    // The transport's call type (0 unless a builder names another).
    Request &call_type(uint32_t type);

    // Sends and returns the result in the one order: the transport's
    // failure, the target's result, the status, the reply word.
    StatusCode send();

    ApiRequest &record() { return *rec_; }
    bool has_target() const { return target_ != nullptr; }
    // True when the last send took 0x30000081 as success.
    bool partial() const { return partial_; }
    // Sum of the output capacities named so far.
    uint32_t out_total() const;
    const uint8_t *reply() const { return static_cast<const uint8_t *>(rec_->out_ptr[0]); }
    // Bytes the answer delivered into output i (the transports lower the
    // output sizes to what came).
    uint32_t delivered(uint32_t i) const { return i < rec_->n_out ? rec_->out_size[i] : 0; }
    // The big-endian word at reply byte `at`, 0 when the answer did not
    // bring it.
    uint32_t reply_be32(uint32_t at) const;

  private:
    StatusCode transport();
    void fit_outputs();
    bool accepted_partial(StatusCode code);
    bool busy() const;
    void clear_reply();

    ApiRequest own_{};
    ApiRequest *rec_;
    void *target_ = nullptr;
    const void *aux_ = nullptr;
    uint32_t *request_id_ = nullptr;
    bool key_node_ = false;
    uint8_t node_ = 0;
    bool param1_set_ = false, param2_set_ = false, rlen_set_ = false;
    bool accept_partial_ = false;
    bool limit_input_ = false;
    bool reply_word_ = true;
    uint32_t reply_fields_ = 4;
    bool whole_outputs_ = false;
    bool resend_ = false;
    bool partial_ = false;
    bool compat_ = false;
    uint32_t call_type_ = CALL_REQUEST;
};

// A nonce element {1; 1; length; nonce} that frees itself.
class NonceElement {
  public:
    NonceElement() = default;
    ~NonceElement();
    NonceElement(const NonceElement &) = delete;
    NonceElement &operator=(const NonceElement &) = delete;
    // 0, or 0x40000101 when it cannot be allocated.
    StatusCode build(const uint8_t *nonce, uint32_t len);
    const uint8_t *data() const { return p_; }
    uint32_t size() const { return size_; }

  private:
    uint8_t *p_ = nullptr;
    uint32_t size_ = 0;
};

// For builders that read their reply word themselves: prints that `arrived`
// reply bytes hold no field up to `needed` and returns 0x44400085.
StatusCode short_reply(uint32_t arrived, uint32_t needed);

// 0x44400085 when an output of `rec` got fewer bytes than `capacity` named
// for it (the sizes before the send), else 0.
StatusCode unfilled_output(const ApiRequest &rec, const uint32_t *capacity);

// The pause between busy resends; tests replace it.
extern void (*sleep_ms)(uint32_t ms);
constexpr uint32_t kBusyPauseMs = 200;
constexpr uint32_t kBusyResends = 100;

// Argument checks of the frame, each 0 or the code a builder returns.
// An application handle without application bits: 0x4000021b.
StatusCode check_app_handle(uint32_t handle);
// A name of `len` characters that must match its text counted up to
// `count_limit` characters (0x4000021c), and be shorter than `max_chars`
// (0x44400084, when `max_chars` is not 0).
StatusCode check_name(const char *name, uint32_t len, uint32_t count_limit, uint32_t max_chars);

}  // namespace zym2

#endif

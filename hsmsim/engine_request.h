// What the crypto-engine commands share on the HSM side: a reader over the
// inputs laid end to end, the stored key a request names, and the answers
// of the engine (no reply word: the status travels in the header alone, a
// refusal carries no payload). Loop thread only, like every handler.
#ifndef HSMSIM_ENGINE_REQUEST_H
#define HSMSIM_ENGINE_REQUEST_H

#include <cstdint>

#include "command_table.h"
#include "key_access.h"
#include "key_object.h"

namespace hsmsim {

// Engine statuses beside the key store's.
constexpr uint32_t kHsmSignatureBad = 0x12;   // an RSA, ECDSA or EdDSA signature did not verify
constexpr uint32_t kHsmNotSupported = 0x08;   // an operation this HSM does not carry out
constexpr uint32_t kHsmCmacMismatch = 0x22;   // a CMAC verification failed

// The inputs of an engine request, taken field by field in their order.
class EngineInput {
  public:
    explicit EngineInput(const Bytes &data) : data_(data) {}
    // The next `n` bytes, or null (and nothing taken) when fewer are left.
    const uint8_t *take(size_t n);
    bool take_u64(uint64_t *v);
    size_t left() const { return data_.size() - at_; }

  private:
    const Bytes &data_;
    size_t at_ = 0;
};

// An engine refusal: the status alone, no payload.
void engine_fail(Answer &a, uint32_t status);

// The stored key `handle` names when the request's caller sees it; null
// with `a` failed otherwise (the key store's statuses). `caller` gets who
// asked, when given.
KeyObject *engine_key(CommandCtx &ctx, const Request &req, uint64_t handle, Answer &a,
                      KeyCaller *caller = nullptr);

// The engine record of the request's context when the context is one of
// the caller's registration; null with `a` failed (0xA8) otherwise.
EngineContext *engine_context(CommandCtx &ctx, const Request &req, Answer &a);

// A length-prefixed answer: the big-endian 16-bit length of `out`, then
// `out` when it fits `capacity`; otherwise 183 with the length alone.
void prefixed_answer(Answer &a, const uint8_t *out, size_t len, uint32_t capacity);

// The request's outputs begin with a 2-byte length word: the attestation
// byte says so, else the first output's size, else an `rlen` other than
// the `plain_rlen` of the form without one.
bool has_length_word(const RequestView &v, uint32_t plain_rlen);

}  // namespace hsmsim

#endif

// What every crypto-engine handler shares: the frame checks (class as
// tabled, a session of the caller's registration, the data limit), the
// inputs read in order from the bytes laid end to end, the stored key an
// 8-byte input names, the context's engine record, and the answers, which
// carry no reply word (the status travels in the header alone, a refusal
// carries no payload). Loop thread only.
#ifndef HSMSIM_ENGINE_REQUEST_H
#define HSMSIM_ENGINE_REQUEST_H

#include <cstdint>
#include <initializer_list>
#include <string>

#include "attr_codec.h"
#include "command_table.h"
#include "engine_context.h"
#include "key_access.h"
#include "key_object.h"

namespace hsmsim {

constexpr uint16_t kEngineClassData = 1, kEngineClassKey = 4;
constexpr uint32_t kEngineDataLimit = 0x7FF0;
// The data and what travels beside it (IVs, key handles, the 64-byte
// header, B0 and Ctr0, AADs below 1024, tags).
constexpr uint32_t kEngineInputLimit = kEngineDataLimit + 1024 + 256;

// The inputs of a request, read front to back; a read that finds fewer
// bytes left than it asks for takes nothing.
class EngineInput {
  public:
    explicit EngineInput(const Bytes &data) : data_(data) {}
    size_t left() const { return data_.size() - at_; }
    // The next `n` bytes, or null.
    const uint8_t *take(size_t n);
    bool take(size_t n, const uint8_t **p);
    bool take(size_t n, Bytes *out);
    bool take_be64(uint64_t *v);
    bool take_be16(uint16_t *v);

  private:
    const Bytes &data_;
    size_t at_ = 0;
};

// AADs and digests travel padded to a multiple of 8.
inline size_t rounded8(size_t n) {
    return (n + 7) & ~size_t{7};
}

// A failed engine answer: the status alone.
void engine_fail(Answer &a, uint32_t status);
// A peer that broke the frame: the violation noted, 0x81 answered.
void engine_violation(CommandCtx &ctx, Answer &a, const std::string &why);

// The caller of an engine request of class `want_class`: false with `a`
// answered when the class is not the tabled one (0x81), or the session is
// not one of the registration's (0x8B) or has no login (0xA0).
bool engine_caller(CommandCtx &ctx, const Request &req, Answer &a, uint16_t want_class,
                   KeyCaller *out);

// The stored key `handle` names when the caller sees it; null with `a`
// failed otherwise (the key store's statuses).
KeyObject *engine_object(CommandCtx &ctx, const KeyCaller &c, uint64_t handle, Answer &a);
// The same for a request whose caller is not yet known; `caller` gets who
// asked, when given.
KeyObject *engine_key(CommandCtx &ctx, const Request &req, uint64_t handle, Answer &a,
                      KeyCaller *caller = nullptr);

// A secret AES key of 16, 24 or 32 bytes the request names, or null with
// `a` failed (0x118, or the key store's status).
const SecretBytes *aes_key(CommandCtx &ctx, const Request &req, uint64_t handle, Answer &a);

// The secret key an 8-byte input names: equal to the request's key-handle
// field when that is set (0x81 otherwise), seen by the caller (0xA8), a
// secret of one of `types` (0x118) with the usage attribute `usage` set
// (0x119).
KeyObject *engine_key(CommandCtx &ctx, const KeyCaller &c, const Request &req, uint64_t handle,
                      std::initializer_list<uint32_t> types, uint32_t usage, Answer &a);
// Both usages are accepted (RC4, whose one operation runs either way).
KeyObject *engine_key_either(CommandCtx &ctx, const KeyCaller &c, const Request &req,
                             uint64_t handle, std::initializer_list<uint32_t> types,
                             uint32_t usage1, uint32_t usage2, Answer &a);

// The engine record of context `context`, not held, when the context is
// one of the connection's registration; null otherwise.
std::shared_ptr<EngineContext> engine_record(CommandCtx &ctx, uint64_t context);
// The request's context's record, held; empty with 0xA8 answered.
EngineHold engine_context(CommandCtx &ctx, const Request &req, Answer &a);

// The H(0) input of hash types 4 to 6 (FIPS 180-4); any other value is a
// broken frame.
bool take_initial_value(CommandCtx &ctx, EngineInput &in, uint32_t hash_type, Answer &a);

// The room of the request's only output: the descriptor's for a plain
// request, the reply total for a record.
uint32_t single_output(const Request &req);

// A length-prefixed answer: the big-endian 16-bit length of `out`, then
// `out` when it fits `capacity`; otherwise 183 with the length alone.
void prefixed_answer(Answer &a, const uint8_t *out, size_t len, uint32_t capacity);

// The request's outputs begin with a 2-byte length word: the attestation
// byte says so, else the first output's size, else an `rlen` other than
// the `plain_rlen` of the form without one.
bool has_length_word(const RequestView &v, uint32_t plain_rlen);

}  // namespace hsmsim

#endif

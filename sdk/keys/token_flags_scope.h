// The thread's token flags, recorded from a key-creating request's
// templates for its message and given up when the request ends: one
// refused before its message was made (an attestation buffer too small, a
// body too long) must not hand a session key's flags to the next key
// creation of the thread, which the daemon would then not treat as a token
// key. Lives on the builder's stack.
#ifndef ZYM2_TOKEN_FLAGS_SCOPE_H
#define ZYM2_TOKEN_FLAGS_SCOPE_H

#include <cstdint>

#include "backend.h"
#include "token_flags.h"
#include "zym2_init.h"

namespace zym2 {

class TokenFlags {
  public:
    // `t2` is a key pair's second template.
    TokenFlags(const uint8_t *t1, uint32_t l1, const uint8_t *t2 = nullptr, uint32_t l2 = 0)
        : on_(sdk_backend.builders->records_token_flags) {
        if (on_) update_thread_token_op(l1, t1, l2, t2);
    }
    ~TokenFlags() {
        if (!on_) return;
        bIsToken_op = 1;
        bIsTokenAndSession_op = 0;
    }
    TokenFlags(const TokenFlags &) = delete;
    TokenFlags &operator=(const TokenFlags &) = delete;

  private:
    bool on_;
};

}  // namespace zym2

#endif

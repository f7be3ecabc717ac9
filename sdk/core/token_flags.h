/* Thread-local token flags that a key-creating request carries in serveridx
 * (bit 0 token object, bit 1 token-and-session pair); reset to 1 and 0 by
 * the request that consumes them. */
#ifndef ZYM2_TOKEN_FLAGS_H
#define ZYM2_TOKEN_FLAGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* __thread, not C++ thread_local: plain TLS with no init wrapper, the same
 * object from C and C++. */
extern __thread uint8_t bIsToken_op;
extern __thread uint8_t bIsTokenAndSession_op;

#ifdef __cplusplus
}
#endif

#endif

// Storage of the thread-local token flags; see token_flags.h.
#include "token_flags.h"

extern "C" {
__thread uint8_t bIsToken_op = 1;
__thread uint8_t bIsTokenAndSession_op = 0;
}

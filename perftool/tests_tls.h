// The TLS-offload tests (14 RSA server full handshake, 15 record
// encryption): their operations, the record workers' contexts and the
// handshake's built-in data.
#ifndef PERFTOOL_TESTS_TLS_H
#define PERFTOOL_TESTS_TLS_H

#include <cstdint>

#include "perf_records.h"

namespace perftool {

constexpr uint32_t kMaxSslContexts = 400;
// One context per record-encryption worker (index = worker); 0 when none.
extern uint64_t server_context_handles[kMaxSslContexts];

// A context per worker on the main session: 0, or the first failure's
// status after freeing those made.
StatusCode allocate_ssl_contexts(uint32_t count);
void free_ssl_contexts(uint32_t count);

// The 48-byte pre-master the handshake set-up encrypts (begins 03 03).
extern const uint8_t kPremasterSecret[48];
extern const uint8_t kClientRandom[32];
extern const uint8_t kServerRandom[32];
constexpr uint32_t kTranscriptLen = 1262;
// The canned handshake transcript, only ever hashed.
const uint8_t *handshake_transcript();

void get_test_func_ssl(uint32_t type, TestOps *ops);

}  // namespace perftool

#endif

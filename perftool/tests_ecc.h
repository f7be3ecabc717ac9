// The EC tests' operation functions and the set-up helpers the harness
// calls on the main thread before the workers start (blocking calls).
#ifndef PERFTOOL_TESTS_ECC_H
#define PERFTOOL_TESTS_ECC_H

#include <cstdint>

#include "perf_records.h"

namespace perftool {

void ecc_ops(TestOps *ops);

// The generator times the private key, kept for the point-addition test:
// 0, or 1 after a message.
int update_ecc_curve_points(uint64_t private_key, uint32_t curve);
// r and s of the first digest-length bytes of Msg for the verify test.
StatusCode main_thread_ecdsa_verify_init(uint32_t curve, uint64_t private_key, uint32_t hash_type);
StatusCode main_thread_eddsa_verify_init(uint32_t curve, uint64_t private_key, uint32_t hash_type,
                                         uint32_t ed25519_type);

}  // namespace perftool

#endif

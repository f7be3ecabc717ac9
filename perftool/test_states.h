// The per-worker states of the operation tests: made by a type's init,
// kept in the record's test-state field, freed by its finalize. Only the
// worker that owns one touches it.
#ifndef PERFTOOL_TEST_STATES_H
#define PERFTOOL_TEST_STATES_H

#include <cstdint>

#include "perf_settings.h"
#include "test_common.h"

namespace perftool {

constexpr uint32_t kEccField = 80;
constexpr uint16_t kDrbgSeedLen = 200;

struct SymState {
    uint8_t *input = nullptr;
    uint8_t iv[16] = {};
    uint8_t spare[24] = {};
    uint32_t data_len = 0;
    uint8_t tag[16] = {};
    uint8_t nonce[16] = {};
    uint8_t *aad = nullptr;
    uint64_t context = 0;
};

struct PkcsState {
    uint8_t *input = nullptr;
    bool crt = false;
    uint64_t key = 0;
    uint32_t input_len = 8;
    uint32_t modulus_bytes = 0;
    uint16_t out_len = 0;
};

struct RsaState {
    uint8_t message[kMsgLen] = {};
    uint16_t digest_len = 0;
    uint16_t modulus_bytes = 0;
    uint16_t out_len = 0;
    uint32_t length_word = 0;
};

struct EccState {
    uint8_t prime[kEccField], gx[kEccField], gy[kEccField];
    uint8_t message[kMsgLen];
    uint8_t k[sizeof rand_per_message];
    uint32_t digest_len = 0, coord = 0, field = 0;
    uint16_t prime_length = 0;
};

struct GeneralState {
    uint8_t *data = nullptr;  // modexp: base, exponent, modulus back to back
    uint32_t len = 0;
    uint8_t expected[512] = {};
    uint16_t hash_length = 0;
};

struct DrbgState {
    uint8_t entropy[kDrbgSeedLen];
    uint8_t second[kDrbgSeedLen];
    uint64_t context = 0;
};

}  // namespace perftool

#endif

// The engine's DRBG: a SHA-512 Hash_DRBG (OpenSSL's HASH-DRBG) that a
// context holds. Supplied entropy and nonce reach the instantiation
// through a TEST-RAND parent; without them the node's own entropy seeds
// it, the same way. One owner at a time (the context's lock).
#ifndef HSMSIM_ENGINE_DRBG_H
#define HSMSIM_ENGINE_DRBG_H

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace hsmsim {

constexpr uint32_t kDrbgBusy = 321, kDrbgNoPredictionResistance = 322, kDrbgZeroBytes = 326;

struct RandFree {
    void operator()(EVP_RAND_CTX *c) const { EVP_RAND_CTX_free(c); }
};
using RandCtx = std::unique_ptr<EVP_RAND_CTX, RandFree>;

struct DrbgSeed {
    std::vector<uint8_t> entropy;  // empty: the node's own
    std::vector<uint8_t> nonce;
    std::vector<uint8_t> personalization;
    bool prediction_resistance = false;
    uint64_t reseed_interval = 0;  // generate calls between reseeds; 0: never forced
};

class HashDrbg {
  public:
    // 0, or the engine status of a failed instantiation.
    uint32_t instantiate(const DrbgSeed &seed);
    // Entropy empty: the node's own.
    uint32_t reseed(const std::vector<uint8_t> &entropy, const std::vector<uint8_t> &additional);
    // 326 for zero bytes; 322 for prediction resistance on a context made
    // without it. A prediction-resistant request reseeds from the node's
    // entropy first; so does the request after the reseed interval.
    uint32_t generate(size_t len, bool prediction_resistance,
                      const std::vector<uint8_t> &additional, std::vector<uint8_t> *out);
    bool ready() const { return drbg_ != nullptr; }
    bool prediction_resistant() const { return prediction_resistance_; }

  private:
    RandCtx parent_, drbg_;
    bool prediction_resistance_ = false;
    uint64_t interval_ = 0, since_reseed_ = 0;
};

}  // namespace hsmsim

#endif

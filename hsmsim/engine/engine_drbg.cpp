// HASH-DRBG over SHA-512 from the simulator's library context. Every seed
// reaches it through its TEST-RAND parent, refilled before each reseed;
// OpenSSL's own reseed triggers are off and the request count is kept
// here, so the parent is never asked when it holds nothing fresh.
#include "engine_drbg.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "engine_crypto.h"

namespace hsmsim {

namespace {

constexpr unsigned kStrength = 256;
constexpr size_t kOwnEntropy = 48, kMaxRequest = 65536;

RandCtx new_rand(const char *name, EVP_RAND_CTX *parent) {
    EVP_RAND *alg = EVP_RAND_fetch(engine_libctx(), name, nullptr);
    if (!alg) return nullptr;
    RandCtx ctx(EVP_RAND_CTX_new(alg, parent));
    EVP_RAND_free(alg);
    return ctx;
}

std::vector<uint8_t> own_entropy() {
    std::vector<uint8_t> e(kOwnEntropy);
    if (RAND_priv_bytes(e.data(), static_cast<int>(e.size())) != 1) e.clear();
    return e;
}

}  // namespace

uint32_t HashDrbg::instantiate(const DrbgSeed &seed) {
    drbg_.reset();
    parent_.reset();
    std::vector<uint8_t> entropy = seed.entropy.empty() ? own_entropy() : seed.entropy;
    std::vector<uint8_t> nonce = seed.nonce;
    parent_ = new_rand("TEST-RAND", nullptr);
    if (!parent_ || entropy.empty()) return kHsmInternal;
    unsigned strength = kStrength;
    OSSL_PARAM pp[4];
    int n = 0;
    pp[n++] = OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength);
    pp[n++] = OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, entropy.data(),
                                                entropy.size());
    if (!nonce.empty())
        pp[n++] = OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, nonce.data(),
                                                    nonce.size());
    pp[n] = OSSL_PARAM_construct_end();
    if (EVP_RAND_instantiate(parent_.get(), strength, 0, nullptr, 0, pp) != 1)
        return kHsmInternal;
    RandCtx drbg = new_rand("HASH-DRBG", parent_.get());
    unsigned zero = 0;
    uint64_t zero_time = 0;
    OSSL_PARAM dp[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, const_cast<char *>("SHA512"), 0),
        OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &zero),
        OSSL_PARAM_construct_uint64(OSSL_DRBG_PARAM_RESEED_TIME_INTERVAL, &zero_time),
        OSSL_PARAM_construct_end()};
    // A null personalisation would make OpenSSL use its own string.
    static const uint8_t kNone = 0;
    const uint8_t *pers = seed.personalization.empty() ? &kNone : seed.personalization.data();
    if (!drbg || EVP_RAND_CTX_set_params(drbg.get(), dp) != 1 ||
        EVP_RAND_instantiate(drbg.get(), kStrength, seed.prediction_resistance ? 1 : 0, pers,
                             seed.personalization.size(), nullptr) != 1)
        return kHsmInternal;
    drbg_ = std::move(drbg);
    prediction_resistance_ = seed.prediction_resistance;
    interval_ = seed.reseed_interval;
    since_reseed_ = 0;
    return 0;
}

uint32_t HashDrbg::reseed(const std::vector<uint8_t> &entropy,
                          const std::vector<uint8_t> &additional) {
    // Entropy handed to OpenSSL's reseed would count as additional input;
    // it goes through the parent, as at the instantiation.
    std::vector<uint8_t> e = entropy.empty() ? own_entropy() : entropy;
    OSSL_PARAM pp[] = {
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, e.data(), e.size()),
        OSSL_PARAM_construct_end()};
    if (e.empty() || EVP_RAND_CTX_set_params(parent_.get(), pp) != 1 ||
        EVP_RAND_reseed(drbg_.get(), 0, nullptr, 0, additional.data(), additional.size()) != 1)
        return kHsmInternal;
    since_reseed_ = 0;
    return 0;
}

uint32_t HashDrbg::generate(size_t len, bool prediction_resistance,
                            const std::vector<uint8_t> &additional, std::vector<uint8_t> *out) {
    if (len == 0) return kDrbgZeroBytes;
    if (prediction_resistance && !prediction_resistance_) return kDrbgNoPredictionResistance;
    if (prediction_resistance || (interval_ && since_reseed_ >= interval_)) {
        if (uint32_t rc = reseed({}, {})) return rc;
    }
    out->assign(len, 0);
    for (size_t at = 0; at < len; at += kMaxRequest) {
        size_t n = std::min(kMaxRequest, len - at);
        // The additional input goes with the first block only.
        bool first = at == 0;
        if (EVP_RAND_generate(drbg_.get(), out->data() + at, n, kStrength, 0,
                              first ? additional.data() : nullptr,
                              first ? additional.size() : 0) != 1)
            return kHsmInternal;
    }
    ++since_reseed_;
    return 0;
}

}  // namespace hsmsim

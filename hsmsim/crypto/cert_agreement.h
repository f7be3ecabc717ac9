// The key agreement of certificate authentication, shared by the node's
// source and target roles and by the smart card's stand-in: an ephemeral
// P-256 key on each side, and the agreed key SHA-256(Z || source random ||
// target random). Stateless; any thread.
#ifndef HSMSIM_CERT_AGREEMENT_H
#define HSMSIM_CERT_AGREEMENT_H

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace hsmsim {

// A fresh ephemeral key and its uncompressed point.
bool agreement_ephemeral(std::shared_ptr<EVP_PKEY> *key, std::vector<uint8_t> *point);
// The agreed key (32 bytes) from the own key and the peer's point.
bool agreement_key(EVP_PKEY *own, const uint8_t *peer, size_t peer_len,
                   const std::vector<uint8_t> &source_random,
                   const std::vector<uint8_t> &target_random, std::vector<uint8_t> *agreed);

}  // namespace hsmsim

#endif

// FRP256v1, the one curve the nodes know that OpenSSL has no name for: its
// group from the published parameters, and key pairs on it.
#ifndef HSMSIM_FRP_CURVE_H
#define HSMSIM_FRP_CURVE_H

#include <openssl/ec.h>
#include <openssl/evp.h>

namespace hsmsim {

// A new group of the curve (the caller frees it), or null.
EC_GROUP *frp_group();
// A new key pair on the curve with explicit parameters, or null.
EVP_PKEY *frp_generate();
// Whether an EC key without a curve name lies on the curve (its field and
// order are the curve's).
bool is_frp_key(const EVP_PKEY *key);

}  // namespace hsmsim

#endif

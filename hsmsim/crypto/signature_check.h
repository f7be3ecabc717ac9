// Signatures a node checks for its login commands: SHA-256 signatures
// (RSA PKCS#1 v1.5 or ECDSA) over a password block, verified with the key of
// a PEM file that holds a public key, a certificate or a private key.
#ifndef HSMSIM_SIGNATURE_CHECK_H
#define HSMSIM_SIGNATURE_CHECK_H

#include <string>

#include "wire.h"

namespace hsmsim {

// True when `sig` is a signature of `data` by the key of `pem_path`; false
// with the reason otherwise (unreadable file, bad signature).
bool verify_sha256_signature(const std::string &pem_path, const Bytes &data, const Bytes &sig,
                             std::string *why);

}  // namespace hsmsim

#endif

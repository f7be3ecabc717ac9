// Reading a PEM private key file up to the values an import needs: its
// PKCS#8 DER, key type, RSA exponent and modulus bits, DSA bits, curve; and
// the marker of a handle-reference file, which names an HSM key instead of
// holding one.
#ifndef KEYUTIL_PRIVATE_KEY_FILE_H
#define KEYUTIL_PRIVATE_KEY_FILE_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>

#include <cstdint>
#include <vector>

#include "zym2_status.h"

namespace keyutil {

constexpr uint32_t kHandleRefMarker = 0xEEFCFCEAu;
constexpr uint32_t kHandleRefMarkerOld = 0xCAFEFEEDu;
constexpr size_t kMaxPkcs8Der = 8192;

struct PrivateKeyFacts {
    uint32_t key_type = 0;     // 0 RSA, 1 DSA, 3 EC (also X25519, X448, Ed25519)
    std::vector<uint8_t> der;  // PKCS#8 PrivateKeyInfo
    uint32_t public_exponent = 0;
    uint32_t modulus_bits = 0;  // RSA, rounded up to 8
    uint32_t dsa_bits = 0;
    uint32_t curve_id = 0;  // OpenSSL object number
};

// The key in `in` (PEM; `cb` answers a pass phrase, null prompts on the
// terminal). 0, or the status after its message. A handle-reference file
// prints the already-imported line and gives 0x40000089.
StatusCode read_private_key_facts(BIO *in, pem_password_cb *cb, PrivateKeyFacts *out);

// Whether an RSA private exponent carries the handle-reference marker. Only
// an exponent of at least 16 bytes can: the handle sits at bytes 8..15.
bool handle_ref_marker(const BIGNUM *d, uint64_t *handle);

}  // namespace keyutil

#endif

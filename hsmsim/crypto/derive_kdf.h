// The key derivations of the simulated HSM: the SP 800-108 counter-mode KDF
// over HMAC (any digest) or CMAC-AES, HKDF, ANSI X9.63, one MAC over a
// shared secret (the extract step of the two-step forms), the deterministic shares of a split
// (the same on every node, since the daemon replicates a split by running
// it again), and the one-block SHA-512 KDF of the KEK and PEK exchanges.
// Stateless; the results are HSM status words.
#ifndef HSMSIM_DERIVE_KDF_H
#define HSMSIM_DERIVE_KDF_H

#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "attr_codec.h"
#include "key_object.h"

namespace hsmsim {

// Counter-mode KDF: K(i) = PRF(key, [i]_r || input) for i = 1, 2, ...,
// where input is the fixed input when given, else label || 00 || context
// || [L]_w (w 0: no length field). r and w in bits: 8, 16, 24 or 32.
enum class CounterPrf : uint8_t { Hmac, CmacAes };
struct CounterKdf {
    CounterPrf prf = CounterPrf::Hmac;
    const char *digest = "SHA256";  // of HMAC
    uint32_t counter_bits = 32;
    uint32_t length_bits = 32;
    AttrBytes fixed_input, label, context;
};
// 0, 0x81 for widths or a key the PRF refuses, 0x80 when OpenSSL fails.
uint32_t counter_kdf(const CounterKdf &k, const SecretBytes &key, size_t len, SecretBytes *out);

// HMAC with the digest, or CMAC over the AES of the key's size, of `data`
// under `key`. 0, 0x81 for a key CMAC refuses, 0x80.
uint32_t mac_once(CounterPrf prf, const char *digest, const SecretBytes &key,
                  const SecretBytes &data, SecretBytes *out);

// ANSI X9.63 KDF (OpenSSL's X963KDF) with the shared info given. 0, 0x80.
uint32_t x963_kdf(const char *digest, const SecretBytes &z, const AttrBytes &info, size_t len,
                  SecretBytes *out);

// HKDF (RFC 5869) with the salt and info given. 0, 0x80.
uint32_t hkdf(const EVP_MD *md, const SecretBytes &ikm, const AttrBytes &salt,
              const AttrBytes &info, size_t len, SecretBytes *out);

// Share i (0-based) of n of a split of `source`: HMAC-SHA-256(source,
// "split" || i || n || block) blocks, cut to the source's length. Shares
// 0..n-2 this way; the last is the source XOR the others.
SecretBytes split_share(const SecretBytes &source, uint32_t i, uint32_t n);
SecretBytes last_share(const SecretBytes &source, const std::vector<SecretBytes> &others);

// SHA-512(00000000 || z || text1 || data || x || text2), texts without
// their NUL: the master secret both ends of the KEK exchange compute.
SecretBytes kek_kdf(const SecretBytes &z, const std::string &text1, const AttrBytes &data,
                    const AttrBytes &x, const std::string &text2);

}  // namespace hsmsim

#endif

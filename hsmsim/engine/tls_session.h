// The TLS pieces the offload family computes with OpenSSL: the protocol
// versions and cipher suites served, the PRF (EVP_KDF "TLS1-PRF"), the
// master secret, the key block, Finished messages and record protection as
// a TLS stack does it (MAC-then-encrypt CBC, GCM with a 4-byte salt and an
// 8-byte explicit nonce). The record state of both directions lives in a
// context's engine record. Pure functions but for the direction state they
// are handed; thread-safe.
#ifndef HSMSIM_TLS_SESSION_H
#define HSMSIM_TLS_SESSION_H

#include <cstdint>
#include <string>

#include "engine_crypto.h"

namespace hsmsim {

// Version codes as requests carry them: 0 TLS 1.0, 1025 TLS 1.1, 2049
// TLS 1.2; hash types 1-6 (the MAC's, or for GCM the PRF's: 4 SHA-384,
// else SHA-256); ciphers 5/7 AES-128/256-CBC, 4/6 AES-128/256-GCM, 14
// 3DES-EDE-CBC.
struct TlsSuite {
    uint32_t version = 0, cipher = 0, hash = 0;
};

struct TlsCipher {
    size_t key_len = 0;
    size_t block = 0;  // 0: AEAD
    bool des3 = false;
};

// The cipher of a code, or null when the code is not served.
const TlsCipher *tls_cipher(uint32_t code);
// Version, cipher and hash together served (GCM only with TLS 1.2).
bool tls_served(const TlsSuite &s);
// The MAC length (the tag's, 16, for GCM).
size_t tls_mac_length(const TlsSuite &s);
// The IV a record carries in front of it: the block for CBC above TLS 1.0,
// the 8-byte explicit nonce for GCM, nothing for TLS 1.0.
size_t tls_explicit_iv(const TlsSuite &s);
// The protected length of `len` bytes with `pad_blocks` more blocks of
// padding (without the explicit IV).
size_t tls_sealed_length(const TlsSuite &s, size_t len, size_t pad_blocks);

// The PRF digest: MD5-SHA1 up to TLS 1.1, else SHA-384 for hash 4 and
// SHA-256 for the others (or the hash a verification names).
const char *tls_prf_digest(uint32_t version, uint32_t prf_hash);
uint32_t tls_prf(const char *digest, const uint8_t *secret, size_t secret_len,
                 const std::string &label, const EngineBytes &seed, size_t len, SecretBytes *out);
// The handshake hash a Finished covers: MD5 ‖ SHA-1 for the split PRF,
// else the PRF digest.
uint32_t tls_handshake_hash(const char *digest, const EngineBytes &messages, EngineBytes *out);

// One direction's record state: keys, the IV (TLS 1.0: the CBC chain;
// GCM: the salt) and, for TLS 1.0, the sequence number.
struct TlsDirection {
    SecretBytes mac_key, key, iv;
    uint64_t seq = 0;
};

// What a context holds for the offload family. A context no handshake ran
// on holds zero keys.
struct TlsRecordState {
    SecretBytes master;
    TlsDirection client_write, server_write;
};

// The master secret of a pre-master and the randoms, then the key block
// into both directions (their TLS 1.0 sequence numbers back to 0).
uint32_t tls_establish(const TlsSuite &s, const char *digest, const uint8_t *pre_master,
                       size_t pre_master_len, const uint8_t *client_random,
                       const uint8_t *server_random, TlsRecordState *state);
// The key block alone from a master secret the state holds.
uint32_t tls_derive_keys(const TlsSuite &s, const char *digest, const uint8_t *client_random,
                         const uint8_t *server_random, TlsRecordState *state);

// A Finished message: 14 00 00 0c ‖ PRF(master, label, hash(messages)).
constexpr size_t kTlsFinishedLen = 16;
uint32_t tls_finished(const char *digest, const SecretBytes &master, const std::string &label,
                      const EngineBytes &messages, uint8_t out[kTlsFinishedLen]);

// Protects `len` bytes as one record of content type `type`: `sealed_len`
// bytes out (the padding fills the room, CBC), after the explicit IV when
// the version carries one. TLS 1.0 uses and advances the direction's chain
// and sequence number; the others use `seq` and `explicit_iv`.
uint32_t tls_seal(const TlsSuite &s, TlsDirection &d, uint64_t seq, const uint8_t *explicit_iv,
                  uint8_t type, const uint8_t *data, size_t len, size_t sealed_len,
                  EngineBytes *out);
// Opens a record (without its explicit IV): `out` gets the decrypted
// bytes, padding and MAC included (GCM: the plaintext). Bad padding or MAC
// 0x0C, a GCM tag that does not match 0x12C.
uint32_t tls_open(const TlsSuite &s, TlsDirection &d, uint64_t seq, const uint8_t *explicit_iv,
                  uint8_t type, const uint8_t *record, size_t len, EngineBytes *out);

}  // namespace hsmsim

#endif

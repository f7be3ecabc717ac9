// TLS key derivation and record protection over OpenSSL: the PRF is
// EVP_KDF "TLS1-PRF", the ciphers and HMAC the engine's own.
#include "tls_session.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

#include "byte_order.h"

namespace hsmsim {

namespace {

// Version codes as a TlsSuite carries them, not as records do: wire_version() turns 0 into 0x0301,
// 1025 into 0x0302 and 2049 into 0x0303.
constexpr uint32_t kTls10 = 0, kTls11 = 1025, kTls12 = 2049;
constexpr size_t kGcmSalt = 4, kGcmExplicit = 8, kRandomLen = 32, kMasterLen = 48;

uint16_t wire_version(uint32_t version) {
    return version == kTls10 ? 0x0301 : version == kTls11 ? 0x0302 : 0x0303;
}

// seq ‖ type ‖ version ‖ length: the MAC's header and GCM's AAD.
EngineBytes record_header(uint32_t version, uint64_t seq, uint8_t type, size_t len) {
    // Thirteen bytes: 8 of sequence number, 1 of type, 2 of version, 2 of length. The length is
    // that of the plaintext, so tls_open() has to take off the tag, or the MAC and padding, before
    // calling.
    EngineBytes h(13);
    put_be64(h.data(), seq);
    h[8] = type;
    put_be16(h.data() + 9, wire_version(version));
    put_be16(h.data() + 11, static_cast<uint16_t>(len));
    return h;
}

uint32_t record_mac(const TlsSuite &s, const TlsDirection &d, uint64_t seq, uint8_t type,
                    const uint8_t *data, size_t len, EngineBytes *mac) {
    MacCtx m;
    EngineBytes h = record_header(s.version, seq, type, len);
    // A context no handshake ran on MACs with a zero key of the hash's size.
    SecretBytes key = d.mac_key;
    if (key.empty()) key.assign(tls_mac_length(s), 0);
    if (uint32_t rc = hmac_start(s.hash, key, &m)) return rc;
    if (uint32_t rc = mac_update(m.get(), h.data(), h.size())) return rc;
    if (uint32_t rc = mac_update(m.get(), data, len)) return rc;
    return mac_finish(m.get(), mac);
}

// The direction's key, or zeros of the cipher's size when none was made.
SecretBytes cipher_key(const TlsCipher &c, const TlsDirection &d) {
    return d.key.empty() ? SecretBytes(c.key_len, 0) : d.key;
}

// The 12-byte GCM nonce: the salt and the explicit part.
EngineBytes gcm_nonce(const TlsDirection &d, const uint8_t *explicit_iv) {
    // The salt stays zero unless the direction holds exactly 4 bytes of it. `explicit_iv` must
    // point to 8 bytes.
    EngineBytes n(kGcmSalt, 0);
    if (d.iv.size() == kGcmSalt) std::memcpy(n.data(), d.iv.data(), kGcmSalt);
    n.insert(n.end(), explicit_iv, explicit_iv + kGcmExplicit);
    return n;
}

// The CBC IV of a record: the explicit one, else (TLS 1.0) the chain.
EngineBytes cbc_iv(const TlsCipher &c, const TlsDirection &d, const uint8_t *explicit_iv) {
    if (explicit_iv) return EngineBytes(explicit_iv, explicit_iv + c.block);
    EngineBytes iv(c.block, 0);
    if (d.iv.size() == c.block) std::memcpy(iv.data(), d.iv.data(), c.block);
    return iv;
}

}  // namespace

// The values are key length, block size and whether it is 3DES. A block size of 0 marks GCM, and
// the code below branches on that. An unknown code gives null.
const TlsCipher *tls_cipher(uint32_t code) {
    static const TlsCipher kAes128Gcm{16, 0, false}, kAes256Gcm{32, 0, false},
        kAes128Cbc{16, 16, false}, kAes256Cbc{32, 16, false}, kDes3Cbc{24, 8, true};
    switch (code) {
        case 4:
            return &kAes128Gcm;
        case 5:
            return &kAes128Cbc;
        case 6:
            return &kAes256Gcm;
        case 7:
            return &kAes256Cbc;
        case 14:
            return &kDes3Cbc;
        default:
            return nullptr;
    }
}

bool tls_served(const TlsSuite &s) {
    const TlsCipher *c = tls_cipher(s.cipher);
    if (!c || (s.version != kTls10 && s.version != kTls11 && s.version != kTls12)) return false;
    if (s.hash < 1 || s.hash > 6) return false;
    // GCM suites exist from TLS 1.2 on, while the CBC ones are served in all three versions.
    return c->block || s.version == kTls12;
}

size_t tls_mac_length(const TlsSuite &s) {
    const TlsCipher *c = tls_cipher(s.cipher);
    // For GCM the tag takes the place of the MAC, whatever hash the suite names.
    if (c && !c->block) return kGcmTag;
    const EVP_MD *md = engine_md(s.hash);
    return md ? static_cast<size_t>(EVP_MD_get_size(md)) : 0;
}

size_t tls_explicit_iv(const TlsSuite &s) {
    const TlsCipher *c = tls_cipher(s.cipher);
    // TLS 1.0 sends no IV, since it chains from the record before. Later versions send one block
    // for CBC (16 bytes for AES, 8 for 3DES) and 8 bytes for GCM.
    if (!c || s.version == kTls10) return 0;
    return c->block ? c->block : kGcmExplicit;
}

size_t tls_sealed_length(const TlsSuite &s, size_t len, size_t pad_blocks) {
    const TlsCipher *c = tls_cipher(s.cipher);
    size_t n = len + tls_mac_length(s);
    if (!c || !c->block) return n;
    // Adding a block before rounding down leaves room for at least the padding length byte. With
    // AES and SHA-1, 100 bytes of data plus 20 of MAC give 128, and 108 plus 20 give 144, a whole
    // block of padding. Each of `pad_blocks` adds 16 more. The explicit IV is not counted.
    return (pad_blocks * c->block + n + c->block) / c->block * c->block;
}

const char *tls_prf_digest(uint32_t version, uint32_t prf_hash) {
    // Codes 0 and 1025 have a fixed PRF, so `prf_hash` matters only from 2049 on, where any value
    // but 4 and 5 means SHA-256.
    if (version <= 2048) return "MD5-SHA1";
    return prf_hash == 4 ? "SHA384" : prf_hash == 5 ? "SHA512" : "SHA256";
}

uint32_t tls_prf(const char *digest, const uint8_t *secret, size_t secret_len,
                 const std::string &label, const EngineBytes &seed, size_t len, SecretBytes *out) {
    EVP_KDF *kdf = EVP_KDF_fetch(engine_libctx(), "TLS1-PRF", nullptr);
    EVP_KDF_CTX *k = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context keeps its own reference to the KDF, so this one can go at once; freeing null
    // does nothing.
    EVP_KDF_free(kdf);
    if (!k) return kHsmInternal;
    // TLS1-PRF has no separate label, so label and seed are joined into one seed, label first.
    EngineBytes full(label.begin(), label.end());
    full.insert(full.end(), seed.begin(), seed.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t *>(secret),
                                          secret_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full.data(), full.size()),
        OSSL_PARAM_construct_end()};
    out->assign(len, 0);
    int ok = EVP_KDF_derive(k, out->data(), len, params);
    EVP_KDF_CTX_free(k);
    return ok == 1 ? 0 : kHsmInternal;
}

uint32_t tls_handshake_hash(const char *digest, const EngineBytes &messages, EngineBytes *out) {
    EVP_MD *md = EVP_MD_fetch(engine_libctx(), digest, nullptr);
    if (!md) return kHsmInternal;
    out->assign(static_cast<size_t>(EVP_MD_get_size(md)), 0);
    unsigned int n = 0;
    int ok = EVP_Digest(messages.data(), messages.size(), out->data(), &n, md, nullptr);
    EVP_MD_free(md);
    return ok == 1 ? 0 : kHsmInternal;
}

// Expands the master secret already in `state` into the keys of both directions.
uint32_t tls_derive_keys(const TlsSuite &s, const char *digest, const uint8_t *client_random,
                         const uint8_t *server_random, TlsRecordState *state) {
    const TlsCipher *c = tls_cipher(s.cipher);
    if (!c) return kHsmUnsupportedOpcode;
    const size_t mac = c->block ? tls_mac_length(s) : 0;
    // Only TLS 1.0 CBC derives a starting IV. Later CBC records carry their own, and GCM needs
    // just its salt.
    const size_t iv = c->block ? (s.version == kTls10 ? c->block : 0) : kGcmSalt;
    // The server's random comes first here, the reverse of the order in tls_establish(). Swapping
    // them gives keys the peer does not share.
    EngineBytes seed(server_random, server_random + kRandomLen);
    seed.insert(seed.end(), client_random, client_random + kRandomLen);
    SecretBytes block;
    if (uint32_t rc = tls_prf(digest, state->master.data(), state->master.size(), "key expansion",
                              seed, 2 * (mac + c->key_len + iv), &block))
        return rc;
    // AES-128-CBC with SHA-1 needs 2 * (20 + 16 + 0) = 72 bytes in TLS 1.2 and 2 * (20 + 16 + 16)
    // = 104 in TLS 1.0.
    const uint8_t *p = block.data();
    auto take = [&p](size_t n, SecretBytes *into) {
        into->assign(p, p + n);
        p += n;
    };
    // The block is cut in the order TLS lays down: MAC keys, cipher keys, IVs, the client's before
    // the server's each time. A length of 0 leaves that field empty and the position unmoved.
    take(mac, &state->client_write.mac_key);
    take(mac, &state->server_write.mac_key);
    take(c->key_len, &state->client_write.key);
    take(c->key_len, &state->server_write.key);
    take(iv, &state->client_write.iv);
    take(iv, &state->server_write.iv);
    state->client_write.seq = state->server_write.seq = 0;
    return 0;
}

uint32_t tls_establish(const TlsSuite &s, const char *digest, const uint8_t *pre_master,
                       size_t pre_master_len, const uint8_t *client_random,
                       const uint8_t *server_random, TlsRecordState *state) {
    EngineBytes seed(client_random, client_random + kRandomLen);
    seed.insert(seed.end(), server_random, server_random + kRandomLen);
    if (uint32_t rc = tls_prf(digest, pre_master, pre_master_len, "master secret", seed, kMasterLen,
                              &state->master))
        return rc;
    return tls_derive_keys(s, digest, client_random, server_random, state);
}

uint32_t tls_finished(const char *digest, const SecretBytes &master, const std::string &label,
                      const EngineBytes &messages, uint8_t out[kTlsFinishedLen]) {
    EngineBytes hash;
    SecretBytes verify;
    if (uint32_t rc = tls_handshake_hash(digest, messages, &hash)) return rc;
    if (uint32_t rc = tls_prf(digest, master.data(), master.size(), label, hash, 12, &verify))
        return rc;
    // Handshake header of a Finished message: type 0x14 and a 3-byte length of 12. With the verify
    // data, `out` receives 16 bytes.
    const uint8_t head[4] = {0x14, 0, 0, 0x0c};
    std::memcpy(out, head, 4);
    std::memcpy(out + 4, verify.data(), 12);
    return 0;
}

uint32_t tls_seal(const TlsSuite &s, TlsDirection &d, uint64_t seq, const uint8_t *explicit_iv,
                  uint8_t type, const uint8_t *data, size_t len, size_t sealed_len,
                  EngineBytes *out) {
    const TlsCipher *c = tls_cipher(s.cipher);
    if (!c) return kHsmUnsupportedOpcode;
    const bool chained = s.version == kTls10;
    // TLS 1.0 ignores the caller's number and counts in the direction itself, because each
    // record's IV comes from the one before. Its records must be sealed in sending order; for
    // later versions `d` is left unchanged.
    if (chained) seq = d.seq;
    SecretBytes key = cipher_key(*c, d);
    out->assign(explicit_iv, explicit_iv + tls_explicit_iv(s));
    EngineBytes body;
    if (!c->block) {
        EngineBytes tag, aad = record_header(s.version, seq, type, len);
        if (uint32_t rc =
                gcm_encrypt(key, gcm_nonce(d, explicit_iv), aad, data, len, kGcmTag, &body, &tag))
            return rc;
        body.insert(body.end(), tag.begin(), tag.end());
    } else {
        EngineBytes mac, plain(data, data + len),
            iv = cbc_iv(*c, d, chained ? nullptr : explicit_iv);
        if (uint32_t rc = record_mac(s, d, seq, type, data, len, &mac)) return rc;
        plain.insert(plain.end(), mac.begin(), mac.end());
        // There must be room for the padding length byte, and at most 256 bytes in all, since that
        // byte can only say up to 255.
        if (sealed_len < plain.size() + 1 || sealed_len - plain.size() > 256 ||
            sealed_len % c->block)
            return kHsmInvalidInput;
        // Each padding byte, the last included, holds the padding length without the length byte:
        // 120 bytes sealed to 128 get eight bytes of 7.
        plain.resize(sealed_len, static_cast<uint8_t>(sealed_len - plain.size() - 1));
        if (uint32_t rc = block_cipher(c->des3, BlockMode::Cbc, true, key, iv.data(), plain.data(),
                                       plain.size(), &body))
            return rc;
        // The last ciphertext block is the next record's IV. This and the count move on only once
        // encryption has succeeded.
        if (chained) d.iv.assign(body.end() - c->block, body.end());
    }
    if (chained) ++d.seq;
    out->insert(out->end(), body.begin(), body.end());
    return 0;
}

uint32_t tls_open(const TlsSuite &s, TlsDirection &d, uint64_t seq, const uint8_t *explicit_iv,
                  uint8_t type, const uint8_t *record, size_t len, EngineBytes *out) {
    const TlsCipher *c = tls_cipher(s.cipher);
    if (!c) return kHsmUnsupportedOpcode;
    const bool chained = s.version == kTls10;
    if (chained) seq = d.seq;
    SecretBytes key = cipher_key(*c, d);
    const size_t mac_len = tls_mac_length(s);
    if (!c->block) {
        if (len < kGcmTag) return kHsmTagMismatch;
        const size_t n = len - kGcmTag;
        EngineBytes tag(record + n, record + len), aad = record_header(s.version, seq, type, n);
        if (uint32_t rc = gcm_decrypt(key, gcm_nonce(d, explicit_iv), aad, record, n, tag, out))
            return rc;
        return 0;
    }
    // The shortest record holds a MAC and one padding length byte. Ruling out an empty one also
    // keeps the back() below valid.
    if (len == 0 || len % c->block || len < mac_len + 1) return kHsmMacMismatch;
    EngineBytes iv = cbc_iv(*c, d, chained ? nullptr : explicit_iv);
    if (uint32_t rc =
            block_cipher(c->des3, BlockMode::Cbc, false, key, iv.data(), record, len, out))
        return rc;
    if (chained) {
        // The chain takes the last block of the ciphertext, not of the decrypted data, matching
        // what tls_seal() stores.
        d.iv.assign(record + len - c->block, record + len);
        ++d.seq;
    }
    // Padding and MAC are both checked before either is reported, as TLS
    // stacks do against padding oracles.
    const size_t pad = out->back();
    // Keeps the subtraction for `data_len` from wrapping: a last byte of 255 in a 48-byte record
    // fails here.
    bool sound = pad + 1 + mac_len <= len;
    for (size_t i = 0; sound && i <= pad; ++i) sound = (*out)[len - 1 - i] == pad;
    // With bad padding the MAC still runs, over the length that no padding would leave, and the
    // answer is the same status as for a wrong MAC.
    const size_t data_len = sound ? len - pad - 1 - mac_len : len - mac_len;
    EngineBytes mac;
    if (uint32_t rc = record_mac(s, d, seq, type, out->data(), data_len, &mac)) return rc;
    // The comparison stands left of the && so that it runs even when the padding was bad.
    sound = same_bytes(mac.data(), out->data() + data_len, mac_len) && sound;
    return sound ? 0 : kHsmMacMismatch;
}

}  // namespace hsmsim

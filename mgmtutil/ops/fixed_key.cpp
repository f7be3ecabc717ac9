// The partition's fixed (pre-shared) key-backup key: stored as the owner
// signed it (type 66), or encrypted here under RSA-OAEP with the key of
// the HSM's certificate (type 35). Without a usable RSA key nothing is
// sent: the key never travels in clear.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "client_helpers.h"
#include "key_ops.h"
#include "ops_common.h"
#include "zym2_backup.h"
#include "zym2_certs.h"
#include "zym2_helpers.h"
#include "zym2_status.h"

namespace amberw {

namespace {

// Reads a key file and hands its content to the HSM in one of two forms, chosen by the caller's
// flag. With the flag set, the bytes go out as they stand together with a signature file;
// otherwise the HSM's certificate is fetched, its public key taken out and the bytes encrypted
// with it first. Both ways end in store, which makes the request and prints its failure. The key
// file is read before the server is selected, so a bad file costs no exchange.
constexpr uint32_t kShare = 31, kHsmCert = 2, kRsaEncryptFailed = 173;
constexpr uint8_t kSigned = 66, kEncrypted = 35;
constexpr size_t kCertBuf = 4096;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The whole key file; -1 or -3 after the message.
int read_key_file(const char *path, std::vector<uint8_t> *out) {
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        std::printf("storeFixedKey failed: unable to open file '%s':%s\n", path,
                    std::strerror(errno));
        return -1;
    }
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // Stops both an empty file and ftell's -1, which the cast to size_t below would turn into a
    // huge length.
    if (size <= 0) {
        std::fclose(f);
        std::printf("storeFixedKey failed: memory allocation failure\n");
        return -3;
    }
    out->assign(static_cast<size_t>(size), 0);
    size_t got = std::fread(out->data(), 1, out->size(), f);
    std::fclose(f);
    if (got == 0) {
        std::printf("storeFixedKey failed: file '%s' is empty!!!\n", path);
        return -3;
    }
    // Shrinks to the bytes really read, so that none of the zero filling is stored as key
    // material.
    out->resize(got);
    return 0;
}

// x carries the key material and y the signature, which is null with length 0 for the encrypted
// form. len is the length of the plain key for the encrypted form and 0 for the signed one.
int store(ServerConn *s, uint32_t len, uint8_t primary, uint8_t type, const uint8_t *x,
          uint32_t x_len, const uint8_t *y, uint32_t y_len) {
    uint32_t rc =
        Zym2StoreKBKShare1(s->session_handle, kShare, len, primary, type, x, x_len, y, y_len);
    if (rc != 0) std::printf("storeFixedKey failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

// The HSM certificate's RSA key; null after the message.
EVP_PKEY *hsm_rsa_key(ServerConn *s, BIO *bio) {
    std::vector<uint8_t> cert(kCertBuf);
    // Goes in as the capacity of the buffer and is used afterwards as the length of the
    // certificate.
    uint32_t len = static_cast<uint32_t>(cert.size());
    uint32_t rc = Zym2GetCert(s->session_handle, kHsmCert, cert.data(), &len);
    if (rc != 0) {
        std::printf("storeFixedKey failed: unable to fetch certificate, %s\n",
                    result_to_string(static_cast<int>(rc)));
        return nullptr;
    }
    // A short or failed write into the BIO gives a null certificate and ends in the same refusal
    // as text that does not parse as PEM.
    X509 *x = BIO_write(bio, cert.data(), static_cast<int>(len)) == static_cast<int>(len)
                  ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)
                  : nullptr;
    // X509_get_pubkey returns a reference of its own, so the certificate can be freed at once
    // while the key lives on. X509_free accepts null.
    EVP_PKEY *key = x ? X509_get_pubkey(x) : nullptr;
    X509_free(x);
    // No key, or one that is not RSA: refused, never stored in clear.
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        std::printf("storeFixedKey failed: unable to write certificate\n");
        return nullptr;
    }
    // The caller owns the key and must free it with EVP_PKEY_free.
    return key;
}

}  // namespace

int store_fixed_key(ServerConn *s, const char *key_file, uint8_t primary, int encrypted,
                    const char *signature_file) {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio) {
        std::printf("storeFixedKey failed: unable to allocate BIO\n");
        return -3;
    }
    std::vector<uint8_t> key;
    if (int rc = read_key_file(key_file, &key); rc != 0) return rc;
    select_server(s);
    if (encrypted) {
        uint8_t *sig = nullptr;
        uint32_t sig_len = 0;
        uint32_t rc = read_user_file(signature_file, &sig_len, &sig);
        if (rc != 0) return static_cast<int>(rc);
        // The result is kept in a variable so that the signature buffer, which belongs to this
        // function, is freed whether or not the store succeeded.
        int out = store(s, 0, primary, kSigned, key.data(), static_cast<uint32_t>(key.size()), sig,
                        sig_len);
        std::free(sig);
        return out;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(hsm_rsa_key(s, bio.get()),
                                                            EVP_PKEY_free);
    if (!rsa) return -1;
    // The size is that of the RSA modulus in bytes, 256 for a 2048-bit key, which is also the
    // length of one ciphertext.
    std::vector<uint8_t> blob(static_cast<size_t>(EVP_PKEY_get_size(rsa.get())));
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(rsa.get(), nullptr), EVP_PKEY_CTX_free);
    size_t out_len = blob.size();
    // The order matters: the padding can be set only after the init and must be set before the
    // encryption. OAEP with its default SHA-1 takes at most the modulus size less 42 bytes, so a
    // 2048-bit key accepts 214 bytes, and a longer key file fails here.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), blob.data(), &out_len, key.data(), key.size()) != 1) {
        std::printf("\nRsa pub encrypt failed on host\n");
        return static_cast<int>(kRsaEncryptFailed);
    }
    // Wipes the bytes but keeps the vector's size, so key.size() below still gives the length of
    // the plain key.
    OPENSSL_cleanse(key.data(), key.size());
    return store(s, static_cast<uint32_t>(key.size()), primary, kEncrypted, blob.data(),
                 static_cast<uint32_t>(out_len), nullptr, 0);
}

}  // namespace amberw

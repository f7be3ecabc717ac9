// Attestation: the signature is verified with no digest step, since the
// signed payload is the bare SHA-256 value (no DigestInfo around it).
#include "attest_check.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "conventions.h"

namespace keyutil {

namespace {

constexpr uint32_t kIssuedPartitionCert = 16;
constexpr uint32_t kCertBufLen = 4096;

// Anything but 1 counts as a failure, so the -1 of an unreadable certificate prints FAIL and
// returns 1 just as a mismatch does.
int verdict(int result) {
    std::printf("\n\tAttestation Check : [%s]\n", result == 1 ? "PASS" : "FAIL");
    return result == 1 ? 0 : 1;
}

bool zero_signature(const uint8_t *sig) {
    for (size_t i = 0; i < kAttestSignatureLen; ++i)
        if (sig[i]) return false;
    return true;
}

}  // namespace

uint8_t *hashSHA256(const uint8_t *data, size_t len) {
    uint8_t *digest = static_cast<uint8_t *>(std::malloc(32));
    unsigned int n = 0;
    // free() accepts null, so one branch covers both a failed allocation and a failed digest.
    if (!digest || EVP_Digest(data, len, digest, &n, EVP_sha256(), nullptr) != 1 || n != 32) {
        std::free(digest);
        return nullptr;
    }
    return digest;
}

int verifySignature(BIO *cert_pem, const uint8_t *sig, size_t sig_len, const uint8_t *data,
                    size_t data_len) {
    X509 *cert = cert_pem ? PEM_read_bio_X509(cert_pem, nullptr, nullptr, nullptr) : nullptr;
    if (!cert) {
        std::printf("Certificate null");
        return -1;
    }
    // The key is borrowed from cert and must not be freed here; cert has to stay alive until the
    // verify call is done.
    EVP_PKEY *key = X509_get0_pubkey(cert);
    EVP_PKEY_CTX *ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    int result = 0;
    // EVP_PKEY_verify can also return negative error codes; they are folded into 0, which leaves
    // -1 to mean that no certificate was read.
    if (ctx && EVP_PKEY_verify_init(ctx) == 1)
        result = EVP_PKEY_verify(ctx, sig, sig_len, data, data_len) == 1 ? 1 : 0;
    EVP_PKEY_CTX_free(ctx);
    X509_free(cert);
    return result;
}

int verifyAttestation(uint32_t session, const uint8_t *response, size_t len) {
    // The length test comes before the signature test, so the pointer computed for the latter
    // stays inside the reply.
    if (!response || len <= kAttestSignatureLen ||
        zero_signature(response + len - kAttestSignatureLen)) {
        // Asked for and not there: a reply without a signature never passes.
        std::printf("Signature is not generated, skipping attestation check");
        return verdict(0);
    }
    uint8_t cert[kCertBufLen] = {};
    uint32_t cert_len = kCertBufLen;
    StatusCode st = shell_sdk.get_cert(session, kIssuedPartitionCert, cert, &cert_len);
    if (st != 0) {
        std::printf("\n\tFailed to get certificate to verify attestation : %s",
                    Zym2ResultAsString(st));
        return 1;
    }
    if (cert_len == 0) {
        std::printf("BIO returned null");
        return 1;
    }
    // The BIO reads cert in place, so it is freed before the array goes out of scope, and its
    // length is capped at the 4096 bytes the array holds.
    BIO *bio =
        BIO_new_mem_buf(cert, static_cast<int>(cert_len > kCertBufLen ? kCertBufLen : cert_len));
    if (!bio) {
        std::printf("BIO returned null");
        return 1;
    }
    // For a 300-byte reply covered is 44: bytes 0 to 43 are hashed and bytes 44 to 299 are the
    // signature.
    const size_t covered = len - kAttestSignatureLen;
    uint8_t *digest = hashSHA256(response, covered);
    int result =
        digest ? verifySignature(bio, response + covered, kAttestSignatureLen, digest, 32) : 0;
    std::free(digest);
    BIO_free(bio);
    return verdict(result);
}

}  // namespace keyutil

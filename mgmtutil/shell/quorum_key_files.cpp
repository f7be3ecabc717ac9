// Readers of the quorum commands' own files: token files for delToken and
// the key, signature and verification-string files of a quorum key
// registration. The private key of registerMofnPubKey is only used to sign
// here; it is freed before the reader returns.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "quorum_files.h"
#include "quorum_ops.h"
#include "user_ops.h"

namespace amberw {

namespace {

// Turns the operator's files into the byte blocks the quorum commands send. The readers follow one
// pattern: open, check the size or the key, read in full, and on failure print a message and
// return -1. Files are held by unique_ptr, so the early returns close them. The two key readers
// fill their outputs step by step, so these count only after a return of 0.
constexpr int kMinModulusBits = 2041, kMaxModulusBits = 2048;
constexpr long kMaxVerificationText = 245;

// unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Gives -1 when fstat fails, which the callers' size tests refuse along with wrong lengths.
long file_size(FILE *f) {
    struct stat st {};
    return fstat(fileno(f), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The modulus and the right-aligned exponent of the key.
bool fill_key_block(EVP_PKEY *k, uint8_t block[kRsaBlockLen]) {
    BIGNUM *n = nullptr, *e = nullptr;
    // The pointers start null, so OpenSSL allocates the numbers, and hold_n and hold_e then
    // release them. A missing one is caught by the null tests in the return.
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e);
    Number hold_n(n, BN_free), hold_e(e, BN_free);
    const int half = kRsaBlockLen / 2;
    // BN_bn2binpad pads with zeros on the left and returns the width, or -1 if the number does not
    // fit. The modulus takes bytes 0 to 255 and the exponent 256 to 511, so 65537 ends as 01 00 01
    // in bytes 509 to 511.
    return n && e && BN_bn2binpad(n, block, half) == half &&
           BN_bn2binpad(e, block + half, half) == half;
}

// RSA PKCS #1 v1.5 over SHA-256 of the text.
bool sign_tag(EVP_PKEY *k, const char *tag, uint8_t signature[kRsaSignatureLen]) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Goes in as the room in signature and comes back as the bytes written; the last test refuses
    // any other length than 256.
    size_t len = kRsaSignatureLen;
    // Belongs to md after the init call, so it is not freed here.
    EVP_PKEY_CTX *pctx = nullptr;
    return md && EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, k) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
           EVP_DigestSign(md.get(), signature, &len, reinterpret_cast<const uint8_t *>(tag),
                          std::strlen(tag)) == 1 &&
           len == kRsaSignatureLen;
}

// Opens one of registerQuorumPubKey's files; null after the message.
File open_quorum_file(const char *path) {
    File f(std::fopen(path, "rb"));
    if (!f) std::printf("\nregisterQuorumPubKey failed: Failed to open %s\n", path);
    return f;
}

}  // namespace

int load_token_file(const char *path, ByteList *out) {
    out->clear();
    File f(std::fopen(path, "rb"));
    if (!f) {
        std::printf("Unable to open file %s\n", path);
        return -1;
    }
    const long size = file_size(f.get());
    // An empty file is accepted and means no tokens; any other size must be a whole multiple of
    // kTokenLen.
    if (size == 0) return 0;
    if (size < 0 || size % kTokenLen != 0) {
        std::printf("Improper token\n");
        return -1;
    }
    out->assign(static_cast<size_t>(size), 0);
    if (std::fread(out->data(), 1, out->size(), f.get()) != out->size()) {
        std::printf("Failed to read file %s\n", path);
        out->clear();
        return -1;
    }
    return 0;
}

int load_mofn_key(const char *key_path, const char *tag, uint8_t block[kRsaBlockLen],
                  uint8_t signature[kRsaSignatureLen]) {
    File f(std::fopen(key_path, "r"));
    if (!f) {
        std::printf("\n\t Failed to open %s\n", key_path);
        return -1;
    }
    // With no callback given, OpenSSL's default one asks on the terminal for the pass phrase of an
    // encrypted key.
    Key k(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) {
        std::printf("\n\t NULL/Invalid key in %s\n", key_path);
        return -1;
    }
    const int bits = EVP_PKEY_get_bits(k.get());
    // In this range the modulus takes exactly 256 bytes: 2040 bits fill 255, and the 2041st starts
    // one more. The signature then has its fixed 256 bytes too.
    if (bits < kMinModulusBits || bits > kMaxModulusBits) {
        std::printf("\n\tInvalid modulus length\n");
        return -1;
    }
    if (!fill_key_block(k.get(), block) || !sign_tag(k.get(), tag, signature)) {
        std::printf("\n\t NULL/Invalid key in %s\n", key_path);
        return -1;
    }
    return 0;
}

int load_quorum_key_files(const char *text_path, const char *signature_path, const char *key_path,
                          QuorumKeyFiles *out) {
    EVP_PKEY *key = nullptr;
    if (convert_rsa_pem_to_bytes(key_path, out->block, &key) != 0) {
        // EVP_PKEY_free accepts null, so this is right whether or not the conversion set the key.
        // Later steps need only the block.
        EVP_PKEY_free(key);
        std::printf("\nregisterQuorumPubKey failed: Failed to convert rsa pem to public key\n");
        return -1;
    }
    EVP_PKEY_free(key);
    File sig = open_quorum_file(signature_path);
    if (!sig) return -1;
    if (file_size(sig.get()) != static_cast<long>(kRsaSignatureLen)) {
        std::printf("\nregisterQuorumPubKey failed: Invalid signature length\n");
        return -1;
    }
    if (std::fread(out->signature, 1, kRsaSignatureLen, sig.get()) != kRsaSignatureLen) {
        std::printf("\nregisterQuorumPubKey failed: Error in reading %s\n", signature_path);
        return -1;
    }
    File text = open_quorum_file(text_path);
    if (!text) return -1;
    const long size = file_size(text.get());
    // A final newline counts as well: 245 characters followed by one make 246 bytes and are
    // refused.
    if (size < 1 || size > kMaxVerificationText) {
        std::printf("\nregisterQuorumPubKey failed: Error in %s\n", text_path);
        return -1;
    }
    // Holds just the file's bytes with no terminating zero, so its users must go by size().
    out->text.assign(static_cast<size_t>(size), 0);
    if (std::fread(out->text.data(), 1, out->text.size(), text.get()) != out->text.size()) {
        std::printf("\nregisterQuorumPubKey failed: Error in reading %s\n", text_path);
        return -1;
    }
    return 0;
}

}  // namespace amberw

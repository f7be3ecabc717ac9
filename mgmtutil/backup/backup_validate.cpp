// The validation of a finished backup: the digest over the directory's
// files in the validation order (precursor, configuration, users by type,
// keys in backup order, hash) and the partition's RSA signature of it,
// checked with the public key of the operator's partition certificate.
// Shell thread only.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup_dir.h"
#include "ops_common.h"
#include "zym2_helpers.h"
#include "zym2_host_crypto.h"

namespace amberw {

namespace {

// Result codes of the validation: kMissing for absent arguments or an overlong file path,
// kDigestFailed for hashing and for unreadable user files, kBadSignature for certificate and
// signature trouble, and kNoArgs for validateBackupSign alone.
constexpr int kMissing = 129, kDigestFailed = 173, kBadSignature = 239, kNoArgs = 128;
// Returned when the directory with its added slash reaches kBackupPathMax. The value fits a
// positive int, so the cast keeps it unchanged.
constexpr uint32_t kValidatePathTooLong = 0x44400084;
constexpr uint32_t kHashFileMax = 9000, kValidateUserBatch = 4096;

// Frees the digest context on each early return of validateCompleteBackup.
struct ValidationDigestFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Feeds one whole file into the digest. The name is appended as it is, so dir_slash must end in a
// slash: "/b/" and "precursor.data" give "/b/precursor.data".
int updateBackupHash(const char *dir_slash, const char *name, EVP_MD_CTX *md) {
    if (!dir_slash || !name || !md) return kMissing;
    std::string path = std::string(dir_slash) + name;
    if (path.size() >= kBackupPathMax) return kMissing;
    std::vector<uint8_t> buf(kHashFileMax);
    uint32_t len = 0;
    StatusCode rc = read_file(path.c_str(), buf.data(), kHashFileMax, &len);
    if (rc != 0) return static_cast<int>(rc);
    return feed_digest(md, buf.data(), len) ? 0 : kDigestFailed;
}

int updateBackupHashWithUsers(const char *dir, EVP_MD_CTX *md) {
    if (!dir || !md) return kMissing;
    std::vector<uint8_t> buf(kValidateUserBatch);
    // The same type order as in backup_contents. A hash depends on the order of its input, so the
    // two lists have to change together.
    for (uint32_t type : {kUserCO, kUserCU, kUserAU}) {
        uint32_t index = 0;
        // ReadUserInfo moves index on to the next batch and sets it to 0 after the last. An empty
        // batch also ends the type, without an error, so a type with no users adds nothing.
        do {
            uint32_t count = 0, size = 0;
            if (ReadUserInfo(type, &count, kValidateUserBatch, buf.data(), &index, &size, dir) != 0)
                return kDigestFailed;
            if (count == 0) break;
            // size is the length of one user record: 10 records of 200 bytes feed 2000 bytes.
            // Widening to size_t first keeps the product from wrapping at 32 bits.
            if (!feed_digest(md, buf.data(), size_t{size} * count)) return kDigestFailed;
        } while (index != 0);
    }
    return 0;
}

int updateBackupHashWithKeys(const char *dir, EVP_MD_CTX *md) {
    if (!dir || !md) return kMissing;
    std::vector<std::string> paths;
    int rc = list_key_files(dir, "key_", &paths);
    if (rc != 0) return rc == -1 ? static_cast<int>(kNoMemory) : rc;
    // A directory without key files fails the validation, with the same code as a failed listing.
    if (paths.empty()) return static_cast<int>(kNoMemory);
    std::vector<uint8_t> buf(kBackupFileMax);
    for (const std::string &path : paths) {
        uint32_t len = 0;
        StatusCode st = read_file(path.c_str(), buf.data(), kBackupFileMax, &len);
        if (st != 0) return static_cast<int>(st);
        if (!feed_digest(md, buf.data(), len)) return kDigestFailed;
    }
    return 0;
}

// Rebuilds the digest from the files alone, then has the signature checked against it. Each part
// must be fed in this order, and the first one that cannot be read ends the validation with its
// code.
int validateCompleteBackup(const char *dir, const char *cert_file) {
    if (!dir || !cert_file) return kMissing;
    std::string slash = std::string(dir) + "/";
    if (slash.size() >= kBackupPathMax) return static_cast<int>(kValidatePathTooLong);
    std::unique_ptr<EVP_MD_CTX, ValidationDigestFree> md(EVP_MD_CTX_new());
    if (!md) return static_cast<int>(kNoMemory);
    if (EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return kDigestFailed;
    if (int rc = updateBackupHash(slash.c_str(), "precursor.data", md.get())) return rc;

    uint8_t sig[kSignatureSize];
    uint32_t sig_len = 0;
    // The signature is read early but is not fed to the digest, since it is the value being
    // checked. A short file is refused, because the verification below assumes kSignatureSize
    // bytes.
    std::string sig_path = slash + "signature";
    if (StatusCode st = read_file(sig_path.c_str(), sig, sizeof sig, &sig_len))
        return static_cast<int>(st);
    if (sig_len != kSignatureSize) return kBadSignature;

    std::vector<uint8_t> buf(kConfigMax);
    uint32_t len = 0;
    if (ReadConfig(dir, buf.data(), &len) != 0) return -1;
    if (!feed_digest(md.get(), buf.data(), len)) return kDigestFailed;
    if (int rc = updateBackupHashWithUsers(dir, md.get())) return rc;
    if (int rc = updateBackupHashWithKeys(dir, md.get())) return rc;
    uint8_t hash[kHashMax];
    uint32_t hash_len = sizeof hash;
    // The hash goes in after the keys as the last input; nothing may be fed after it.
    if (ReadHash(dir, hash, &hash_len, 0, 0) != 0) return -1;
    if (!feed_digest(md.get(), hash, hash_len)) return kDigestFailed;
    uint8_t digest[32];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &n) != 1) return kDigestFailed;
    return validateBackupSign(cert_file, digest, n, sig);
}

// Returns 0 only for a signature that verifies. An unreadable or malformed certificate gives the
// same kBadSignature as a wrong signature, and the printed line tells them apart.
int validateBackupSign(const char *cert_file, const uint8_t *digest, uint32_t digest_len,
                       const uint8_t *signature) {
    if (!cert_file || !digest || !signature) return kNoArgs;
    BIO *bio = BIO_new(BIO_s_file());
    if (!bio) {
        std::printf("BIO_new failed.");
        return kBadSignature;
    }
    if (BIO_read_filename(bio, cert_file) != 1) {
        std::printf("BIO_read_filename failed.");
        BIO_free(bio);
        return kBadSignature;
    }
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // The certificate is a separate object once parsed, so the BIO can go before the result is
    // tested, which covers both outcomes.
    BIO_free(bio);
    if (!cert) {
        std::printf("Certificate null");
        return kBadSignature;
    }
    EVP_PKEY *key = X509_get_pubkey(cert);
    // X509_get_pubkey returns a reference that the caller must release, apart from the
    // certificate's own. If it returns null, ok becomes 0, and EVP_PKEY_free accepts the null.
    int ok = key ? verify_signature(key, signature, kSignatureSize, digest, digest_len, 1) : 0;
    EVP_PKEY_free(key);
    X509_free(cert);
    return ok == 1 ? 0 : kBadSignature;
}

}  // namespace amberw

// Key files on the host: the KEK and PEK key-pair writers, the key loader,
// and the owner-only opening every key file written here goes through.
// Stateless; any thread; every OpenSSL object is freed before return.
#include "host_key_files.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_writes.h"
#include "fixed_paths.h"
#include "zym2_host_crypto.h"

namespace {

// Generates EC and RSA key pairs into PEM files, loads keys back from PEM or DER, and builds the
// per-device file names. Both generators make the key in memory first and then share write_pair,
// which opens the two files through open_key_file and writes the private key before the public
// one. Failures print a message and come back as a status or a null key. The generators free their
// key themselves, while load_pkey hands its key to the caller.
StatusCode fail(const char *text) {
    std::printf("%s", text);
    ERR_clear_error();
    return ZYM2_HSM_UNCLASSIFIED;
}

// A BIO over a key file opened owner-only; NULL after the caller's message.
BIO *open_key_bio(const char *path) {
    int fd = hostcrypto::open_key_file(path);
    if (fd < 0) return nullptr;
    // BIO_CLOSE gives the descriptor to the BIO, so BIO_free closes it later. If no BIO was made,
    // the descriptor still belongs to this function and is closed here.
    BIO *bio = BIO_new_fd(fd, BIO_CLOSE);
    if (!bio) close(fd);
    return bio;
}

// Opens both files of a pair; false (nothing left open) after a message.
bool open_pair(const char *priv_path, const char *pub_path, BIO **priv, BIO **pub) {
    *priv = open_key_bio(priv_path);
    if (!*priv) {
        std::printf("unable to open private key file: %s\n", priv_path);
        return false;
    }
    *pub = open_key_bio(pub_path);
    if (!*pub) {
        std::printf("unable to open public key file: %s\n", pub_path);
        // Closes the private file but does not remove it; it was already created or emptied by
        // this point.
        BIO_free(*priv);
        return false;
    }
    return true;
}

// Writes an existing key and leaves its ownership with the caller. The chain stops at the first
// write that fails, and both BIOs are freed on either path. The private key goes out unencrypted,
// since no cipher is given, so load_pkey can read it without a pass phrase.
StatusCode write_pair(EVP_PKEY *key, bool with_params, const char *priv_path,
                      const char *pub_path) {
    BIO *priv = nullptr, *pub = nullptr;
    if (!open_pair(priv_path, pub_path, &priv, &pub)) return ZYM2_HSM_UNCLASSIFIED;
    StatusCode rc = ZYM2_SUCCESS;
    // The curve parameters form a PEM block of their own ahead of the key; PEM_read_bio_PrivateKey
    // skips it when loading.
    if (with_params && PEM_write_bio_Parameters(priv, key) != 1)
        rc = fail("unable to write curve parameters");
    else if (PEM_write_bio_PrivateKey_traditional(priv, key, nullptr, nullptr, 0, nullptr,
                                                  nullptr) != 1)
        rc = fail("failed to write private key");
    else if (PEM_write_bio_PUBKEY(pub, key) != 1)
        rc = fail("failed to write public key");
    BIO_free(priv);
    BIO_free(pub);
    return rc;
}

// Refuses to ask for a pass phrase: an encrypted key file fails to load.
int no_pass_phrase(char *, int, int, void *) {
    // Passing no callback at all would select OpenSSL's default one, which prompts on the
    // terminal.
    return 0;
}

}  // namespace

namespace hostcrypto {

int open_key_file(const char *path) {
    // O_NOFOLLOW looks only at the last part of the path, so links among its directories are still
    // followed. O_CLOEXEC keeps the descriptor out of programs this process starts.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // An existing file keeps its mode through O_CREAT; the truncation
    // above already emptied it before any key byte goes in.
    if (fchmod(fd, 0600) != 0) {
        // close may change errno, and the caller is promised the one from fchmod.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

StatusCode write_key_file(const char *path, const uint8_t *data, uint32_t len) {
    if (!path || !data) {
        std::printf("Null parameters are passed");
        return ZYM2_ERR_INVALID_INPUT;
    }
    int err = 0;
    return zym2::report_write(path,
                              zym2::write_whole_file(path, data, len, zym2::WriteKind::kTruncate,
                                                     zym2::kPrivateFileMode, &err),
                              err);
}

bool device_file_path(char *buf, size_t len, uint32_t dev, const char *name, uint32_t partition) {
    char hsm[256];
    if (!aw_fixed_path("/opt/hsm", hsm, sizeof hsm)) return false;
    // The partition follows the extension: device 0, partition 1 and kek_pri_key.pem give
    // /opt/hsm/vtqx0/kek_pri_key.pem_1 when the base is not moved.
    int n = std::snprintf(buf, len, "%s/vtqx%d/%s_%d", hsm, static_cast<int>(dev), name,
                          static_cast<int>(partition));
    // snprintf returns the full length without the final zero, so n equal to len already means a
    // cut path: the 32 characters of that example need 33 bytes.
    return n >= 0 && static_cast<size_t>(n) < len;
}

}  // namespace hostcrypto

extern "C" StatusCode generate_kek_ecc_key_pair(const char *curve_name, const char *priv_path,
                                                const char *pub_path) {
    if (!curve_name || !priv_path || !pub_path) return fail("Null parameters are passed");
    // Takes OpenSSL short names such as prime256v1; the NIST form P-256 is not one and ends as
    // unknown.
    int nid = OBJ_sn2nid(curve_name);
    if (nid == NID_undef) {
        std::printf("unknown curve name: %s\n", curve_name);
        return ZYM2_HSM_UNCLASSIFIED;
    }
    // Built only to learn whether the nid names a curve, then freed. A short name such as SHA256
    // has a nid but no curve, and stops here.
    EC_GROUP *group = EC_GROUP_new_by_curve_name(nid);
    if (!group) {
        std::printf("unable to create curve: %s\n", curve_name);
        ERR_clear_error();
        return ZYM2_HSM_UNCLASSIFIED;
    }
    EC_GROUP_free(group);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    EVP_PKEY *key = nullptr;
    StatusCode rc = ZYM2_SUCCESS;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1)
        rc = fail("failed to create key");
    else if (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, nid) != 1)
        rc = fail("failed to set EC key group");
    else if (EVP_PKEY_keygen(ctx, &key) != 1)
        rc = fail("failed to generate key");
    EVP_PKEY_CTX_free(ctx);
    // The files are opened only once a key exists, so a failed generation leaves an earlier pair
    // untouched.
    if (rc == ZYM2_SUCCESS) rc = write_pair(key, true, priv_path, pub_path);
    EVP_PKEY_free(key);
    return rc;
}

extern "C" StatusCode generate_kek_rsa_key_pair(uint32_t bits, const char *priv_path,
                                                const char *pub_path) {
    if (!priv_path || !pub_path) return fail("Null parameters are passed");
    BIGNUM *e = BN_new();
    // RSA_F4 is 65537, the usual public exponent.
    if (!e || BN_set_word(e, RSA_F4) != 1) {
        BN_free(e);
        return fail("failed to create big number");
    }
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY *key = nullptr;
    StatusCode rc = ZYM2_SUCCESS;
    // The size has no check of its own here; one that OpenSSL refuses ends in the same message as
    // a failed context.
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) != 1)
        rc = fail("failed to create key");
    else if (EVP_PKEY_keygen(ctx, &key) != 1)
        rc = fail("failed to generate key");
    EVP_PKEY_CTX_free(ctx);
    // The set1 call gave the context its own copy of the exponent, so this one must still be freed
    // here.
    BN_free(e);
    if (rc == ZYM2_SUCCESS) rc = write_pair(key, false, priv_path, pub_path);
    EVP_PKEY_free(key);
    return rc;
}

// Returns a key the caller must release with EVP_PKEY_free, or null after a printed message.
extern "C" EVP_PKEY *load_pkey(const char *path, int format, int kind) {
    if (!path) {
        std::printf("no keyfile specified");
        return nullptr;
    }
    BIO *bio = BIO_new(BIO_s_file());
    if (!bio) {
        std::printf("BIO_new failed");
        return nullptr;
    }
    EVP_PKEY *key = nullptr;
    bool pub = kind == ZYM2_KEY_KIND_PUBLIC;
    // The file is opened before format and kind are checked, so a missing file is reported first
    // even when those are wrong too.
    if (BIO_read_filename(bio, path) <= 0) {
        std::printf("Error opening %s \n", path);
    } else if ((format != ZYM2_KEY_FORMAT_DER && format != ZYM2_KEY_FORMAT_PEM) ||
               (kind != ZYM2_KEY_KIND_PUBLIC && kind != ZYM2_KEY_KIND_PRIVATE)) {
        std::printf("bad input format specified for key file");
    } else {
        // Public keys are expected in the SubjectPublicKeyInfo form, which is also what write_pair
        // produces in PEM.
        if (format == ZYM2_KEY_FORMAT_DER)
            key = pub ? d2i_PUBKEY_bio(bio, nullptr) : d2i_PrivateKey_bio(bio, nullptr);
        else
            key = pub ? PEM_read_bio_PUBKEY(bio, nullptr, no_pass_phrase, nullptr)
                      : PEM_read_bio_PrivateKey(bio, nullptr, no_pass_phrase, nullptr);
        if (!key) std::printf("PEM_read_bio_Key failed");
    }
    // Also closes the file, which BIO_read_filename opened for this BIO.
    BIO_free(bio);
    if (!key) ERR_clear_error();
    return key;
}

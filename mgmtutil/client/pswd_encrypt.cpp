// Password transport blocks (AES-256-CBC under a random IV of a password,
// the target session and the server's login nonce) and the print-out of the
// EC pre-generated key cache sizes.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "client_helpers.h"
#include "zym2_helpers.h"

namespace amberw {

namespace {

constexpr uint32_t kBadPassword = 0x40000206, kPswdEncryptNoMemory = 0x40000101, kNoKeyFile = 0x4000022b,
                   kBadBuffers = 0x40000102, kOpenFailed = 0x40000229, kBadLength = 0x40000117;
// Bounds in bytes, both inclusive. They also keep the plaintext length computed in encrypt_pswd2
// small.
constexpr uint32_t kMinPswd = 7, kMaxPswd = 32;

// The device's partition key file for a session handle (device in bits
// 31-30, partition in bits 29-24); -1 when the path does not fit.
int read_pek(uint32_t session, uint8_t key[32]) {
    char real[300];
    // Handle 0x42000005 gives device 1 and partition 2, hence /opt/hsm/vtqx1/pek.key_2. Partition
    // 0 takes the file ending in _master instead.
    uint32_t dev = session >> 30, part = (session >> 24) & 0x3F;
    int n =
        part ? std::snprintf(real, sizeof real, "%s/vtqx%u/%s_%u", "/opt/hsm", dev, "pek.key", part)
             : std::snprintf(real, sizeof real, "%s/vtqx%u/%s_master", "/opt/hsm", dev, "pek.key");
    char path[300];
    if (n < 0 || n >= 255 || !opt_path(real, path, sizeof path) || std::strlen(path) >= 255) {
        std::printf("encrypt_pswd2 failed. Invalid file length\n");
        return -1;
    }
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        std::printf("failed to read password encryption key from the file %s, error %x\n", path,
                    kOpenFailed);
        return static_cast<int>(kNoKeyFile);
    }
    // One byte more than a key, so an over-long file shows up as 33 bytes read and is refused,
    // instead of passing as its first 32 bytes.
    uint8_t buf[33];
    size_t got = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    if (got != 32) {
        std::printf("Invalid pek size %u\n", static_cast<unsigned>(got));
        return 129;
    }
    std::memcpy(key, buf, 32);
    OPENSSL_cleanse(buf, sizeof buf);
    return 0;
}

}  // namespace

// Writes the 16-byte IV followed by the ciphertext to out, which the caller must size for both.
// With an 8-byte password and a 16-byte nonce the plaintext is 8 + 4 + 16 = 28 bytes, padded to
// 32, and out_len becomes 48. out_len is set only on success, while out may already hold the IV
// after a failure.
uint32_t encrypt_pswd2(uint32_t session, const char *pswd, uint32_t len, uint8_t *out,
                       uint32_t *out_len, const uint8_t *key, uint32_t key_len,
                       const NonceBlock *nonce) {
    if (!pswd || len == 0) return kBadPassword;
    if (len < kMinPswd || len > kMaxPswd) {
        std::printf("min pswd len %d and max pswd len %d\n", kMinPswd, kMaxPswd);
        return kBadPassword;
    }
    if (!out || !out_len || !nonce || nonce->nonce_len > sizeof nonce->nonce) return kBadPassword;
    uint8_t aes_key[32] = {};
    // A key from the caller takes precedence, and at most 32 bytes of it are used. The partition's
    // key file is read only when no key is given.
    if (key && key_len) {
        std::memcpy(aes_key, key, key_len < 32 ? key_len : 32);
    } else if (int rc = read_pek(session, aes_key); rc != 0) {
        return static_cast<uint32_t>(rc);
    }
    size_t plain_len = len + 4 + nonce->nonce_len;
    // Between 1 and 16, never 0: a plaintext that already fills its blocks gets a whole extra one.
    // The vector is filled with the pad value first and the data then overwrites the front, which
    // leaves PKCS#7 padding at the end.
    size_t pad = 16 - plain_len % 16;
    std::vector<uint8_t> plain(plain_len + pad, static_cast<uint8_t>(pad));
    std::memcpy(plain.data(), pswd, len);
    // Drops the two device bits and stores the rest in big-endian order, so 0x42000005 becomes the
    // bytes 02 00 00 05.
    uint32_t target = session & 0x3fffffff;
    uint8_t be[4] = {static_cast<uint8_t>(target >> 24), static_cast<uint8_t>(target >> 16),
                     static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target)};
    std::memcpy(plain.data() + len, be, 4);
    std::memcpy(plain.data() + len + 4, nonce->nonce, nonce->nonce_len);
    uint8_t iv[16];
    uint32_t rc = 0;
    if (RAND_bytes(iv, sizeof iv) != 1) {
        std::printf("Failed to generate random\n");
        rc = kPswdEncryptNoMemory;
    }
    // After a random failure no context is made; the steps below are skipped through rc, and
    // freeing a null context is allowed.
    EVP_CIPHER_CTX *c = rc ? nullptr : EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    if (!rc && (!c || EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, aes_key, iv) != 1)) {
        std::printf("Expand the cipher key into the encryption key failed\n");
        rc = 129;
    }
    if (!rc) {
        EVP_CIPHER_CTX_set_padding(c, 0);  // the block carries its own padding
        std::memcpy(out, iv, sizeof iv);
        // The input is a whole number of blocks, so the final call adds no bytes and serves to
        // confirm that nothing is left over.
        if (EVP_EncryptUpdate(c, out + 16, &n1, plain.data(), static_cast<int>(plain.size())) !=
                1 ||
            EVP_EncryptFinal_ex(c, out + 16 + n1, &n2) != 1)
            rc = 129;
        else
            *out_len = static_cast<uint32_t>(16 + n1 + n2);
    }
    EVP_CIPHER_CTX_free(c);
    // Reached on success and on cipher errors alike, so the key and the plaintext password are
    // wiped before the memory is given up.
    OPENSSL_cleanse(aes_key, sizeof aes_key);
    OPENSSL_cleanse(plain.data(), plain.size());
    return rc;
}

// Passing no key makes encrypt_pswd2 pick the key file from the session handle.
uint32_t encrypt_pswd(uint32_t session, const char *pswd, uint32_t len, uint8_t *out,
                      uint32_t *out_len, const NonceBlock *nonce) {
    return encrypt_pswd2(session, pswd, len, out, out_len, nullptr, 0, nonce);
}

// With a path the records are appended under a server title, so several servers can share one
// file; without one they go to standard output. An error in the list ends the dump, but records
// already written stay.
uint32_t dump_pregen_cache(const char *out_path, const uint8_t *list, uint32_t len, int server_id) {
    if (!list || len == 0) return kBadBuffers;
    FILE *f = nullptr;
    if (out_path) {
        f = std::fopen(out_path, "a");
        if (!f) return kOpenFailed;
        char title[32];
        std::snprintf(title, sizeof title, "%s %d", "SERVER", server_id);
        std::fprintf(f, "\t----------------\n\t\t%s\n\t----------------\n\n", title);
    }
    uint32_t rc = 0;
    // Each record is a 4-byte type, a 4-byte length, both big-endian, and then that many bytes of
    // text.
    for (uint32_t at = 0; at < len;) {
        if (len - at < 8) {
            rc = kBadLength;
            break;
        }
        const uint8_t *e = list + at;
        uint32_t type = (uint32_t{e[0]} << 24) | (e[1] << 16) | (e[2] << 8) | e[3];
        uint32_t vlen = (uint32_t{e[4]} << 24) | (e[5] << 16) | (e[6] << 8) | e[7];
        if (vlen == 0) {
            rc = kBadBuffers;
            break;
        }
        // Compared by subtraction, because at + 8 + vlen could wrap in 32 bits. The check for 8
        // remaining bytes above keeps the subtraction from going below zero.
        if (vlen > len - at - 8) {
            rc = kBadLength;
            break;
        }
        std::string text(reinterpret_cast<const char *>(e + 8), vlen);
        text = text.c_str();  // stop at an embedded NUL
        // Advances before the name lookup, so a record of an unknown type is skipped instead of
        // being read again forever.
        at += 8 + vlen;
        const char *name = get_curve_name_from_type(type);
        if (!name) continue;
        // The value is decimal text. In a file, "300" is written as 0x0000012c and 255 as Not
        // Defined; on standard output the text is shown as received.
        unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
        if (f) {
            std::fprintf(f, "%s\n", name);
            if (value == 255)
                std::fprintf(f, "Not Defined\n");
            else
                std::fprintf(f, "0x%08lx\n", value);
        } else {
            std::printf("\t%-24s : %s\n", name, text.c_str());
        }
    }
    if (f) std::fclose(f);
    return rc;
}

}  // namespace amberw

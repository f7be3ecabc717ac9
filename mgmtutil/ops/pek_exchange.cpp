// The password-encryption key (PEK): derived with the HSM by genPEK, kept
// in the device's "pek.key" file, and handed to the HSM and to the
// server's handshake key by send_pek_to_server.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <mutex>

#include "client_helpers.h"
#include "device_files.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "request_channel.h"
#include "zym2_host_crypto.h"
#include "zym2_msg.h"
#include "zym2_status.h"

namespace amberw {

namespace {

constexpr uint8_t kRawPek = 249;
// The PEK sits at byte 13 of a 48-byte body, so kDeviceKeyLen may be at most 35.
constexpr size_t kPekBodyLen = 48, kPekAt = 13, kPekPathMax = 500;
constexpr uint16_t kOpPek = 29;
// The PEM starts at 56, right after the 32-byte nonce at 24. kRsaBlock is the 256 bytes of a
// 2048-bit modulus and has to follow the key size used in genPEKCommand.
constexpr size_t kNonceLen = 32, kPemMax = 1992, kPekExchangeBodyMax = 8192, kPemAt = 56,
                 kAnswerLen = 2048, kPekExchangeBlobMax = 512, kRsaBlock = 256;
constexpr size_t kPekExchangeLabelField = 50, kPekExchangeSerialAt = 82,
                 kPekExchangeSerialField = 34;

struct PekFiles {
    char priv[kDevicePathMax];
    char pub[kDevicePathMax];
};

// Reads the public PEM (at most kPemMax bytes) into pem.
bool read_public_pem(const char *path, Bytes *pem) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    // Room for one byte more than allowed shows an oversized file: 1993 bytes read means the PEM
    // is too long, while exactly 1992 passes.
    pem->assign(kPemMax + 1, 0);
    size_t n = std::fread(pem->data(), 1, pem->size(), f);
    std::fclose(f);
    pem->resize(n);
    return n > 0 && n <= kPemMax;
}

// Step 4: the host nonce and public key to the HSM, its encrypted nonce
// back into blob (at most kPekExchangeBlobMax bytes).
int do_generatePEK(ServerConn *s, const char *pub_path, const uint8_t *host_nonce, uint8_t *blob,
                   uint32_t *blob_len) {
    Bytes pem;
    if (!read_public_pem(pub_path, &pem)) {
        std::printf("generatePEK failed: invalid public key file\n");
        return -1;
    }
    const size_t body_len = pem.size() + kPemAt;
    if (body_len > kPekExchangeBodyMax) {
        std::printf("generatePEK failed: input length %d is greater thanmaximum data length %d\n",
                    static_cast<int>(body_len), static_cast<int>(kPekExchangeBodyMax));
        return -1;
    }
    // The body starts zeroed, so the bytes not set below go out as 0. For a PEM of 451 bytes the
    // body is 507 long and the word at 20 holds 483, the nonce and PEM together.
    Bytes body(body_len, 0), answer;
    put_be32(body.data() + 12, s->session_handle & kHandleMask);
    put_be32(body.data() + 20, static_cast<uint32_t>(pem.size() + kNonceLen));
    std::memcpy(body.data() + 24, host_nonce, kNonceLen);
    std::memcpy(body.data() + kPemAt, pem.data(), pem.size());
    int rc = own_request(s, kOpPek, body, kAnswerLen, &answer);
    // The whole 2048-byte answer is required, which also covers the reads at 16 and 20 below.
    rc = answer_verdict(
        rc, answer, kAnswerLen,
        {"generatePEK failed: %s\n", "generatePEK failed: invalid response from server",
         "generatePEK failed: %s\n"});
    // The verdict has already printed the message; a positive HSM status is folded into -1 here.
    if (rc != 0) return rc > 0 ? -1 : rc;
    // The answer holds the status at 0, the blob's length at 16 and the blob from 20 on.
    const uint32_t n = get_be32(answer.data() + 16);
    // The caller's buffer holds 512 bytes; a longer answer is not copied.
    if (n > kPekExchangeBlobMax || n > answer.size() - 20) {
        std::printf("generatePEK failed: %s\n", Zym2ResultAsString(kOutOfBounds));
        return -1;
    }
    std::memcpy(blob, answer.data() + 20, n);
    *blob_len = n;
    return 0;
}

// Step 5: raw RSA decryption of the HSM's nonce with the private PEM.
int decrypt_nonce(const char *priv_path, const uint8_t *blob, uint32_t blob_len,
                  uint8_t nonce[kRsaBlock]) {
    FILE *f = std::fopen(priv_path, "rb");
    EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    // The file is closed before the key is checked, so neither outcome leaves it open.
    if (f) std::fclose(f);
    if (!key) {
        std::printf("generatePEK failed: unable to get PEK private key from file %s\n", priv_path);
        return -1;
    }
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        std::printf("Failed to get key\n");
        EVP_PKEY_free(key);
        return -1;
    }
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Goes in as the buffer's size and must come back as 256: without padding the result is the
    // full block, leading zeros included.
    size_t out = kRsaBlock;
    // The chain stops at the first failing step, and both free calls below accept null, so one
    // path cleans up for all outcomes.
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, nonce, &out, blob, blob_len) == 1 && out == kRsaBlock;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) {
        std::printf("generatePEK failed: unable to decrypt HSM nonce using PEK private key\n");
        return -1;
    }
    return 0;
}

// A text of the HSM information record, cut to its field.
std::string field_text(const uint8_t *at, size_t field) {
    const char *p = reinterpret_cast<const char *>(at);
    // strnlen stops at the first zero or at the field's end, so a text that fills its field needs
    // no terminator.
    return std::string(p, strnlen(p, field));
}

}  // namespace

// The steps depend on each other: directory, key pair, exchange, decryption, HSM information,
// derivation, file, and then the send if the configuration asks for it.
int genPEKCommand(ServerConn *s) {
    if (!s) return -1;
    uint8_t host_nonce[kNonceLen];
    if (RAND_bytes(host_nonce, sizeof host_nonce) != 1) {
        std::printf("generatePEK failed: unable to generate rand bytes\n");
        return -1;
    }
    char dir[kDevicePathMax];
    if (!device_dir_path(dir, sizeof dir)) {
        std::printf("generatePEK failed: Invalid pek_dir length\n");
        return -1;
    }
    // The result is an errno value, not -1, so strerror takes it directly.
    if (int err = make_device_dir(dir); err != 0) {
        std::printf("generatePEK failed: unable to create pek_dir %s, error: %s\n", dir,
                    std::strerror(err));
        return -1;
    }
    PekFiles files;
    if (!device_file_path(files.priv, sizeof files.priv, s->session_handle, "pek_pri_key.pem")) {
        std::printf("generatePEK failed: Invalid priv_key_file length\n");
        return -1;
    }
    if (!device_file_path(files.pub, sizeof files.pub, s->session_handle, "pek_pub_key.pem")) {
        std::printf("generatePEK failed: Invalid pub_key_file length\n");
        return -1;
    }
    if (generate_kek_rsa_key_pair(2048, files.priv, files.pub) != 0) {
        std::printf("generationPEK failed: unable to generate RSA key pair\n");
        return -5;
    }
    uint8_t blob[kPekExchangeBlobMax];
    uint32_t blob_len = 0;
    if (int rc = do_generatePEK(s, files.pub, host_nonce, blob, &blob_len); rc != 0) return rc;
    uint8_t nonce[kRsaBlock];
    if (decrypt_nonce(files.priv, blob, blob_len, nonce) != 0) return -1;
    // Refreshes s->hsm_info, from which the label and serial are read below.
    if (int rc = getServerHSMInfo(s); rc != 0) {
        std::printf("generatePEK failed: unable to get HSM Info\n");
        OPENSSL_cleanse(nonce, sizeof nonce);
        return rc;
    }
    const std::string label = field_text(s->hsm_info, kPekExchangeLabelField);
    const std::string serial =
        field_text(s->hsm_info + kPekExchangeSerialAt, kPekExchangeSerialField);
    uint8_t digest[64];
    // The decrypted block is passed twice, with the host nonce in between; the host nonce must be
    // the one sent in do_generatePEK.
    uint32_t krc = KDF(nonce, sizeof nonce, label.c_str(), sizeof host_nonce, host_nonce,
                       sizeof nonce, nonce, 0, nullptr, serial.c_str(), digest);
    // Wiped before krc is looked at, so a failed derivation leaves no nonce behind either.
    OPENSSL_cleanse(nonce, sizeof nonce);
    if (krc != 0) return static_cast<int>(krc);
    char pek_path[kDevicePathMax];
    if (!device_file_path(pek_path, sizeof pek_path, s->session_handle, "pek.key")) {
        std::printf("generatePEK failed: Invalid pek file length\n");
        OPENSSL_cleanse(digest, sizeof digest);
        return -1;
    }
    int rc = 0;
    // Only the first kDeviceKeyLen bytes of the 64-byte digest become the PEK.
    if (write_private_file(pek_path, digest, kDeviceKeyLen) != 0) {
        std::printf("generatePEK failed: unable to write PEK to the file '%s'\n", pek_path);
        rc = -1;
    } else if (s->config && s->config->pek_to_server) {
        // Reads the PEK back from its file, so it can only follow a successful write.
        rc = send_pek_to_server(s);
    }
    OPENSSL_cleanse(digest, sizeof digest);
    // The pair served only this exchange, so both files go even when the write or the send failed;
    // rc still carries that failure.
    unlink(files.priv);
    unlink(files.pub);
    return rc;
}

// Works from the stored file alone and needs an open session. The path built here must name the
// file genPEKCommand writes through device_file_path.
int send_pek_to_server(ServerConn *s) {
    if (!s || s->session_handle == 0) return -1;
    char real[kPekPathMax], path[kPekPathMax];
    int n = std::snprintf(real, sizeof real, "%s/vtqx%d/%s%d", "/opt/hsm/",
                          static_cast<int>(kMgmtDevice), "pek.key_",
                          static_cast<int>(partition_of(s->session_handle)));
    // snprintf returns the length it wanted, so a value of 500 or more means the path was cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof real || !opt_path(real, path, sizeof path)) {
        std::printf("generatePEK failed: Invalid file_name length\n");
        return -1;
    }
    uint8_t pek[kDeviceKeyLen];
    int rc = read_exact_file(path, pek, sizeof pek);
    // -1 is passed on without a message here; other failures are reported with the path.
    if (rc == -1) return -1;
    if (rc != 0) {
        std::printf("Unable to read PEK file %s\n", path);
        return -1;
    }
    // Set before the message goes out, and kept even if the send fails.
    std::memcpy(s->handshake_key, pek, sizeof pek);
    uint8_t body[kPekBodyLen] = {};
    std::memcpy(body + kPekAt, pek, sizeof pek);
    // Each copy of the PEK is wiped as soon as the next one exists: pek after body, body after
    // msg, and msg after the send.
    OPENSSL_cleanse(pek, sizeof pek);
    Bytes msg = raw_message(kRawPek, body, sizeof body);
    OPENSSL_cleanse(body, sizeof body);
    // The session handle is written into the header in place, so this must come before the send.
    reinterpret_cast<DaemonMsgHeader *>(msg.data())->sess_handle = s->session_handle;
    {
        // The lock covers only the send; the message is built and wiped outside it.
        std::lock_guard<std::mutex> lock(s->mutex);
        rc = server_send_request(s, msg.data(), kModeRaw, 0, static_cast<uint32_t>(msg.size()));
    }
    OPENSSL_cleanse(msg.data(), msg.size());
    return rc;
}

}  // namespace amberw

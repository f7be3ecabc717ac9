// The key-encryption key (KEK): a host key pair by the partition's method,
// the HSM's answer, the master key both ends compute, kept in the device's
// "kek.key" file. The PEM files go once the HSM exchange has run.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "client_helpers.h"
#include "device_files.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "zym2_derive.h"
#include "zym2_host_crypto.h"
#include "zym2_host_tools.h"
#include "zym2_status.h"

namespace amberw {

namespace {

// Byte 86 of partition_info picks the method; 512 is the room offered for the HSM's answer.
constexpr size_t kKekMethodAt = 86, kNonceLen = 32, kAnswerMax = 512;
// The label takes bytes 0 to 49 of the HSM information record and the serial bytes 82 to 115, so
// the record must hold at least 116 bytes.
constexpr size_t kKekExchangeLabelField = 50, kKekExchangeSerialAt = 82, kKekExchangeSerialField = 34;

// The priv and pub paths are handed to the key generators; hsm_pub is only formed and unlinked
// here.
struct KekFiles {
    char hsm_pub[kDevicePathMax];
    char priv[kDevicePathMax];
    char pub[kDevicePathMax];
};

// Runs before any key is made, so a path that does not fit ends the command with no PEM file
// written by it.
bool form_paths(uint32_t handle, KekFiles *f) {
    if (!device_file_path(f->hsm_pub, sizeof f->hsm_pub, handle, "kek_hsm_pub_key.pem")) {
        std::printf("generateKEK failed: Invalid hsm_pub_key_file length\n");
        return false;
    }
    if (!device_file_path(f->priv, sizeof f->priv, handle, "kek_pri_key.pem")) {
        std::printf("generateKEK failed: Invalid priv_key_file length\n");
        return false;
    }
    if (!device_file_path(f->pub, sizeof f->pub, handle, "kek_pub_key.pem")) {
        std::printf("generateKEK failed: Invalid pub_key_file length\n");
        return false;
    }
    return true;
}

// The results of unlink are ignored, so a file that was never created does no harm.
void remove_files(const KekFiles &f) {
    unlink(f.hsm_pub);
    unlink(f.priv);
    unlink(f.pub);
}

// The HSM information texts, each cut to its field.
void field(const uint8_t *at, size_t n, char *out) {
    // out needs n + 1 bytes. All n bytes are copied, and the added zero ends a text that fills its
    // field.
    std::memcpy(out, at, n);
    out[n] = 0;
}

// Steps 6 and 7, after the HSM exchange: the master key into "kek.key".
// A KEK file name that cannot be formed leaves the PEM files (*keep).
int finish_kek(ServerConn *s, bool rsa, const uint8_t *nonce, const uint8_t *answer,
               uint32_t answer_len, bool *keep) {
    // The label and serial are read from s->hsm_info below, so this call has to succeed first.
    if (getServerHSMInfo(s) != 0) {
        std::printf("generateKEK failed: unable to get HSM Info\n");
        return -1;
    }
    char label[kKekExchangeLabelField + 1], serial[kKekExchangeSerialField + 1];
    field(s->hsm_info, kKekExchangeLabelField, label);
    field(s->hsm_info + kKekExchangeSerialAt, kKekExchangeSerialField, serial);
    uint8_t master[64];
    // No key or path is passed, only the session handle, so the PEM files have to stay in place
    // until this has returned. The nonce must be the one sent to the HSM.
    if (compute_master_key(kMgmtDevice, s->session_handle, rsa ? 1 : 0, nonce, answer, answer_len,
                           label, serial, master) != 0) {
        std::printf("generateKEK failed: unable to compute master key\n");
        return -5;
    }
    char path[kDevicePathMax];
    int rc = 0;
    if (!device_file_path(path, sizeof path, s->session_handle, "kek.key")) {
        std::printf("generateKEK failed: Invalid kek file length\n");
        *keep = true;
        // Falls through instead of returning, so that the master key is still wiped below.
        rc = -1;
    } else if (write_private_file(path, master, kDeviceKeyLen) != 0) {
        std::printf("generateKEK failed: unable to write the KEK to file '%s': %s\n", path,
                    Zym2ResultAsString(0x40000229));
        rc = -1;
    } else {
        std::printf("KEK is written to the file '%s'\n", path);
    }
    OPENSSL_cleanse(master, sizeof master);
    return rc;
}

}  // namespace

int generatekekCommand(ServerConn *s) {
    if (!s) return -1;
    select_server(s);
    // Any nonzero byte means RSA with 2048 bits; zero means ECC on secp521r1. The same choice goes
    // to the HSM call and to compute_master_key, and the three must agree.
    const bool rsa = s->partition_info[kKekMethodAt] != 0;
    std::printf("\nGenerating KEK using %s\n", rsa ? "RSA" : "ECC");
    uint8_t nonce[kNonceLen];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        std::printf("generateKEK failed: unable to generate rand bytes\n");
        return -5;
    }
    KekFiles files;
    if (!form_paths(s->session_handle, &files)) return -1;
    uint32_t made = rsa ? generate_kek_rsa_key_pair(2048, files.priv, files.pub)
                        : generate_kek_ecc_key_pair("secp521r1", files.priv, files.pub);
    if (made != 0) {
        std::printf("generateKEK failed: unable to generate %s key pair\n", rsa ? "RSA" : "ECC");
        return -1;
    }
    uint8_t answer[kAnswerMax];
    // Goes in as the buffer's capacity and is passed on to finish_kek as the answer's length.
    uint32_t answer_len = sizeof answer;
    uint32_t rc = Zym2GenKeyEncKeyNew(s->session_handle, rsa ? 1 : 0, nonce, &answer_len, answer);
    if (rc != 0) {
        std::printf("generateKEK failed : %s\n", result_to_string(static_cast<int>(rc)));
        remove_files(files);
        return static_cast<int>(rc);
    }
    bool keep = false;
    int result = finish_kek(s, rsa, nonce, answer, answer_len, &keep);
    // Runs after success and failure alike, since the PEM files are of no use once kek.key is
    // written or the derivation has failed.
    if (!keep) remove_files(files);
    return result;
}

}  // namespace amberw

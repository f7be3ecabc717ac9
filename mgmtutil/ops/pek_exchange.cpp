// The password-encryption key (PEK): derived with the HSM by genPEK, kept
// in the device's "pek.key" file, and handed to the HSM and to the
// server's handshake key by send_pek_to_server.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "client_helpers.h"
#include "device_files.h"
#include "hsm_ops.h"
#include "request_channel.h"
#include "zym2_msg.h"

namespace amberw {

namespace {

constexpr uint8_t kRawPek = 249;
constexpr size_t kPekBodyLen = 48, kPekAt = 13, kPekPathMax = 500;

}  // namespace

int send_pek_to_server(ServerConn *s) {
    if (!s || s->session_handle == 0) return -1;
    char real[kPekPathMax], path[kPekPathMax];
    int n = std::snprintf(real, sizeof real, "%s/vtqx%d/%s%d", "/opt/hsm/",
                          static_cast<int>(kMgmtDevice), "pek.key_",
                          static_cast<int>(partition_of(s->session_handle)));
    if (n < 0 || static_cast<size_t>(n) >= sizeof real || !opt_path(real, path, sizeof path)) {
        std::printf("generatePEK failed: Invalid file_name length\n");
        return -1;
    }
    uint8_t pek[kDeviceKeyLen];
    int rc = read_exact_file(path, pek, sizeof pek);
    if (rc == -1) return -1;
    if (rc != 0) {
        std::printf("Unable to read PEK file %s\n", path);
        return -1;
    }
    std::memcpy(s->handshake_key, pek, sizeof pek);
    uint8_t body[kPekBodyLen] = {};
    std::memcpy(body + kPekAt, pek, sizeof pek);
    OPENSSL_cleanse(pek, sizeof pek);
    Bytes msg = raw_message(kRawPek, body, sizeof body);
    OPENSSL_cleanse(body, sizeof body);
    reinterpret_cast<DaemonMsgHeader *>(msg.data())->sess_handle = s->session_handle;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        rc = server_send_request(s, msg.data(), kModeRaw, 0, static_cast<uint32_t>(msg.size()));
    }
    OPENSSL_cleanse(msg.data(), msg.size());
    return rc;
}

}  // namespace amberw

// Fuzz target: every file the operations read from outside, with the
// input as its content. The first byte chooses the file: the card user's
// public key PEM, the PEK file under AW_ROOT, an officer's signature file,
// the fixed key with the owner's signature file, or the HSM certificate the
// fixed key is encrypted for (answered by the request hook). No file may
// make a read or write pass a buffer; a PEM that converts fills the
// modulus half of the key block from its first byte.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_files.h"
#include "hook_feed.h"
#include "hsm_ops.h"
#include "key_ops.h"
#include "user_ops.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

int sink(amberw::ServerLink *, const void *, size_t len) {
    return static_cast<int>(len);
}

const std::string &root() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/aw-fuzz-ops-XXXXXX";
        std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
        setenv("AW_ROOT", d.c_str(), 1);
        mkdir((d + "/hsm").c_str(), 0700);
        mkdir((d + "/hsm/vtqx0").c_str(), 0700);
        return d;
    }();
    return dir;
}

void write_file(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// The certificate read answered with the file: its length word
// (big-endian), then its bytes.
const uint8_t *g_cert = nullptr;
size_t g_cert_len = 0;

StatusCode cert_answer(uint32_t, uint32_t, void *msg) {
    auto *req = static_cast<ApiRequest *>(msg);
    if (req->req_class == 9 && req->n_out >= 2) {
        std::memset(req->out_ptr[0], 0, req->out_size[0]);
        auto *head = static_cast<uint8_t *>(req->out_ptr[0]);
        if (req->out_size[0] >= 4) {
            const uint32_t n = static_cast<uint32_t>(g_cert_len);
            head[0] = static_cast<uint8_t>(n >> 24);
            head[1] = static_cast<uint8_t>(n >> 16);
            head[2] = static_cast<uint8_t>(n >> 8);
            head[3] = static_cast<uint8_t>(n);
        }
        size_t n = g_cert_len < req->out_size[1] ? g_cert_len : req->out_size[1];
        std::memcpy(req->out_ptr[1], g_cert, n);
        req->out_size[1] = static_cast<uint32_t>(n);
    } else {
        for (uint32_t i = 0; i < req->n_out; ++i) req->out_size[i] = 0;
    }
    req->status = 0;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (size < 1) return 0;
    const std::string &dir = root();
    static amberw::ServerConfig cfg = [] {
        amberw::ServerConfig c{};
        std::snprintf(c.hostname, sizeof c.hostname, "127.0.0.1");
        return c;
    }();
    amberw::ServerConn s;
    s.config = &cfg;
    s.session_handle = 0x01000002;
    s.connected = 1;
    s.link.fd = -1;
    s.link.write = sink;
    const std::string file = dir + "/input.bin";
    const uint8_t *body = data + 1;
    const size_t len = size - 1;
    hookfeed::install(nullptr, 0);
    switch (data[0] % 5) {
        case 0: {
            write_file(file, body, len);
            uint8_t block[amberw::kHsmRsaPubKeyLen];
            EVP_PKEY *key = nullptr;
            if (amberw::convert_rsa_pem_to_bytes(file.c_str(), block, &key) == 0) {
                check(key && block[0] != 0);
                EVP_PKEY_free(key);
            }
            break;
        }
        case 1: {
            char path[amberw::kDevicePathMax];
            if (amberw::device_file_path(path, sizeof path, s.session_handle, "pek.key"))
                write_file(path, body, len);
            amberw::send_pek_to_server(&s);
            break;
        }
        case 2:
            write_file(file, body, len);
            amberw::unlockCO_on_node(&s, "officer", file.c_str(), 1);
            break;
        case 3:
            write_file(file, body, len);
            amberw::store_fixed_key(&s, file.c_str(), 1, 1, file.c_str());
            break;
        default: {
            static const uint8_t key[32] = {1, 2, 3};
            write_file(file, key, sizeof key);
            g_cert = body;
            g_cert_len = len;
            kst_mgmt_request_handler_func_pointer = cert_answer;
            amberw::store_fixed_key(&s, file.c_str(), 1, 0, nullptr);
        }
    }
    s.config = nullptr;
    return 0;
}

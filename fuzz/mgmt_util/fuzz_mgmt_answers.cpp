// Fuzz target: the utility's answer readers fed from a link that returns
// the input. The first byte chooses the reader: the handshake (version and
// server information), the membership answer, or an end-to-end answer of
// an active session. Nothing may read past the answer it was given, and an
// accepted membership table stays within its 32 entries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "e2e_layer.h"
#include "keepalive.h"
#include "request_channel.h"
#include "server_table.h"

namespace {

const uint8_t *g_in = nullptr;
size_t g_left = 0;

int feed(amberw::ServerLink *, void *buf, size_t size, int) {
    if (g_left == 0) return amberw::MGMT_ERR_TIMEOUT;
    size_t n = size < g_left ? size : g_left;
    std::memcpy(buf, g_in, n);
    g_in += n;
    g_left -= n;
    return static_cast<int>(n);
}

int sink(amberw::ServerLink *, const void *, size_t len) {
    return static_cast<int>(len);
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (size < 1) return 0;
    static amberw::ServerConfig cfg = [] {
        amberw::ServerConfig c{};
        std::snprintf(c.hostname, sizeof c.hostname, "127.0.0.1");
        std::snprintf(c.e2e_ciphers, sizeof c.e2e_ciphers, "ECDHE-RSA-AES256-GCM-SHA384");
        c.e2e_curve_nid = 415;
        return c;
    }();
    amberw::ServerConn s;
    s.config = &cfg;
    s.link.fd = -1;
    s.link.read_timeout = feed;
    s.link.write = sink;
    s.connected = 1;
    s.last_activity = amberw::keepalive_now_us();
    g_in = data + 1;
    g_left = size - 1;
    switch (data[0] % 3) {
        case 0:
            amberw::serverHandShakeCommand(&s);
            check(s.partition_name[15] == 0);
            break;
        case 1: {
            amberw::ClusterInfo info{};
            if (amberw::getClusterInfo(&s, &info) == 0) {
                check(info.count <= 32);
                for (uint64_t i = 0; i < info.count; ++i)
                    check(std::memchr(info.nodes[i].hostname, 0, 128) != nullptr);
            }
            break;
        }
        case 2: {
            amberw::E2eHandle h;
            h.ctx = SSL_CTX_new(TLS_client_method());
            h.ssl = SSL_new(h.ctx);
            h.rbio = BIO_new(BIO_s_mem());
            h.wbio = BIO_new(BIO_s_mem());
            SSL_set_bio(h.ssl, h.rbio, h.wbio);
            SSL_set_connect_state(h.ssl);
            h.active = 1;
            h.recv_seq = 1;
            s.e2e = &h;
            DaemonMsgHeader hdr{};
            amberw::Bytes body;
            amberw::e2e_decrypt_response(&s, &hdr, g_in, g_left, &body);
            check(body.size() <= g_left);
            s.e2e = nullptr;
            SSL_free(h.ssl);
            SSL_CTX_free(h.ctx);
            h.ssl = nullptr;
            h.ctx = nullptr;
            break;
        }
    }
    s.connected = 0;
    s.config = nullptr;
    return 0;
}

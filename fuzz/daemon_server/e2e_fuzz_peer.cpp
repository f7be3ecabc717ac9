// Start of the e2e fuzz targets (see e2e_fuzz_peer.h).
#include "e2e_fuzz_peer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon_conf.h"
#include "log.h"
#include "temp_dir.h"
#include "testpki.h"

namespace {

// Members are destroyed in reverse order, so the HSM context goes before the folder that holds its
// PKI files.
struct Peer {
    aw::TempDir dir{"aw-fuzz-e2e"};  // removed with the PKI files at exit
    std::unique_ptr<hsmsim::E2eServerContext> hsm_ctx;
};

// Runs once, through the static in e2e_fuzz_hsm_context; the static Peer keeps the returned
// pointer valid after the call.
Peer *make_peer() {
    static Peer p;
    aw::testpki::TestPki pki = aw::testpki::write_test_pki(p.dir.path());
    std::strcpy(conf.e2e_ciphers, "ECDHE-RSA-AES128-GCM-SHA256");
    conf.e2e_named_curveid = 415;
    std::snprintf(conf.e2e_owner_crt_path, sizeof conf.e2e_owner_crt_path, "%s",
                  pki.e2e_owner_ca.c_str());
    hsmsim::E2eTls tls;
    tls.cert = pki.e2e_server.cert;
    tls.key = pki.e2e_server.key;
    std::string err;
    p.hsm_ctx = hsmsim::E2eServerContext::create(tls, &err);
    if (!p.hsm_ctx) std::abort();
    // Every entry is formatted, none is kept.
    log_fp = std::fopen("/dev/null", "w");
    log_level = AW_LOG_ERR | AW_LOG_INF | AW_LOG_DBG;
    return &p;
}

// Two round trips: the client's opening flight gets the server's flight, then the client's second
// flight gets the closing message that e2e_server_finish_msg checks. Any failed step returns
// false.
bool handshake(E2eHandle *h, hsmsim::E2eServerSession &s) {
    std::vector<uint8_t> buf(15944);
    uint32_t n = 0;
    hsmsim::Bytes flight, finish;
    std::string err;
    if (!client_handshake(h, nullptr, 0, buf.data(), buf.size(), &n)) return false;
    if (!s.take_flight(buf.data(), n, &flight, &err)) return false;
    // Overwrites buf and n, which is fine only because take_flight has already read the opening
    // flight.
    if (!client_handshake(h, flight.data(), flight.size(), buf.data(), buf.size(), &n))
        return false;
    if (!s.take_flight(buf.data(), n, &finish, &err)) return false;
    return e2e_server_finish_msg(h, finish.data(), finish.size());
}

}  // namespace

hsmsim::E2eServerContext &e2e_fuzz_hsm_context() {
    static Peer *p = make_peer();
    return *p->hsm_ctx;
}

E2eHandle *e2e_fuzz_ready_handle(std::unique_ptr<hsmsim::E2eServerSession> *session) {
    std::string err;
    *session = hsmsim::E2eServerSession::create(e2e_fuzz_hsm_context(), "", &err);
    // Must follow the session's creation, whose context argument fills in conf on the first call.
    E2eHandle *h = setup_e2e_encryption();
    // The null tests come first, so handshake never dereferences an empty session.
    if (!*session || !h || !handshake(h, **session)) std::abort();
    return h;
}

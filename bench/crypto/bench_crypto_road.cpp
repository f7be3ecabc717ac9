// AES-256-CBC encryption of 1024 and 16272 bytes (the largest an e2e
// record carries) through the SDK's client build, the real
// kst_client_daemon (a child process) and one simulated node, blocking, on
// 1 and 8 application threads. In the same run, the floor of any road over
// TLS: a raw TLS 1.2 echo on loopback that takes a request of the same size
// (the data, the 56-byte message header and the 64-byte request part) and
// answers with the same size as the road's answer (the data and the
// header). The node's EVP cost alone is bench_hsmsim_crypto.
// Run: build/bench/crypto/bench_crypto_road (from a build with tests).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto_host.h"
#include "road_rig.h"
#include "zym2_crypto.h"
#include "zym2_wrap.h"

namespace {

constexpr int kMaxThreads = 8;
constexpr size_t kHeader = 56, kRequestPart = 64;

roadtest::RoadRig *g_rig = nullptr;
uint64_t g_key = 0;
uint32_t g_sessions[kMaxThreads];

void BM_RoadAes256CbcEncrypt(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> iv(16, 0x01), data(n, 0x61);
    std::vector<uint8_t> out(n);
    const uint32_t s = g_sessions[state.thread_index()];
    for (auto _ : state) {
        StatusCode rc = Zym2EncryptAesCBC(s, 0, static_cast<uint16_t>(n), data.data(), out.data(),
                                          iv.data(), g_key, nullptr);
        if (rc) {
            state.SkipWithError("the road refused the request");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoadAes256CbcEncrypt)->Arg(1024)->Arg(16272)->Threads(1)->Threads(8)->UseRealTime();

/* ---- the raw TLS 1.2 echo ---- */

// Reads exactly `len` bytes; false at the end or on an error.
bool read_all(SSL *ssl, uint8_t *p, size_t len) {
    while (len) {
        int r = SSL_read(ssl, p, static_cast<int>(len));
        if (r <= 0) return false;
        p += r;
        len -= static_cast<size_t>(r);
    }
    return true;
}
bool write_all(SSL *ssl, const uint8_t *p, size_t len) {
    while (len) {
        int r = SSL_write(ssl, p, static_cast<int>(len));
        if (r <= 0) return false;
        p += r;
        len -= static_cast<size_t>(r);
    }
    return true;
}

// Each exchange: an 8-byte head {request length, answer length} and the
// request; the server answers that many bytes. One thread per connection.
class TlsEcho {
  public:
    bool start(const aw::testpki::TestPki &pki) {
        server_ = SSL_CTX_new(TLS_server_method());
        client_ = SSL_CTX_new(TLS_client_method());
        if (!server_ || !client_) return false;
        for (SSL_CTX *c : {server_, client_}) {
            SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
        }
        if (SSL_CTX_use_certificate_chain_file(server_, pki.server.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(server_, pki.server.key.c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
        return true;
    }
    ~TlsEcho() {
        stopping_ = true;
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        for (std::thread &t : servers_) t.join();
        for (int fd : fds_) close(fd);
        if (listener_ >= 0) close(listener_);
        SSL_CTX_free(server_);
        SSL_CTX_free(client_);
    }

    // A client connection of one benchmark thread.
    struct Client {
        int fd = -1;
        SSL *ssl = nullptr;
        ~Client() {
            if (ssl) SSL_free(ssl);
            if (fd >= 0) close(fd);
        }
    };
    std::unique_ptr<Client> connect() {
        auto c = std::make_unique<Client>();
        c->fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        if (::connect(c->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return nullptr;
        c->ssl = SSL_new(client_);
        SSL_set_fd(c->ssl, c->fd);
        return SSL_connect(c->ssl) == 1 ? std::move(c) : nullptr;
    }

  private:
    void accept_loop() {
        while (!stopping_) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> g(mu_);
            fds_.push_back(fd);
            servers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        SSL *ssl = SSL_new(server_);
        SSL_set_fd(ssl, fd);
        std::vector<uint8_t> buf;
        if (SSL_accept(ssl) == 1) {
            for (;;) {
                uint32_t head[2];
                if (!read_all(ssl, reinterpret_cast<uint8_t *>(head), sizeof head)) break;
                buf.resize(std::max(head[0], head[1]));
                if (!read_all(ssl, buf.data(), head[0]) || !write_all(ssl, buf.data(), head[1]))
                    break;
            }
        }
        SSL_free(ssl);  // the descriptor is closed with the echo
    }

    SSL_CTX *server_ = nullptr, *client_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> servers_;
};

TlsEcho *g_echo = nullptr;

void BM_RawTls12Echo(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const uint32_t head[2] = {static_cast<uint32_t>(n + kHeader + kRequestPart),
                              static_cast<uint32_t>(n + kHeader)};
    std::vector<uint8_t> request(sizeof head + head[0], 0x61), answer(head[1]);
    std::memcpy(request.data(), head, sizeof head);
    std::unique_ptr<TlsEcho::Client> c = g_echo->connect();
    if (!c) {
        state.SkipWithError("no TLS connection");
        return;
    }
    for (auto _ : state) {
        if (!write_all(c->ssl, request.data(), request.size()) ||
            !read_all(c->ssl, answer.data(), answer.size())) {
            state.SkipWithError("the echo failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawTls12Echo)->Arg(1024)->Arg(16272)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    roadtest::RoadRig rig;
    std::string err = rig.start({});
    if (!err.empty()) {
        std::fprintf(stderr, "the road did not start: %s\n", err.c_str());
        return 1;
    }
    // The key enters as the tests' known keys do: imported under the KEK.
    const simtest::Tmpl t = cryptotest::known_key_template(KEY_TYPE_AES, 32);
    const cryptotest::Bytes value = cryptotest::repeat(0x2B, 32);
    const uint8_t zero_iv[8] = {};
    if (StatusCode rc = Zym2ImportKeyTemplate(rig.session(), 0, 4241, zero_iv, value.data(), 32,
                                              t.bytes.data(), static_cast<uint32_t>(t.bytes.size()),
                                              4, &g_key, nullptr, nullptr)) {
        std::fprintf(stderr, "no key on the node: 0x%x\n", rc);
        return 1;
    }
    for (uint32_t &s : g_sessions)
        if (!(s = rig.open_session())) return 1;
    TlsEcho echo;
    if (!echo.start(rig.pki())) {
        std::fprintf(stderr, "the TLS echo did not start\n");
        return 1;
    }
    g_rig = &rig;
    g_echo = &echo;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return rig.stop() == 0 ? 0 : 1;
}

// Context allocation and free (each counts as one request) through the SDK's
// client build, kst_client_daemon (a child process) and one simulated node
// and back, blocking, with 1 and 8 application threads; in the same run the
// floors it is measured against: a raw ping-pong over an abstract UNIX
// socket and a raw TLS 1.2 AES-GCM echo over loopback served by one thread
// (as one node serves), with the sizes of those requests and answers.
// Run: build/bench/daemon_ha/bench_cluster_context
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cluster_setup.h"
#include "simulator.h"
#include "temp_dir.h"
#include "testpki.h"
#include "zym2_init.h"
#include "zym2_sessions.h"

namespace {

// A context allocation's request and answer as they travel (header + body).
constexpr size_t kRequestBytes = 56 + 64, kAnswerBytes = 56 + 40;
constexpr const char *kUser = "bench", *kPassword = "bench-pass1";

// ---- the cluster: one node, the daemon, the application logged in

struct Cluster {
    // Members are built in declaration order, so dir must stay ahead of pki, whose initialiser
    // writes into that directory.
    aw::TempDir dir{"aw-bench"};
    aw::testpki::TestPki pki = aw::testpki::write_test_pki(dir.path());
    hsmsim::Simulator sim;
    aw::ChildProcess daemon;
    // Zero means not initialised yet; the retry loop in the constructor relies on that.
    uint32_t app = 0;
    // Set only by a successful login. The early returns in the constructor leave it false, and the
    // benchmark checks it before using app.
    bool ready = false;

    // Brings the parts up in the order they depend on each other: the node first, because the
    // daemon's configuration needs its port, then the daemon, then the login with the user just
    // put in the node's partition.
    Cluster() {
        hsmsim::NodeConfig c = aw::sim_node_config(pki, 0);
        hsmsim::PartitionSpec p;
        p.name = c.partition;
        hsmsim::UserSpec u;
        u.name = kUser;
        u.password = kPassword;
        p.users.push_back(u);
        c.partitions.push_back(p);
        std::string err;
        if (!sim.start({c}, &err)) {
            std::fprintf(stderr, "hsmsim: %s\n", err.c_str());
            return;
        }
        aw::DaemonConfOptions o;
        o.workers = 2;
        // Gives an id from 500 to 899, so that runs side by side seldom share one: process 12345
        // gets 500 + 345 = 845. Processes whose numbers differ by a multiple of 400 get the same
        // id.
        o.daemon_id = 500 + static_cast<int>(getpid() % 400);
        o.log_dir = dir.path();
        o.log_level = "ERROR";
        o.client_extra = {{"socket_type", "\"UNIXSOCKET\""}};
        const std::string conf = dir.path() + "/daemon.conf";
        aw::write_daemon_conf(conf, pki, sim.node(0).port(), o);
        if (!daemon.start(AW_DAEMON_PROGRAM, {conf},
                          {"AW_ROOT=" + dir.path(), "AW_DAEMON_FOREGROUND=1"}))
            return;
        // The SDK runs in this process, so its settings go into our own environment, before the
        // first Zym2Initialize2, with the id that was written to the daemon's configuration.
        setenv("amberward_daemon_socket_type", "UNIXSOCKET", 1);
        setenv("amberward_daemon_id", std::to_string(o.daemon_id).c_str(), 1);
        // The daemon is ready once its login of the application succeeds.
        uint32_t session = 0;
        // Up to 300 tries, each after a 100 ms pause, so about 30 s plus the time of the calls.
        // App and session are kept once obtained: if only the login fails, the next try goes
        // straight back to the login.
        for (int i = 0; i < 300 && !ready; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!app && Zym2Initialize2(0, 0, &app) != 0) {
                // Cleared whatever the failed call left there, or the next round would take it for
                // an initialised application.
                app = 0;
                continue;
            }
            if (!session && Zym2OpenSession2(app, &session) != 0) continue;
            ready = Zym2LoginHSM(session, ZYM2_USER_CU, kUser, static_cast<uint32_t>(strlen(kUser)),
                                 reinterpret_cast<const uint8_t *>(kPassword),
                                 static_cast<uint32_t>(strlen(kPassword))) == 0;
        }
        if (!ready) std::fprintf(stderr, "the daemon did not log in\n");
    }
};

// The first caller runs the whole setup while other threads wait on the static's initialisation. A
// failed setup is kept too, and is not tried again.
Cluster &cluster() {
    static Cluster *c = new Cluster;  // lives until exit: the daemon is killed with the process
    return *c;
}

// Each benchmark thread opens its own session on the one shared application. Setup and session
// opening come before the loop, so they are not timed.
void BM_ContextAllocFree(benchmark::State &state) {
    Cluster &c = cluster();
    uint32_t session = 0;
    if (!c.ready || Zym2OpenSession2(c.app, &session) != 0) {
        state.SkipWithError("no cluster");
        return;
    }
    for (auto _ : state) {
        uint64_t ctx = 0;
        // Freeing in the same iteration keeps contexts from piling up on the node, however many
        // iterations run.
        if (Zym2AllocContextNew(session, &ctx) != 0 || Zym2FreeContextNew(session, ctx) != 0) {
            state.SkipWithError("request failed");
            break;
        }
    }
    // Two requests per iteration: 1000 iterations count as 2000 items.
    state.SetItemsProcessed(2 * state.iterations());
    Zym2CloseSession(session);
}
// Wall time is used because a blocking caller spends most of the exchange asleep, which its CPU
// time would not show.
BENCHMARK(BM_ContextAllocFree)->Threads(1)->Threads(8)->UseRealTime();

// ---- raw abstract UNIX socket ping-pong (a thread per connection, as the
// daemon's event threads would not even do)

bool full_io(int fd, uint8_t *p, size_t n, bool write) {
    // A stream socket may move fewer bytes than asked: a 120-byte request that arrives as 80 and
    // then 40 takes two rounds.
    while (n) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the whole benchmark.
        ssize_t r = write ? send(fd, p, n, MSG_NOSIGNAL) : recv(fd, p, n, 0);
        // A recv of 0 is the peer's close, which is how a server thread learns that its client has
        // finished.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The detached accept thread keeps using this object, so it must never be destroyed while the
// process runs; BM_UnixPingPong therefore allocates it and does not delete it.
struct UnixServer {
    int listen_fd = -1;
    std::string name = "/aw-bench-ping-" + std::to_string(getpid());
    UnixServer() {
        listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = address();
        // For an abstract name the length passed is part of the name, trailing zeros included.
        // Server and client both pass sizeof a, and must go on doing the same.
        if (bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listen_fd, 16) != 0)
            return;
        std::thread([this] {
            for (;;) {
                int fd = accept(listen_fd, nullptr, nullptr);
                if (fd < 0) return;
                std::thread([fd] {
                    uint8_t buf[kRequestBytes];
                    // Reads 120 bytes and sends the first 96 of them back, so one buffer of the
                    // request's size serves both directions.
                    while (full_io(fd, buf, kRequestBytes, false) &&
                           full_io(fd, buf, kAnswerBytes, true)) {
                    }
                    close(fd);
                }).detach();
            }
        }).detach();
    }
    sockaddr_un address() const {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The first byte of sun_path stays 0, which puts the name in the abstract namespace and
        // leaves no file to remove. The 15-character prefix and the process number fit easily.
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        return a;
    }
};

void BM_UnixPingPong(benchmark::State &state) {
    // The constructor has already called listen when the pointer becomes visible, so a connect
    // succeeds even before the accept thread first runs.
    static UnixServer *server = new UnixServer;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = server->address();
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        state.SkipWithError("no connection");
        close(fd);
        return;
    }
    uint8_t buf[kRequestBytes] = {0};
    for (auto _ : state) {
        if (!full_io(fd, buf, kRequestBytes, true) || !full_io(fd, buf, kAnswerBytes, false)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
}
BENCHMARK(BM_UnixPingPong)->Threads(1)->Threads(8)->UseRealTime();

// ---- raw TLS 1.2 AES-GCM echo, one server thread for every connection

struct TlsServer {
    SSL_CTX *ctx = nullptr;
    // Stays 0 unless the listener came up; BM_TlsEcho tests it before connecting.
    uint16_t port = 0;
    int listen_fd = -1;
    std::mutex mu;
    std::vector<std::pair<int, SSL *>> pending;  // accepted, handshake done by the client side

    explicit TlsServer(const aw::testpki::TestPki &pki) {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        // One suite for each kind of certificate key, RSA or ECDSA, both with AES-256-GCM.
        SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384");
        if (SSL_CTX_use_certificate_chain_file(ctx, pki.server.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, pki.server.key.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in a is 0, so the kernel picks a free one and getsockname reads it back.
        if (bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listen_fd, 16) != 0 ||
            getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    // One thread: accepts (with its handshake) and echoes on every connection.
    void serve() {
        // Touched by this thread alone, so it needs no lock.
        std::vector<std::pair<int, SSL *>> conns;
        uint8_t buf[kRequestBytes];
        for (;;) {
            // Rebuilt every round: entry 0 is the listener and entry i belongs to conns[i - 1].
            std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};
            for (auto &c : conns) fds.push_back({c.first, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) return;
            if (fds[0].revents & POLLIN) {
                int fd = accept(listen_fd, nullptr, nullptr);
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                SSL *ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1)
                    conns.push_back({fd, ssl});
                else
                    SSL_free(ssl), close(fd);
            }
            // Bounded by fds, not conns: a connection accepted just above has no poll entry until
            // the next round.
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                SSL *ssl = conns[i - 1].second;
                // Data that OpenSSL has already taken off the socket is invisible to poll, so the
                // loop goes on while SSL_pending reports some.
                do {
                    if (SSL_read(ssl, buf, kRequestBytes) != static_cast<int>(kRequestBytes) ||
                        SSL_write(ssl, buf, kAnswerBytes) != static_cast<int>(kAnswerBytes)) {
                        SSL_free(ssl);
                        close(conns[i - 1].first);
                        // Marked instead of erased, because erasing would shift the later
                        // connections away from their poll entries. The marked ones are dropped
                        // after the loop.
                        conns[i - 1] = {-1, nullptr};
                        break;
                    }
                } while (SSL_pending(ssl) > 0);
            }
            std::vector<std::pair<int, SSL *>> live;
            for (auto &c : conns)
                if (c.second) live.push_back(c);
            conns.swap(live);
        }
    }
};

void BM_TlsEcho(benchmark::State &state) {
    // Only the certificates are needed from the cluster, and they exist even if its daemon did not
    // start.
    static TlsServer *server = new TlsServer(cluster().pki);
    static SSL_CTX *client_ctx = [] {
        SSL_CTX *c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
        return c;
    }();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Without this, Nagle's algorithm could hold back small writes and distort the timing.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server->port);
    SSL *ssl = SSL_new(client_ctx);
    SSL_set_fd(ssl, fd);
    if (!server->port || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        SSL_connect(ssl) != 1) {
        state.SkipWithError("no TLS connection");
        SSL_free(ssl);
        close(fd);
        return;
    }
    uint8_t buf[kRequestBytes] = {0};
    for (auto _ : state) {
        if (SSL_write(ssl, buf, kRequestBytes) != static_cast<int>(kRequestBytes) ||
            SSL_read(ssl, buf, kAnswerBytes) != static_cast<int>(kAnswerBytes)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // The close notice makes the server's SSL_read return short, and the server then drops the
    // connection. SSL_free does not close a descriptor given by SSL_set_fd, hence the separate
    // close.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
}
BENCHMARK(BM_TlsEcho)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

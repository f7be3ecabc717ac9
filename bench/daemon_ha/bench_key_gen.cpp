// AES-256 key generation through the real kst_client_daemon (a child
// process) on three simulated nodes, token keys (made, exported and
// imported on the two other nodes) against session keys (made on one node)
// in the same run, from 1 and 8 application threads. The application is
// the key tests' client program; each iteration is one timed batch of
// keys it makes, and the time per key is the figure.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "cluster_setup.h"
#include "simulator.h"
#include "temp_dir.h"
#include "testpki.h"

namespace {

constexpr const char *kUser = "alice";
constexpr const char *kPassword = "s3cret-pw!";
constexpr int kPerThread = 4;

struct Rig {
    aw::TempDir dir{"aw-bench-keygen"};
    aw::testpki::TestPki pki = aw::testpki::write_test_pki(dir.path());
    hsmsim::Simulator sim;
    aw::ChildProcess daemon;
    aw::ChildProcess client;
    bool ready = false;
};

std::string ask(Rig &r, const std::string &cmd) {
    r.client.say(cmd + "\n");
    return r.client.line(std::chrono::milliseconds(120000));
}

bool every_node_logged_in(Rig &r) {
    for (uint32_t n = 0; n < 3; ++n)
        if (r.sim.log().count(n, 'V', 13).answers == 0) return false;
    return true;
}

// True once the daemon accepts connections on `port` (at most 30 s).
bool listening(uint16_t port) {
    for (int i = 0; i < 3000; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::unique_ptr<Rig> r;

Rig *rig() {
    static std::once_flag once;
    std::call_once(once, [] {
        signal(SIGPIPE, SIG_IGN);
        r = std::make_unique<Rig>();
        std::vector<hsmsim::NodeConfig> nodes;
        for (uint32_t i = 0; i < 3; ++i) {
            hsmsim::NodeConfig c = aw::sim_node_config(r->pki, i);
            hsmsim::PartitionSpec p;
            p.name = c.partition;
            hsmsim::UserSpec u;
            u.name = kUser;
            u.password = kPassword;
            p.users.push_back(u);
            c.partitions.push_back(p);
            nodes.push_back(c);
        }
        std::string err;
        if (!r->sim.start(nodes, &err)) {
            std::fprintf(stderr, "simulator: %s\n", err.c_str());
            return;
        }
        r->sim.node(0).faults().add(aw::announce_cluster());
        aw::DaemonConfOptions o;
        o.log_dir = r->dir.path();
        o.log_level = "ERROR";
        const std::string conf = r->dir.file("daemon.conf");
        aw::write_daemon_conf(conf, r->pki, r->sim.node(0).port(), o);
        std::stringstream ss;
        ss << std::ifstream(conf).rdbuf();
        const std::string text = ss.str();
        const int port = std::atoi(text.c_str() + text.find("\"tcp_port\": ") + 12);
        if (!r->daemon.start(AW_DAEMON_BINARY, {conf}, {"AW_ROOT=" + r->dir.path()})) return;
        if (!listening(static_cast<uint16_t>(port))) {
            std::string out;
            r->daemon.wait(&out, std::chrono::milliseconds(100));
            std::fprintf(stderr, "daemon not listening: %s\n", out.c_str());
            return;
        }
        if (!r->client.start(
                AW_KEY_CLIENT, {},
                {"amberward_daemon_socket_type=TCPSOCKET",
                 "amberward_daemon_tcp_port=" + std::to_string(port), "amberward_daemon_id=7"}))
            return;
        for (std::string l = r->client.line(std::chrono::milliseconds(30000)); l != "ready";
             l = r->client.line(std::chrono::milliseconds(30000))) {
            if (l.empty()) {
                std::fprintf(stderr, "the client program stopped before it was ready\n");
                return;
            }
        }
        // The login reaches every server once their handshakes are done.
        for (int i = 0; i < 100 && !every_node_logged_in(*r); ++i) {
            if (ask(*r, std::string("login ") + kUser + " " + kPassword) == "login 0x0") {
                for (int j = 0; j < 50 && !every_node_logged_in(*r); ++j)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        r->ready = every_node_logged_in(*r);
    });
    return r.get();
}

// Arguments: token (1) or session (0) key, application threads.
void BM_AesKey(benchmark::State &state) {
    Rig *r = rig();
    if (!r || !r->ready) {
        state.SkipWithError("cluster not ready");
        return;
    }
    const int token = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    for (auto _ : state) {
        const std::string l =
            ask(*r, "bench " + std::to_string(token) + " " + std::to_string(threads) + " " +
                        std::to_string(kPerThread));
        int ok = 0;
        long long us = 0;
        if (std::sscanf(l.c_str(), "bench %d %lld", &ok, &us) != 2 || ok != threads * kPerThread) {
            state.SkipWithError(("batch failed: " + l).c_str());
            return;
        }
        state.SetIterationTime(static_cast<double>(us) / 1e6);
    }
    state.SetItemsProcessed(state.iterations() * threads * kPerThread);
    state.SetLabel(token ? "token" : "session");
}
BENCHMARK(BM_AesKey)
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

// The rig ends before the process does: the simulated nodes and the
// library state they use are gone before the library's own exit handlers.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (r) {
        r->client.say("quit\n");
        r->client.wait(nullptr, std::chrono::milliseconds(10000));
        r->daemon.kill_and_reap();
        r->sim.stop();
        r.reset();
    }
    return 0;
}

// Blocking round trip of a small request through the client transport to
// the in-process fake daemon, against a raw ping-pong of the same bytes over
// the same kind of socket to the same daemon, and the transport's
// throughput with 1 to 8 threads (each on its own connection).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "fake_daemon.h"
#include "msg_codec.h"
#include "zym2_api.h"

namespace {

constexpr size_t kDataSize = 32;

fake::FakeDaemon *daemon() {
    static std::unique_ptr<fake::FakeDaemon> d;
    static std::once_flag once;
    std::call_once(once, [] {
        fake::Options o;
        o.keep_messages = false;
        d = std::make_unique<fake::FakeDaemon>(o);
        d->export_endpoint();
        if (Zym2SDKInit(0, -1) != 0) std::abort();
    });
    return d.get();
}

struct SmallRequest {
    uint8_t in[kDataSize];
    uint8_t out[kDataSize];
    ApiRequest req{};
    SmallRequest() {
        std::memset(in, 0x5A, sizeof in);
        req.opcode = 0x41;
        req.req_class = 4;
        req.timeout_s = 10;
        req.n_in = 1;
        req.in_ptr[0] = in;
        req.in_size[0] = kDataSize;
        req.n_out = 1;
        req.out_ptr[0] = out;
        req.out_size[0] = kDataSize;
    }
};

int connect_raw(uint32_t id) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "/etc/kestrix/daemon_socket%u", id);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

bool read_all(int fd, uint8_t *p, size_t n) {
    while (n) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The same message the transport sends, written and answered by hand.
void BM_RawPingPong(benchmark::State &state) {
    int fd = connect_raw(daemon()->daemon_id());
    SmallRequest r;
    SerializeSpec spec = zym2_spec_client_request(CALL_REQUEST, 0, nullptr, &r.req, nullptr);
    uint8_t *msg = nullptr;
    size_t len = 0;
    if (fd < 0 || zym2_serialize_request(&r.req, &spec, &msg, &len) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    uint8_t reply[DAEMON_MSG_HEADER_SIZE + kDataSize];
    for (auto _ : state) {
        if (send(fd, msg, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len) ||
            !read_all(fd, reply, DAEMON_MSG_HEADER_SIZE) ||
            !read_all(fd, reply + DAEMON_MSG_HEADER_SIZE, kDataSize)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    std::free(msg);
    close(fd);
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

// With one thread the blocking round trip; with more, the throughput of
// threads that each have their own connection.
void BM_TransportRoundTrip(benchmark::State &state) {
    daemon();
    SmallRequest r;
    for (auto _ : state) {
        r.req.out_size[0] = kDataSize;
        if (kxm_amberward_cli_send_daemon(&r.req, CALL_REQUEST, 0, nullptr, nullptr) != 0 ||
            r.req.status != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransportRoundTrip)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Messages per second through the connection layer on loopback: clients
// write framed 56+N-byte messages, a stub connection-event callback takes
// each whole message and writes it back (sendToConn). The floor in the same
// run is a minimal libevent echo server (one event base, bytes echoed as
// they come). Run: build/bench/daemon_net/bench_net_echo
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libevmulti.h"
#include "log.h"
#include "net_internal.h"
#include "net_settings.h"
#include "zym2_msg.h"

namespace {

// Each client has its own connection and, in every iteration, its own thread, so one iteration
// moves 8 * 2000 = 16000 messages.
constexpr int kClients = 8;
constexpr int kWindow = 16;   // messages in flight per client
constexpr int kBatch = 2000;  // messages per client per iteration

/* ---- the layer with an echoing stub ---- */

std::atomic<bool> g_layer_ready{false};

// The same header size is returned for every connection; bench_echo checks for itself that the
// rest of the message has come.
uint64_t bench_watermark(Connection *, short) {
    return DAEMON_MSG_HEADER_SIZE;
}
// The Layer constructor spins on this flag, so the tick has to come at least once before the port
// is read and clients connect.
void bench_tick(int, long, long, void *) {
    g_layer_ready = true;
}
void bench_timer(int, long, long, void *) {}
void bench_state() {}
void *bench_newconn(Connection *c) {
    return c;
}
void bench_close(Connection *, int) {}
void bench_shutdown(Connection *, int) {}
void bench_reneg(Connection *, int, int) {}

// Takes at most one message per call. With a part message it returns without draining anything, so
// a later call finds the same header at the front of the input.
void bench_echo(int code, Connection *conn, evbuffer *input, const uint8_t *first) {
    if (code != CONN_EVENT_DATA || !first) return;
    DaemonMsgHeader h;
    // Copied out because the byte pointer need not be aligned for the struct.
    memcpy(&h, first, sizeof h);
    // in_len counts only the payload: a header of 56 bytes with in_len 64 makes a message of 120
    // bytes.
    size_t whole = DAEMON_MSG_HEADER_SIZE + h.in_len;
    if (evbuffer_get_length(input) < whole) return;
    evbuffer *msg = evbuffer_new();
    evbuffer_remove_buffer(input, msg, whole);
    sendToConn(conn, msg);
    // msg stays owned by this function; sendToConn does not free it.
    evbuffer_free(msg);
}

class Layer {
  public:
    explicit Layer(int workers) {
        NetSettings s = net_settings_defaults();
        s.start_pause_ms = 0;
        net_settings_apply(&s);
        loadbalance_init(LbInitConfig{50, 50, 0});
        init_wrr();
        LibevMultiConfig cfg{};
        cfg.type = INIT_AS_SERVER_AND_CLIENT;
        cfg.workers = workers;
        cfg.reconnect_attempts = -1;
        cfg.reconnect_interval = 1;
        // The callbacks are matched by position, so their order here has to follow the order in
        // LibevMultiCallbacks.
        cfg.callbacks = LibevMultiCallbacks{bench_watermark, bench_tick,     bench_timer,
                                            bench_state,     bench_echo,     bench_newconn,
                                            bench_close,     bench_shutdown, bench_reneg};
        ListenerConfig &l = cfg.listeners.entries[cfg.listeners.count++];
        snprintf(l.name, sizeof l.name, "listenmain");
        l.family = AF_INET;
        l.conn_type = 1;
        // sin_port stays 0 from the zeroed config, so the kernel picks a free port; it is read
        // back below.
        l.addr.in4.sin_family = AF_INET;
        l.addr.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Cleared before the thread starts, because an earlier Layer in this process leaves it
        // true and the wait below would then end at once.
        g_layer_ready = false;
        // The config is captured by value: the thread's own copy outlives this constructor, so the
        // pointer given to libevmulti_init stays good.
        runner_ = std::thread([cfg] { libevmulti_init(&cfg); });
        while (!g_layer_ready) std::this_thread::yield();
        port_ = ntohs(listener_connection(0)->addr.in4.sin_port);
    }
    ~Layer() {
        // The exit call has to come before the join, which waits for libevmulti_init to return on
        // runner_.
        libevmulti_exit();
        runner_.join();
    }
    uint16_t port() const { return port_; }

  private:
    std::thread runner_;
    uint16_t port_ = 0;
};

/* ---- the floor: a minimal libevent echo server ---- */

void plain_read(bufferevent *bev, void *) {
    // Moves everything in the input to the output, whole message or not, so the floor pays nothing
    // for framing.
    bufferevent_write_buffer(bev, bufferevent_get_input(bev));
}

void plain_event(bufferevent *bev, short what, void *) {
    // Freeing the bufferevent also closes the socket, through BEV_OPT_CLOSE_ON_FREE.
    if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) bufferevent_free(bev);
}

void plain_accept(evconnlistener *l, evutil_socket_t fd, sockaddr *, int, void *) {
    event_base *base = evconnlistener_get_base(l);
    bufferevent *bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    bufferevent_setcb(bev, plain_read, nullptr, plain_event, nullptr);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
}

class PlainEcho {
  public:
    PlainEcho() {
        base_ = event_base_new();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener_ = evconnlistener_new_bind(base_, plain_accept, nullptr,
                                            LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, 128,
                                            reinterpret_cast<sockaddr *>(&a), sizeof a);
        // The bind was to port 0, so the port really given is asked of the socket.
        socklen_t len = sizeof a;
        getsockname(evconnlistener_get_fd(listener_), reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        runner_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
    }
    ~PlainEcho() {
        // Called from another thread, this wakes the loop only because Setup turned on libevent's
        // locking before the base was made. The join comes next, so that nothing is freed under a
        // running loop.
        event_base_loopbreak(base_);
        runner_.join();
        evconnlistener_free(listener_);
        event_base_free(base_);
    }
    uint16_t port() const { return port_; }

  private:
    event_base *base_;
    evconnlistener *listener_;
    std::thread runner_;
    uint16_t port_ = 0;
};

/* ---- the load: kClients connections, kWindow messages in flight each ---- */

bool read_all(int fd, char *buf, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, buf, n);
        // End of stream and errors both give false; a short read just goes round again.
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Keeps a sliding window: 16 messages go out first, then one more for each answer read. After 1984
// answers all 2000 are sent, and the last 16 answers are only read.
bool exchange(int fd, const std::string &msg, std::string &scratch) {
    int sent = 0, got = 0;
    while (sent < kWindow && sent < kBatch) {
        // The socket is blocking, so a short write is taken as a failure, not retried.
        if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return false;
        ++sent;
    }
    while (got < kBatch) {
        if (!read_all(fd, scratch.data(), msg.size())) return false;
        ++got;
        if (sent < kBatch) {
            if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return false;
            ++sent;
        }
    }
    return true;
}

// Connects all clients once, before the timed loop, and reuses the connections in every iteration.
void run_load(benchmark::State &state, uint16_t port) {
    const size_t payload = static_cast<size_t>(state.range(1));
    DaemonMsgHeader h{};
    // in_len has 16 bits, so a payload argument may be at most 65535.
    h.in_len = static_cast<uint16_t>(payload);
    std::string msg(reinterpret_cast<const char *>(&h), sizeof h);
    msg.append(payload, 'x');

    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Without this, Nagle's algorithm could hold back small messages while earlier ones are
        // unacknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            state.SkipWithError("connect failed");
            return;
        }
        fds.push_back(fd);
    }
    std::atomic<bool> ok{true};
    for (auto _ : state) {
        // Starting and joining the threads falls inside the measured time. The joins also keep the
        // captured references valid.
        std::vector<std::thread> clients;
        for (int fd : fds)
            clients.emplace_back([&, fd] {
                std::string scratch(msg.size(), '\0');
                if (!exchange(fd, msg, scratch)) ok = false;
            });
        for (auto &c : clients) c.join();
    }
    for (int fd : fds) close(fd);
    if (!ok) state.SkipWithError("echo broken");
    // An item is one message there and back, but its bytes are counted once: a 64-byte payload
    // gives 120 * 16000 = 1920000 bytes per iteration.
    state.SetItemsProcessed(state.iterations() * kClients * kBatch);
    state.SetBytesProcessed(state.iterations() * kClients * kBatch *
                            static_cast<int64_t>(msg.size()));
}

void BM_PlainLibeventEcho(benchmark::State &state) {
    PlainEcho server;
    run_load(state, server.port());
}

void BM_LayerEcho(benchmark::State &state) {
    Layer layer(static_cast<int>(state.range(0)));
    run_load(state, layer.port());
}

// The static object is built before main, so the locking is in place before any event base exists.
// With SIGPIPE ignored, a write to a closed connection fails in exchange instead of ending the
// process.
struct Setup {
    Setup() {
        signal(SIGPIPE, SIG_IGN);
        evthread_use_pthreads();
        log_fp = nullptr;  // no daemon log while measuring
    }
} setup;

}  // namespace

// The plain server has one loop, so "threads" is only a label here. Real time is used because the
// work is done on other threads than the benchmark's own.
BENCHMARK(BM_PlainLibeventEcho)
    ->ArgNames({"threads", "payload"})
    ->Args({1, 64})
    ->Args({1, 1024})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerEcho)
    ->ArgNames({"threads", "payload"})
    ->ArgsProduct({{1, 4, 8}, {64, 1024}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

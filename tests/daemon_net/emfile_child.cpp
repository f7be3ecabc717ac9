// Child process of the file-descriptor exhaustion test: runs the layer with
// one TCP listener on 127.0.0.1, lowers its own open-file limit to a few
// above what it already uses, prints the listener's port and runs until
// SIGTERM. A connection's event thread is kept busy for a while when the
// connection is released, as on a loaded daemon, so libevent closes the
// released socket late. Usage: net_emfile_child <log file> <spare descriptors>
#include <arpa/inet.h>
#include <dirent.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "libevmulti.h"
#include "log.h"
#include "net_internal.h"
#include "net_settings.h"

namespace {

std::atomic<uint32_t> g_signals{0};
std::atomic<bool> g_ticked{false};

void on_term(int sig) {
    g_signals.fetch_or(1u << sig);
    libevmulti_exit();
}

uint64_t watermark(Connection *, short) {
    return 56;
}
void tick(int, long, long, void *) {
    g_ticked = true;
}
void nothing_timer(int, long, long, void *) {}
void nothing() {}
void drain(int, Connection *, evbuffer *in, const uint8_t *) {
    if (in) evbuffer_drain(in, evbuffer_get_length(in));
}
void *accept_all(Connection *conn) {
    return conn;
}
void busy_thread(evutil_socket_t, short, void *) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}
void closed(Connection *conn, int reason) {
    // Called just before the release: the event thread is busy meanwhile.
    if (reason == CLOSE_REASON_DESTROY)
        event_base_once(conn->evbase, -1, EV_TIMEOUT, busy_thread, nullptr, nullptr);
}
void shut(Connection *, int) {}
void reneg(Connection *, int, int) {}

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
        --n;  // the directory's own
    }
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    signal(SIGPIPE, SIG_IGN);
    log_fp = fopen(argv[1], "w");
    if (!log_fp) return 3;
    setvbuf(log_fp, nullptr, _IOLBF, 0);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);

    NetSettings s = net_settings_defaults();
    s.start_pause_ms = 0;
    s.signal_bits = &g_signals;
    net_settings_apply(&s);
    loadbalance_init(LbInitConfig{50, 50, 0});
    init_wrr();

    LibevMultiConfig cfg{};
    cfg.type = INIT_AS_SERVER_AND_CLIENT;
    cfg.workers = 1;
    cfg.reconnect_attempts = -1;
    cfg.reconnect_interval = 1;
    cfg.callbacks = LibevMultiCallbacks{watermark,  tick,   nothing_timer, nothing, drain,
                                        accept_all, closed, shut,          reneg};
    ListenerConfig &l = cfg.listeners.entries[cfg.listeners.count++];
    snprintf(l.name, sizeof l.name, "listenmain");
    l.family = AF_INET;
    l.conn_type = 1;
    l.addr.in4.sin_family = AF_INET;
    l.addr.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::thread layer([&] { libevmulti_init(&cfg); });
    while (!g_ticked) std::this_thread::yield();
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(open_descriptors() + atoi(argv[2]));
    setrlimit(RLIMIT_NOFILE, &lim);
    printf("%u\n", ntohs(listener_connection(0)->addr.in4.sin_port));
    fflush(stdout);
    layer.join();
    fclose(log_fp);
    log_fp = nullptr;
    return 0;
}

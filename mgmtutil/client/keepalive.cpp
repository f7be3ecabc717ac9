// Keepalive duties of the keepalive thread. It never waits for a lock:
// the table and every server are try-locked, and a busy server counts as
// active. A server it finds silent is only closed and marked; the shell
// thread frees what that server held.
#include "keepalive.h"

#include <event2/event.h>
#include <poll.h>
#include <time.h>

#include <cstdio>
#include <vector>

#include "request_channel.h"
#include "server_table.h"
#include "shell_run.h"

namespace amberw {

namespace {

constexpr int64_t kUsPerS = 1000000;
constexpr int kPingWaitMs = 5, kPingAnswerMs = 6, kPingRoundS = 2;
constexpr int kTickUs = 100000;  // the loop's tick

std::atomic<int64_t> g_clock_offset_us{0};
// Set by keepalive_stop; the loop checks it before dispatch and on every
// tick, since libevent drops a break asked before dispatch starts.
std::atomic<bool> g_stop{false};

int64_t whole_seconds(int64_t now, int64_t then) {
    return (now - then) / kUsPerS;
}

struct Pinged {
    ServerConn *server;
    bool answered;
};

bool has_buffered(ServerConn *s) {
    return s->link.tls && s->link.tls->ssl && SSL_pending(s->link.tls->ssl) > 0;
}

// Waits for the answers of the pinged servers (each still locked) and
// unlocks every one of them.
void collect_answers(std::vector<Pinged> &pinged) {
    int64_t start = keepalive_now_us();
    size_t open = pinged.size();
    while (open > 0 && connected_servers_cnt > 0 &&
           whole_seconds(keepalive_now_us(), start) < kPingRoundS) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < pinged.size(); ++i) {
            if (pinged[i].answered) continue;
            ServerConn *s = pinged[i].server;
            short want = has_buffered(s) ? 0 : POLLIN;
            fds.push_back({s->link.fd, want, static_cast<short>(want ? 0 : POLLIN)});
            which.push_back(i);
        }
        bool buffered = false;
        for (const pollfd &p : fds) buffered = buffered || p.events == 0;
        if (!buffered && poll(fds.data(), fds.size(), kPingWaitMs) <= 0) continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)) && fds[k].events != 0) continue;
            Pinged &p = pinged[which[k]];
            Bytes body;
            int rc = server_read_response(p.server, &body, kRawPing, 0, 0, kPingAnswerMs, nullptr);
            if (rc == MGMT_ERR_TIMEOUT) {
                std::printf("Response timed out, disconnecting server %d(%s)...\n", p.server->id,
                            p.server->link.host);
                disconnect_server_nolock(p.server);
            }
            p.answered = true;
            --open;
            p.server->mutex.unlock();
        }
    }
    for (Pinged &p : pinged)
        if (!p.answered) p.server->mutex.unlock();
}

}  // namespace

int64_t keepalive_now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kUsPerS + ts.tv_nsec / 1000 + g_clock_offset_us;
}

void keepalive_clock_advance(int64_t us) {
    g_clock_offset_us += us;
}

int check_keepalive_timeout(ServerConn *s) {
    if (whole_seconds(keepalive_now_us(), s->last_activity) < kKeepaliveExpirySeconds) return 0;
    std::printf("Keepalive expired, disconnecting server[ %s ]\n", s->link.host);
    return 1;
}

void ping_servers() {
    if (connected_servers_cnt <= 0) return;
    std::unique_lock<std::mutex> table(table_lock, std::try_to_lock);
    if (!table.owns_lock()) return;
    const Bytes ping = raw_message(kRawPing, nullptr, 0);
    std::vector<Pinged> pinged;
    for (ServerConn *s : kst_servers) {
        if (!s || !s->connected) continue;
        int64_t now = keepalive_now_us();
        if (whole_seconds(now, s->last_activity) <= kPingIdleSeconds ||
            whole_seconds(now, s->last_ping) <= kPingIdleSeconds)
            continue;
        if (!s->mutex.try_lock()) {
            s->last_activity = now;  // in use by a request
            continue;
        }
        if (s->connected &&
            server_write(s, ping.data(), ping.size()) == static_cast<int>(ping.size())) {
            s->last_ping = now;
            pinged.push_back({s, false});
        } else {
            s->mutex.unlock();
        }
    }
    if (!pinged.empty()) collect_answers(pinged);
}

namespace {

// The timer callback: the duties every tick, or the end of the loop.
void on_timeout(evutil_socket_t, short, void *arg) {
    if (g_stop) {
        event_base_loopbreak(static_cast<event_base *>(arg));
        return;
    }
    ping_servers();
    check_server_status();
}

}  // namespace

void run_keepalive_loop(event_base *base) {
    event *timer = event_new(base, -1, EV_PERSIST, on_timeout, base);
    timeval tick{0, kTickUs};
    if (timer) event_add(timer, &tick);
    if (!g_stop) event_base_dispatch(base);
    if (timer) {
        event_del(timer);
        event_free(timer);
    }
}

int keepalive_stop() {
    // The break first and the flag after: the loop can end (and its base be
    // freed) only once one of them is seen, so the base is still alive here.
    event_base *base = main_evbase.load();
    int rc = base ? event_base_loopbreak(base) : 0;
    g_stop = true;
    return rc;
}

void keepalive_rearm() {
    g_stop = false;
}

void check_server_status() {
    std::unique_lock<std::mutex> table(table_lock, std::try_to_lock);
    if (!table.owns_lock()) return;
    for (ServerConn *s : kst_servers) {
        if (!s || !s->connected || !s->mutex.try_lock()) continue;
        if (s->connected && check_keepalive_timeout(s)) disconnect_server_nolock(s);
        s->mutex.unlock();
    }
}

}  // namespace amberw

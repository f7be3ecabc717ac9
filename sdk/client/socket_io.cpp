// Whole-message I/O on a thread connection: the send loop, the bounded
// piece reader, and the receive loop that resumes a message a time-out cut,
// routes answers of other requests and returns the awaited one. Runs under
// the connection's mutex; the only shared state is the time unit (atomic)
// and the table of calls, which only tests change.
#include "socket_io.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msg_codec.h"

TransportCalls transport_calls = {::send, ::poll, std::calloc};

namespace {

std::atomic<uint32_t> g_second_ms{1000};

int poll_ms(uint32_t limit_s) {
    uint64_t ms = uint64_t{limit_s} * g_second_ms.load(std::memory_order_relaxed);
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until fd is ready; 1 ready (or hung up), 0 time-out, -1 error.
int wait_fd(int fd, short events, uint32_t limit_s) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = transport_calls.poll(&p, 1, poll_ms(limit_s));
        if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) ? 1 : -1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// The receive time-out of a blocking exchange: the limit plus 5 us. Set
// only when it changes, since most exchanges of a thread use the same one.
void set_receive_timeout(ThreadConn *c, uint32_t limit_s) {
    int64_t us = int64_t{poll_ms(limit_s)} * 1000 + 5;
    if (c->rcv_timeout_us == us) return;
    timeval tv{};
    tv.tv_sec = us / 1000000;
    tv.tv_usec = us % 1000000;
    if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        std::printf(
            "Couldn't set timeout for the receiving socket: errno : %s Proceeding "
            "anyway\n",
            std::strerror(errno));
        c->rcv_timeout_us = -1;
        return;
    }
    c->rcv_timeout_us = us;
}

// Reads exactly n bytes; *got counts what arrived, also on failure.
StatusCode recv_timeout(int fd, uint8_t *buf, size_t n, uint32_t limit_s, bool dontwait,
                        size_t *got) {
    *got = 0;
    while (*got < n) {
        ssize_t r = recv(fd, buf + *got, n - *got, dontwait ? MSG_DONTWAIT : 0);
        if (r == 0) {
            std::printf(
                "TIMEOUT/ERROR: Application Failed to Recieve the Message:PEER SHUTDOWN: "
                "return: %d, errno :%s\n",
                0, std::strerror(errno));
            return ZYM2_ERR_RECV_PEER_DOWN;
        }
        if (r < 0 && errno != EINTR) return ZYM2_ERR_RECV_TIMEOUT;
        if (r > 0) {
            *got += static_cast<size_t>(r);
            if (*got == n) break;
        }
        int w = wait_fd(fd, POLLIN, limit_s);
        if (w == 0) return ZYM2_ERR_RECV_TIMEOUT;
        if (w < 0) return ZYM2_ERR_RECV_PEER_DOWN;
    }
    return ZYM2_SUCCESS;
}

struct Limit {
    uint32_t seconds;
    bool nonblocking;
};

void report_failure(StatusCode rc, const Limit &lim, bool header) {
    if (rc != ZYM2_ERR_RECV_TIMEOUT || lim.nonblocking) return;
    std::printf(header ? "TIMEOUT/ERROR: Application Failed to Recieve the Message:return: %d, "
                         "errno :%s\n"
                       : "TIMEOUT/ERROR: Application Failed to Recieve the Message-1:return: "
                         "%d, errno :%s\n",
                static_cast<int>(rc), std::strerror(errno));
}

// Receives the payload that the header in rs announces, from rs.received on.
StatusCode finish_payload(ThreadConn *c, const Limit &lim) {
    RecvState &rs = c->recv_state;
    size_t got = 0;
    StatusCode rc = recv_timeout(c->fd, rs.payload + rs.received, rs.remaining, lim.seconds,
                                 lim.nonblocking, &got);
    rs.received += static_cast<uint32_t>(got);
    rs.remaining -= static_cast<uint32_t>(got);
    if (rc != ZYM2_SUCCESS) {
        rs.partial = 1;
        rs.in_header = 0;
        report_failure(rc, lim, false);
    }
    return rc;
}

// An answer may carry at most what its request asked for, plus one header.
uint64_t payload_bound(uint32_t asked) {
    return uint64_t{asked} + DAEMON_MSG_HEADER_SIZE;
}

bool matches(const Awaited &w, const DaemonMsgHeader &h) {
    return h.req_id == w.req_id && (w.msg_type < 0 || h.msg_type == w.msg_type) &&
           (w.operation < 0 || h.operation == w.operation) &&
           (w.nonblocking < 0 || h.nonblocking == w.nonblocking);
}

// The header in rs is whole: check the announced length, allocate the
// payload and read it. A payload left unread in the socket would be taken
// for the next header: a refused length or a failed allocation closes the
// stream.
StatusCode start_payload(ThreadConn *c, const Limit &lim, uint64_t bound) {
    RecvState &rs = c->recv_state;
    uint32_t len = zym2_reply_payload_len(&rs.header);
    rs.received = 0;
    rs.remaining = 0;
    if (len == 0) return ZYM2_SUCCESS;
    if (len > bound) {
        std::printf("Invalid payload length %u in Message Header: closing the connection\n", len);
        break_stream(c);
        return ZYM2_ERR_INVALID_MSG;
    }
    rs.payload = static_cast<uint8_t *>(transport_calls.calloc(1, len));
    if (!rs.payload) {
        std::printf("malloc failed : size %d : while recieving data from socket\n",
                    static_cast<int>(len));
        break_stream(c);
        return ZYM2_ERR_NO_MEMORY;
    }
    rs.remaining = len;
    return finish_payload(c, lim);
}

// Reads one message from the start of its header.
StatusCode read_message(ThreadConn *c, const Limit &lim, const Awaited &w) {
    RecvState &rs = c->recv_state;
    rs = RecvState{};
    size_t got = 0;
    StatusCode rc = recv_timeout(c->fd, reinterpret_cast<uint8_t *>(&rs.header),
                                 DAEMON_MSG_HEADER_SIZE, lim.seconds, lim.nonblocking, &got);
    if (rc != ZYM2_SUCCESS) {
        if (got > 0) {
            rs.partial = 1;
            rs.in_header = 1;
            rs.received = static_cast<uint32_t>(got);
            rs.remaining = static_cast<uint32_t>(DAEMON_MSG_HEADER_SIZE - got);
        }
        report_failure(rc, lim, true);
        return rc;
    }
    bool awaited = matches(w, rs.header);
    return start_payload(c, lim, payload_bound(awaited ? w.reply_len : c->max_reply_len));
}

// Finishes the message a previous exchange left cut; it answers some
// earlier request, so only the stream's largest request bounds it.
StatusCode resume_message(ThreadConn *c, const Limit &lim) {
    RecvState &rs = c->recv_state;
    if (rs.in_header) {
        size_t got = 0;
        auto *hdr = reinterpret_cast<uint8_t *>(&rs.header);
        StatusCode rc = recv_timeout(c->fd, hdr + rs.received, rs.remaining, lim.seconds,
                                     lim.nonblocking, &got);
        rs.received += static_cast<uint32_t>(got);
        rs.remaining -= static_cast<uint32_t>(got);
        if (rc != ZYM2_SUCCESS) {
            report_failure(rc, lim, true);
            return rc;
        }
        rs.in_header = 0;
        return start_payload(c, lim, payload_bound(c->max_reply_len));
    }
    return finish_payload(c, lim);
}

// Takes the whole message out of the receive state.
ReceivedMsg take_message(ThreadConn *c) {
    RecvState &rs = c->recv_state;
    ReceivedMsg m;
    m.header = rs.header;
    m.payload = rs.payload;
    m.payload_len = zym2_reply_payload_len(&rs.header);
    rs = RecvState{};
    return m;
}

}  // namespace

uint32_t transport_second_ms() {
    return g_second_ms.load(std::memory_order_relaxed);
}

void transport_set_second_ms(uint32_t ms) {
    g_second_ms.store(ms ? ms : 1, std::memory_order_relaxed);
}

StatusCode send_timeout(int fd, const uint8_t *msg, size_t len, uint32_t limit_s, size_t *sent) {
    *sent = 0;
    while (*sent < len) {
        ssize_t r = transport_calls.send(fd, msg + *sent, len - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            *sent += static_cast<size_t>(r);
            if (*sent == len) break;
        } else if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno == EPIPE ? ZYM2_ERR_SEND_PEER_DOWN : ZYM2_ERR_SEND_FAILED;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = transport_calls.poll(&p, 1, poll_ms(limit_s));
        if (n == 0) return ZYM2_ERR_SEND_TIMEOUT;
        if (n < 0) {
            if (errno == EINTR) continue;
            return ZYM2_ERR_SEND_FAILED;
        }
        if (!(p.revents & POLLOUT)) return ZYM2_ERR_SEND_PEER_DOWN;
    }
    return ZYM2_SUCCESS;
}

StatusCode send_message(ThreadConn *c, const uint8_t *msg, size_t len, uint32_t limit_s) {
    uint32_t asked = zym2_reply_payload_len(reinterpret_cast<const DaemonMsgHeader *>(msg));
    if (asked > c->max_reply_len) c->max_reply_len = asked;
    size_t sent = 0;
    StatusCode rc = send_timeout(c->fd, msg, len, limit_s, &sent);
    if (rc != ZYM2_SUCCESS && sent > 0) break_stream(c);
    return rc;
}

void free_wiped(void *p, size_t len) {
    if (!p) return;
    explicit_bzero(p, len);
    std::free(p);
}

void release_payload(ReceivedMsg &m) {
    free_wiped(m.payload, m.payload_len);
    m.payload = nullptr;
}

void release_recv_payload(RecvState &rs) {
    // Allocated at the announced length, once the header was whole.
    if (rs.payload) free_wiped(rs.payload, zym2_reply_payload_len(&rs.header));
    rs.payload = nullptr;
}

void break_stream(ThreadConn *c) {
    if (c->fd != -1) close(c->fd);
    c->fd = -1;
    c->broken = 1;
    c->rcv_timeout_us = -1;
    release_recv_payload(c->recv_state);
    c->recv_state = RecvState{};
}

void pending_store_answer(PendingRequest *p, const DaemonMsgHeader &h, const uint8_t *payload,
                          uint32_t len) {
    zym2_scatter_reply(payload, len, p->out_ptr, p->out_size, nullptr, p->n_out);
    p->status = h.status;
}

namespace {

// A whole message that is not the awaited answer: stored in the pending
// record of this thread's non-blocking request, else dropped (an answer of
// an abandoned request, of a thread that ended, or no request at all).
void route_other(ThreadConn *c, const ReceivedMsg &m, const char *unknown_line, uint32_t awaited) {
    PendingRequest *p = m.header.nonblocking == 1 ? pending_find(c, m.header.req_id) : nullptr;
    if (p && !pending_abandoned(p)) {
        pending_store_answer(p, m.header, m.payload, m.payload_len);
        return;
    }
    if (p) {
        // Its thread ended: the answer has come, the id may be used again.
        pending_remove(c, p);
        std::free(p);
    }
    if (unknown_line)
        std::printf("%s", unknown_line);
    else if (m.header.nonblocking == 1)
        std::printf("Invalid req_id %d in Message Header: Ignoring the Message\n",
                    static_cast<int>(m.header.req_id));
    else
        std::printf("Invalid req_id %d actual %d in Message Header: Ignoring the Message\n",
                    static_cast<int>(m.header.req_id), static_cast<int>(awaited));
}

}  // namespace

StatusCode socket_recv(ThreadConn *c, const Awaited &w, uint32_t limit_s, bool nonblocking,
                       ReceivedMsg *out) {
    Limit lim{nonblocking ? 0 : limit_s, nonblocking};
    if (!nonblocking) {
        if (lim.seconds < kBlockingFloorSeconds) lim.seconds = kBlockingFloorSeconds;
        set_receive_timeout(c, lim.seconds);
    }
    if (c->recv_state.partial) {
        StatusCode rc = resume_message(c, lim);
        if (rc != ZYM2_SUCCESS) return rc;
        // The exchange this message belonged to has ended: store or drop it.
        ReceivedMsg m = take_message(c);
        route_other(c, m, "Invalid req_id in Message Header: Ignoring the Message", w.req_id);
        release_payload(m);
    }
    for (;;) {
        StatusCode rc = read_message(c, lim, w);
        if (rc != ZYM2_SUCCESS) return rc;
        ReceivedMsg m = take_message(c);
        if (matches(w, m.header)) {
            *out = m;
            return ZYM2_SUCCESS;
        }
        route_other(c, m, nullptr, w.req_id);
        release_payload(m);
    }
}

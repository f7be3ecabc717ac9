// TCP side of the links: connecting with bounded time-outs, the plain read
// and write operations, and the one-accept listener of the smart-card link.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server_link.h"

namespace amberw {

namespace {

// Opens, reads, writes and closes the stream sockets behind a ServerLink, both for unencrypted
// links and as the base the TLS side connects on. link_init comes first, because
// close_link_descriptors takes -1 to mean there is nothing to close. do_connect stores the socket
// and its epoll instance in the link only after each step has succeeded, so a failed attempt
// leaves no new descriptor behind. The listening half binds a port, accepts one peer into a second
// ServerLink and then gives up the listening socket.
constexpr int kSocketTimeoutS = 10;

// Set only by tests, which may not listen beyond the host.
std::atomic<bool> g_listen_loopback{false};

// With `wildcard` the host is not read and the result is true. Otherwise the host must be a
// numeric address, since inet_pton resolves no names. A family other than AF_INET6 is laid out as
// IPv4.
bool fill_address(const ServerLink *link, sockaddr_storage *ss, socklen_t *len, bool wildcard) {
    std::memset(ss, 0, sizeof *ss);
    if (link->family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(link->port));
        a->sin6_addr = in6addr_any;
        *len = sizeof *a;
        return wildcard || inet_pton(AF_INET6, link->host, &a->sin6_addr) == 1;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(link->port));
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    *len = sizeof *a;
    return wildcard || inet_pton(AF_INET, link->host, &a->sin_addr) == 1;
}

void set_loopback(sockaddr_storage *ss) {
    // Reads the family that fill_address stored, so it must run after it; the port and the address
    // length stay valid.
    if (ss->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(ss)->sin6_addr = in6addr_loopback;
    else
        reinterpret_cast<sockaddr_in *>(ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

bool set_timeouts(int fd) {
    // On Linux the send time-out also bounds connect(), so do_connect sets both before connecting.
    timeval tv{kSocketTimeoutS, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        std::printf("Couldn't set timeout for the receiving socket \n");
        return false;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        std::printf("Couldn't set timeout for the sending socket \n");
        return false;
    }
    return true;
}

// Waits until fd is ready for `events`; -1 waits for ever. 1 ready, 0 time-out,
// -1 failure (an interrupted wait is retried).
int wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = poll(&p, 1, timeout_ms);
        // poll also wakes for POLLERR and POLLHUP, which count as ready here; the caller's next
        // call on the socket then reports the actual error.
        if (n >= 0) return n > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

void link_init(ServerLink *link, uint32_t family, const char *host, uint32_t port) {
    // Zeroing also clears the TLS pointer and the read and write pointers, which stay null until a
    // connect function installs them. The descriptors need -1 afterwards because 0 is a valid
    // descriptor.
    std::memset(link, 0, sizeof *link);
    link->family = family;
    link->port = port;
    // A host too long for the field is cut but still terminated, and a null host becomes an empty
    // string.
    std::snprintf(link->host, sizeof link->host, "%s", host ? host : "");
    link->fd = -1;
    link->epoll_fd = -1;
}

int set_socket_nonblocking(int fd) {
    if (fd < 0) return -1;
    // The current flags are fetched first so that O_NONBLOCK is added to them instead of replacing
    // them.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    return 0;
}

int do_connect(ServerLink *link) {
    if (!link) {
        std::printf("%s: Invalid inputs\n", "do_connect");
        return -1;
    }
    int fd = socket(static_cast<int>(link->family), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::printf("Socket creation failed [%s]\n", std::strerror(errno));
        return -1;
    }
    int one = 1;
    // Turns off Nagle's algorithm, so a small message is sent at once and does not wait for the
    // acknowledgement of the previous one.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        std::printf("setsockopt failed:%s\n", std::strerror(errno));
        close(fd);
        return -1;
    }
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!set_timeouts(fd) || !fill_address(link, &ss, &len, false)) {
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        // Saved at once, because printf may change errno before the text is looked up.
        int e = errno;
        // A blocking connect that runs into the send time-out reports EINPROGRESS, whose text
        // would mislead, so no reason is printed.
        if (e == EAGAIN || e == EINPROGRESS)
            std::printf("Connetion to server %s(%s) on port %d failed\n", link->host, link->host,
                        static_cast<int>(link->port));
        else
            std::printf("Connetion to server %s(%s) on port %d failed:%s\n", link->host, link->host,
                        static_cast<int>(link->port), std::strerror(e));
        close(fd);
        return -1;
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        std::printf("Setting up epoll failed:%s\n", std::strerror(errno));
        close(fd);
        return -1;
    }
    link->event = epoll_event{};
    // Without EPOLLET the registration is level-triggered: bytes left over by a short read make
    // the next epoll_wait return at once.
    link->event.events = EPOLLIN;
    link->event.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &link->event) != 0) {
        std::printf("epoll_ctl failed:%s\n", std::strerror(errno));
        close(ep);
        close(fd);
        return -1;
    }
    link->fd = fd;
    link->epoll_fd = ep;
    return 0;
}

int plain_connect(ServerLink *link) {
    int rc = do_connect(link);
    if (rc != 0) return rc;
    // The pointers are installed only after a successful connect. A null `tls` marks the link as
    // plain, and the ssl_ functions reject such a link.
    link->tls = nullptr;
    link->read = plain_read;
    link->read_timeout = plain_read_timeout;
    link->write = plain_write;
    return 0;
}

int plain_read(ServerLink *link, void *buf, size_t size) {
    if (!link || !buf) {
        std::printf("%s: Invalid inputs\n", "plain_read");
        return MGMT_ERR_INVALID;
    }
    // End of stream and errors share one code, and so does a blocking socket that stays silent for
    // the ten-second receive time-out.
    ssize_t n = read(link->fd, buf, size);
    return n > 0 ? static_cast<int>(n) : MGMT_ERR_CONN_LOST;
}

int plain_read_timeout(ServerLink *link, void *buf, size_t size, int timeout_ms) {
    if (!link || !buf) return MGMT_ERR_INVALID;
    for (;;) {
        // Zero skips the wait and goes straight to read; a negative value makes epoll_wait wait
        // without limit.
        if (timeout_ms != 0) {
            epoll_event ev{};
            int n = epoll_wait(link->epoll_fd, &ev, 1, timeout_ms);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                std::printf("epoll_wait:%s\n", std::strerror(errno));
                return MGMT_ERR_EPOLL;
            }
            if (n == 0) return MGMT_ERR_TIMEOUT;
        }
        ssize_t got = read(link->fd, buf, size);
        if (got > 0) return static_cast<int>(got);
        // Readiness without data on a non-blocking socket: wait again.
        if (got < 0 && (errno == EAGAIN || errno == EINTR) && timeout_ms != 0) continue;
        return MGMT_ERR_CONN_LOST;
    }
}

// Writes the whole buffer: a full socket buffer is waited out, so a large
// message on a non-blocking socket is never cut.
int plain_write(ServerLink *link, const void *buf, size_t len) {
    if (!link || !buf) return MGMT_ERR_INVALID;
    const auto *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would by default end the process.
        ssize_t n = send(link->fd, p + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && wait_fd(link->fd, POLLOUT, -1) == 1) continue;
        // A failure after partial progress returns the bytes already sent, so the caller must
        // compare the result with `len`: 70000 bytes that break off after 65536 return 65536.
        return done ? static_cast<int>(done) : MGMT_ERR_CONN_LOST;
    }
    return static_cast<int>(done);
}

void close_link_descriptors(ServerLink *link) {
    if (!link) return;
    if (link->fd >= 0) close(link->fd);
    if (link->epoll_fd >= 0) close(link->epoll_fd);
    // Resetting to -1 makes a second call do nothing, where it could otherwise close a descriptor
    // number that has since been reused.
    link->fd = -1;
    link->epoll_fd = -1;
}

int plain_disconnect(ServerLink *link) {
    close_link_descriptors(link);
    return 0;
}

void listen_on_loopback_only(bool on) {
    // Takes effect at the next do_listen_sock; a socket already bound keeps its address.
    g_listen_loopback.store(on);
}

int do_listen_sock(ServerLink *listener) {
    int fd = socket(static_cast<int>(listener->family), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::printf("Socket creation failed [%s]\n", std::strerror(errno));
        listener->fd = -1;
        return -1;
    }
    int one = 1;
    // Lets the port be bound again while connections from an earlier run are still in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        std::printf("setsockopt(SO_REUSEADDR) failed, %s\n", std::strerror(errno));
        close(fd);
        listener->fd = -1;
        return -1;
    }
    sockaddr_storage ss;
    socklen_t len = 0;
    // The result can be ignored because the wildcard form does not parse the host.
    fill_address(listener, &ss, &len, true);
    if (g_listen_loopback.load()) set_loopback(&ss);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 10) != 0) {
        std::printf("Bind on port %d failed:%s\n", static_cast<int>(listener->port),
                    std::strerror(errno));
        close(fd);
        listener->fd = -1;
        return -1;
    }
    listener->fd = fd;
    return 0;
}

int do_accept_with_timeout(ServerLink *listener, ServerLink *conn, int seconds) {
    if (!listener || !conn) {
        std::printf("%s: Invalid inputs\n", "do_accept_with_timeout");
        return -1;
    }
    // With zero seconds the wait is skipped and accept4 itself blocks. After a time-out or a
    // failed wait the listener stays open, so the caller may try again or has to close it.
    if (seconds != 0) {
        int ready = wait_fd(listener->fd, POLLIN, seconds * 1000);
        if (ready < 0) {
            std::printf("select failed\n");
            return ready;
        }
        if (ready == 0) {
            std::printf("timeout occured.. waiting for connection \n");
            return -1;
        }
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int fd = accept4(listener->fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_CLOEXEC);
    // One listener accepts one connection.
    close(listener->fd);
    listener->fd = -1;
    if (fd < 0) {
        std::printf("Accept on listening sock failed:%s\n", std::strerror(errno));
        return -1;
    }
    conn->fd = fd;
    // The accepted link receives its descriptor and the peer's address only; epoll_fd and the read
    // and write pointers stay as the caller left them.
    conn->family = peer.ss_family;
    const void *ip = nullptr;
    if (peer.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&peer);
        conn->port = ntohs(a->sin6_port);
        ip = &a->sin6_addr;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&peer);
        conn->port = ntohs(a->sin_port);
        ip = &a->sin_addr;
    }
    inet_ntop(peer.ss_family, ip, conn->host, sizeof conn->host);
    std::printf("Connection established from %s:%d\n", conn->host, static_cast<int>(conn->port));
    return 0;
}

}  // namespace amberw

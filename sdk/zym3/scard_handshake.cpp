// The smart-card utility's version hello on an accepted link, over TLS or a
// plain socket (one row of kHelloIo each). Blocking on the caller's thread;
// each direction of the hello has one deadline, so a silent or trickling
// peer cannot hang a tool, and a peer that has closed gives an error, never
// SIGPIPE.
#include "scard_handshake.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "df_hello.h"
#include "zym3_helpers.h"

int scard_peer_wait_ms = 30000;

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the socket until the deadline; false when it passed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    struct pollfd p = {fd, events, 0};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

Clock::time_point deadline_from_now() {
    return Clock::now() + std::chrono::milliseconds(scard_peer_wait_ms);
}

// The TLS connection's socket turned non-blocking for the hello, so that
// SSL never blocks past the deadline inside a partial record; the caller's
// mode comes back at the end.
class NonBlockingFd {
  public:
    explicit NonBlockingFd(int fd) : fd_(fd) {
        if (fd_ < 0) return;
        flags_ = fcntl(fd_, F_GETFL);
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK))
            changed_ = fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK) == 0;
    }
    ~NonBlockingFd() {
        if (changed_) fcntl(fd_, F_SETFL, flags_);
    }
    NonBlockingFd(const NonBlockingFd &) = delete;
    NonBlockingFd &operator=(const NonBlockingFd &) = delete;

  private:
    int fd_;
    int flags_ = -1;
    bool changed_ = false;
};

// SIGPIPE held back on this thread while SSL writes to a socket the peer may
// have closed; one raised meanwhile is taken off again, one already pending
// is left alone.
class SigpipeHeld {
  public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHeld() {
        sigset_t pending;
        if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const struct timespec now = {0, 0};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld &) = delete;
    SigpipeHeld &operator=(const SigpipeHeld &) = delete;

  private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_ = false;
};

// Sends all len bytes, or fails.
using SendFn = bool (*)(void *conn, const uint8_t *data, size_t len);
// Receives up to len bytes until the peer closes or fails: the count.
using RecvFn = size_t (*)(void *conn, uint8_t *data, size_t len);

struct HelloIo {
    SendFn send;
    RecvFn recv;
};

bool plain_send(void *conn, const uint8_t *data, size_t len) {
    const int fd = static_cast<ScardPlainConn *>(conn)->fd;
    const auto deadline = deadline_from_now();
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

size_t plain_recv(void *conn, uint8_t *data, size_t len) {
    const int fd = static_cast<ScardPlainConn *>(conn)->fd;
    const auto deadline = deadline_from_now();
    size_t done = 0;
    while (done < len) {
        if (!wait_for(fd, POLLIN, deadline)) break;
        ssize_t n = ::recv(fd, data + done, len - done, MSG_DONTWAIT);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            break;
    }
    return done;
}

// Waits as SSL asks after a short read or write; false on any other error.
bool tls_retry(SSL *ssl, int rc, Clock::time_point deadline) {
    switch (SSL_get_error(ssl, rc)) {
        case SSL_ERROR_WANT_READ:
            return wait_for(SSL_get_fd(ssl), POLLIN, deadline);
        case SSL_ERROR_WANT_WRITE:
            return wait_for(SSL_get_fd(ssl), POLLOUT, deadline);
        default:
            return false;
    }
}

// Moves `len` bytes through `op` (SSL_write_ex or SSL_read_ex) in pieces,
// each retried until the one deadline; the bytes moved.
template <typename Byte, typename Op>
size_t tls_move(SSL *ssl, Byte *data, size_t len, Op op) {
    const auto deadline = deadline_from_now();
    size_t done = 0;
    while (done < len) {
        size_t n = 0;
        ERR_clear_error();
        int rc = op(ssl, data + done, len - done, &n);
        if (rc == 1)
            done += n;
        else if (!tls_retry(ssl, rc, deadline))
            break;
    }
    return done;
}

bool tls_send(void *conn, const uint8_t *data, size_t len) {
    return tls_move(static_cast<SSL *>(conn), data, len, SSL_write_ex) == len;
}

size_t tls_recv(void *conn, uint8_t *data, size_t len) {
    return tls_move(static_cast<SSL *>(conn), data, len, SSL_read_ex);
}

const HelloIo kHelloIo[] = {
    {.send = plain_send, .recv = plain_recv},
    {.send = tls_send, .recv = tls_recv},
};

bool send_own(const HelloIo &io, void *conn, DfVersion own) {
    uint8_t hello[DF_HELLO_SIZE];
    df_hello_encode(df_hello_of(own), hello);
    if (!io.send(conn, hello, sizeof hello)) {
        std::printf("Failed to send handshake");
        return false;
    }
    return true;
}

bool peer_accepted(const HelloIo &io, void *conn, DfVersion own) {
    uint8_t bytes[DF_HELLO_SIZE];
    if (io.recv(conn, bytes, sizeof bytes) != sizeof bytes) {
        std::printf("SSL_read failed");
        return false;
    }
    switch (df_hello_check_version(df_hello_decode(bytes), true, own)) {
        case DfHelloVerdict::Ok:
            return true;
        case DfHelloVerdict::VersionMismatch:
            std::printf("Version Mismatch with SmartCard Util");
            return false;
        default:
            std::printf("Smart card utility version validation failed");
            return false;
    }
}

int hello_exchange(const HelloIo &io, void *conn, int send_first) {
    const DfVersion own = df_build_version();
    if (send_first && !send_own(io, conn, own)) return -1;
    if (!peer_accepted(io, conn, own)) return -1;
    std::printf("Dual Factor Utility received compatible version");
    if (!send_first && !send_own(io, conn, own)) return -1;
    return 0;
}

}  // namespace

extern "C" int do_scard_handshake(void *conn, int send_first, int tls) {
    if (!conn) {
        std::printf("Invalid scard conn");
        return -1;
    }
    if (tls) {
        NonBlockingFd nonblocking(SSL_get_fd(static_cast<SSL *>(conn)));
        SigpipeHeld no_sigpipe;
        return hello_exchange(kHelloIo[1], conn, send_first);
    }
    return hello_exchange(kHelloIo[0], conn, send_first);
}

// The smart-card utility's version hello on an accepted link, over TLS or a
// plain socket (one row of kHelloIo each). Blocking on the caller's thread;
// every wait for the peer is bounded so a silent peer cannot hang a tool.
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "df_hello.h"
#include "zym3_helpers.h"

namespace {

constexpr int kPeerWaitMs = 30000;

bool wait_for(int fd, short events) {
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int n = poll(&p, 1, kPeerWaitMs);
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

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
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::send(fd, data + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT)) return false;
        } else {
            return false;
        }
    }
    return true;
}

size_t plain_recv(void *conn, uint8_t *data, size_t len) {
    const int fd = static_cast<ScardPlainConn *>(conn)->fd;
    size_t done = 0;
    while (done < len) {
        if (!wait_for(fd, POLLIN)) break;
        ssize_t n = ::recv(fd, data + done, len - done, 0);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            break;
    }
    return done;
}

// Waits as SSL asks after a short read or write; false on any other error.
bool tls_retry(SSL *ssl, int rc) {
    switch (SSL_get_error(ssl, rc)) {
        case SSL_ERROR_WANT_READ:
            return wait_for(SSL_get_fd(ssl), POLLIN);
        case SSL_ERROR_WANT_WRITE:
            return wait_for(SSL_get_fd(ssl), POLLOUT);
        default:
            return false;
    }
}

bool tls_send(void *conn, const uint8_t *data, size_t len) {
    auto *ssl = static_cast<SSL *>(conn);
    size_t done = 0;
    while (done < len) {
        size_t n = 0;
        int rc = SSL_write_ex(ssl, data + done, len - done, &n);
        if (rc == 1)
            done += n;
        else if (!tls_retry(ssl, rc))
            return false;
    }
    return true;
}

size_t tls_recv(void *conn, uint8_t *data, size_t len) {
    auto *ssl = static_cast<SSL *>(conn);
    size_t done = 0;
    while (done < len) {
        // Records already decrypted are read without waiting on the socket.
        if (SSL_pending(ssl) == 0 && !wait_for(SSL_get_fd(ssl), POLLIN)) break;
        size_t n = 0;
        int rc = SSL_read_ex(ssl, data + done, len - done, &n);
        if (rc == 1)
            done += n;
        else if (!tls_retry(ssl, rc))
            break;
    }
    return done;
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

}  // namespace

extern "C" int do_scard_handshake(void *conn, int send_first, int tls) {
    if (!conn) {
        std::printf("Invalid scard conn");
        return -1;
    }
    const HelloIo &io = kHelloIo[tls ? 1 : 0];
    const DfVersion own = df_build_version();
    if (send_first && !send_own(io, conn, own)) return -1;
    if (!peer_accepted(io, conn, own)) return -1;
    std::printf("Dual Factor Utility received compatible version");
    if (!send_first && !send_own(io, conn, own)) return -1;
    return 0;
}

#include "direct_write.h"

#include <event2/buffer.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>

namespace hsmsim {

namespace {

// One TLS record's plaintext at a time: a record that has to wait is then
// whole at the front of what is queued, and the bufferevent's next
// SSL_write of those bytes (at least as many) finishes it. The outer
// context accepts the moved buffer.
constexpr size_t kRecordPlain = 16384;

size_t write_tls(SSL *ssl, const uint8_t *p, size_t n) {
    size_t done = 0;
    while (done < n) {
        const int len = static_cast<int>(std::min(n - done, kRecordPlain));
        ERR_clear_error();
        const int w = SSL_write(ssl, p + done, len);
        if (w <= 0) {
            // Wanting to write or read, or failed: the bufferevent goes on
            // from here and reports a failure as the connection's event.
            ERR_clear_error();
            break;
        }
        done += static_cast<size_t>(w);
    }
    return done;
}

size_t write_plain(int fd, const uint8_t *p, size_t n) {
    size_t done = 0;
    while (done < n) {
        // No SIGPIPE for a peer that went: the event thread sees the error.
        const ssize_t w = send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    return done;
}

}  // namespace

bool write_now_or_queue(bufferevent *bev, const uint8_t *p, size_t n) {
    bufferevent_lock(bev);
    size_t done = 0;
    // Writing disabled: the connection is closing and its queue decides.
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0 &&
        (bufferevent_get_enabled(bev) & EV_WRITE)) {
        if (SSL *ssl = bufferevent_openssl_get_ssl(bev))
            done = write_tls(ssl, p, n);
        else if (evutil_socket_t fd = bufferevent_getfd(bev); fd >= 0)
            done = write_plain(fd, p, n);
    }
    const bool ok = done == n || bufferevent_write(bev, p + done, n - done) == 0;
    bufferevent_unlock(bev);
    return ok;
}

}  // namespace hsmsim

// Writing a message to a connection's socket. When nothing is queued before
// it, the calling thread writes it at once: through the event loop the same
// bytes cost a pass to arm the write event, one to write and one to disarm
// it. What the socket does not take now goes to the bufferevent, whose
// event thread writes it after, in order. The bufferevent's lock makes
// this the connection's one writer while it runs.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

#include "net_internal.h"

namespace {

// The plaintext of one TLS record: a write that has to wait is then one
// whole record, which the bufferevent's next write of the same bytes (from
// its output, where the rest goes) completes.
constexpr size_t kRecordPlain = 16384;
constexpr int kMaxPieces = 16;

void write_plain(int fd, evbuffer *buf) {
    while (size_t len = evbuffer_get_length(buf)) {
        iovec vec[kMaxPieces];
        evbuffer_iovec pieces[kMaxPieces];
        int n = evbuffer_peek(buf, static_cast<ev_ssize_t>(len), nullptr, pieces, kMaxPieces);
        n = std::min(n, kMaxPieces);
        for (int i = 0; i < n; ++i) vec[i] = {pieces[i].iov_base, pieces[i].iov_len};
        msghdr msg{};
        msg.msg_iov = vec;
        msg.msg_iovlen = static_cast<size_t>(n);
        // No SIGPIPE for a peer that went: the event thread sees the error.
        ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) return;  // full, interrupted or failed: the bufferevent goes on
        evbuffer_drain(buf, static_cast<size_t>(w));
    }
}

void write_tls(SSL *ssl, evbuffer *buf) {
    while (size_t len = evbuffer_get_length(buf)) {
        const size_t n = std::min(len, kRecordPlain);
        unsigned char *p = evbuffer_pullup(buf, static_cast<ev_ssize_t>(n));
        if (!p) return;
        ERR_clear_error();
        int w = SSL_write(ssl, p, static_cast<int>(n));
        if (w <= 0) {
            // Wanting to write or read, the record is OpenSSL's to finish,
            // from the bufferevent's retry. Any other failure shows there
            // too, as the connection's error event.
            ERR_clear_error();
            return;
        }
        evbuffer_drain(buf, static_cast<size_t>(w));
    }
}

}  // namespace

int conn_write(bufferevent *bev, evbuffer *buf) {
    bufferevent_lock(bev);
    // Writing disabled: the connection is closing; its queue decides.
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0 &&
        (bufferevent_get_enabled(bev) & EV_WRITE)) {
        if (SSL *ssl = bufferevent_openssl_get_ssl(bev))
            write_tls(ssl, buf);
        else if (evutil_socket_t fd = bufferevent_getfd(bev); fd >= 0)
            write_plain(fd, buf);
    }
    int rc = evbuffer_get_length(buf) ? bufferevent_write_buffer(bev, buf) : 0;
    bufferevent_unlock(bev);
    return rc;
}

// Reading a connection's socket with the fewest system calls. libevent
// sizes every plain read with an ioctl(FIONREAD) and takes at most 4 KB a
// loop pass; a plain connection's read event is ours instead: one readv
// into the input buffer, another only while the socket keeps filling what
// was reserved. A TLS connection reads ahead (a record's header and body in
// one read, and often the records after it); what OpenSSL then holds beyond
// the record libevent asked for is taken here, as the socket will not say it
// is readable for bytes already read from it.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/bufferevent_struct.h>
#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "net_internal.h"

namespace {

// A small message's read: the chain libevent allocates, and wipes on free,
// is no larger than that.
constexpr size_t kFirstRead = 4096;
// Read per readiness: one busy connection does not hold its thread.
constexpr size_t kMostRead = 65536;
// Room for a record's plaintext and for the record after it.
constexpr size_t kTlsReadBuffer = 40 * 1024;

enum : ssize_t { kReadEnd = 0, kReadFailed = -1, kReadNothing = -2 };

/* Reads what the socket holds into input, up to kMostRead: the bytes read,
 * kReadEnd at end of file, kReadFailed (errno) or kReadNothing. */
ssize_t read_socket(evutil_socket_t fd, evbuffer *input) {
    size_t want = kFirstRead, total = 0;
    for (;;) {
        evbuffer_iovec space[2];
        int n = evbuffer_reserve_space(input, static_cast<ev_ssize_t>(want), space, 2);
        if (n <= 0) {
            errno = ENOMEM;
            return total ? static_cast<ssize_t>(total) : kReadFailed;
        }
        iovec vec[2];
        size_t room = 0;
        for (int i = 0; i < n; ++i) {
            vec[i] = {space[i].iov_base, space[i].iov_len};
            room += space[i].iov_len;
        }
        ssize_t r = readv(fd, vec, n);
        if (r <= 0) {
            if (total) return static_cast<ssize_t>(total);
            if (r == 0) return kReadEnd;
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kReadNothing
                                                                             : kReadFailed;
        }
        size_t left = static_cast<size_t>(r);
        int used = 0;
        for (; used < n && left; ++used) {
            space[used].iov_len = std::min(space[used].iov_len, left);
            left -= space[used].iov_len;
        }
        evbuffer_commit_space(input, space, used);
        total += static_cast<size_t>(r);
        // A read that left room found the socket empty.
        if (static_cast<size_t>(r) < room || total >= kMostRead) return static_cast<ssize_t>(total);
        want = std::min(want * 4, kMostRead - total);
    }
}

/* The read event of a plain connection, on its event thread. It reports as
 * libevent's own would (end of file, errors and the read time-out disable
 * reading), but calls the callbacks at once: it runs from the loop with no
 * lock held, where a deferred call would cost the loop another pass. */
void plain_read_event(evutil_socket_t fd, short what, void *arg) {
    auto *bev = static_cast<bufferevent *>(arg);
    bufferevent_incref(bev);
    bufferevent_lock(bev);
    short failed = 0;
    evbuffer *input = bufferevent_get_input(bev);
    if (what & EV_TIMEOUT) {
        failed = BEV_EVENT_TIMEOUT;
    } else {
        // libevent keeps the input's end frozen outside its own reads.
        evbuffer_unfreeze(input, 0);
        ssize_t got = read_socket(fd, input);
        evbuffer_freeze(input, 0);
        if (got == kReadEnd) failed = BEV_EVENT_EOF;
        if (got == kReadFailed) failed = BEV_EVENT_ERROR;
    }
    if (failed) bufferevent_disable(bev, EV_READ);
    bufferevent_data_cb readcb = nullptr;
    bufferevent_event_cb eventcb = nullptr;
    void *ctx = nullptr;
    bufferevent_getcb(bev, &readcb, nullptr, &eventcb, &ctx);
    size_t low = 0;
    bufferevent_getwatermark(bev, EV_READ, &low, nullptr);
    const bool enough = evbuffer_get_length(input) >= std::max<size_t>(low, 1);
    bufferevent_unlock(bev);
    if (failed) {
        if (eventcb) eventcb(bev, static_cast<short>(BEV_EVENT_READING | failed), ctx);
    } else if (readcb && enough) {
        readcb(bev, ctx);
    }
    bufferevent_decref(bev);
}

}  // namespace

void conn_take_plain_reads(bufferevent *bev) {
    bufferevent_lock(bev);
    const evutil_socket_t fd = bufferevent_getfd(bev);
    if (fd >= 0 && event_get_callback(&bev->ev_read) != plain_read_event) {
        // Put back as it was: added when reading is enabled, with the read
        // time-out. Not running meanwhile: the caller made it, or is on its
        // event thread.
        const bool pending = event_pending(&bev->ev_read, EV_READ | EV_TIMEOUT, nullptr);
        event_del(&bev->ev_read);
        event_assign(&bev->ev_read, bufferevent_get_base(bev), fd,
                     EV_READ | EV_PERSIST | EV_FINALIZE, plain_read_event, bev);
        if (pending)
            event_add(&bev->ev_read,
                      evutil_timerisset(&bev->timeout_read) ? &bev->timeout_read : nullptr);
    }
    bufferevent_unlock(bev);
}

void conn_tls_read_ahead(SSL *ssl) {
    SSL_set_default_read_buffer_len(ssl, kTlsReadBuffer);
    SSL_set_read_ahead(ssl, 1);
}

void conn_drain_tls(bufferevent *bev) {
    bufferevent_lock(bev);
    SSL *ssl = bufferevent_openssl_get_ssl(bev);
    evbuffer *input = bufferevent_get_input(bev);
    size_t taken = 0;
    // Not while a handshake runs: its messages are libevent's to answer.
    while (ssl && SSL_has_pending(ssl) && SSL_is_init_finished(ssl) &&
           !SSL_renegotiate_pending(ssl) && (bufferevent_get_enabled(bev) & EV_READ)) {
        if (taken >= kMostRead) {
            // The rest on a later pass, which no readiness would bring.
            bufferevent_trigger(bev, EV_READ,
                                BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
            break;
        }
        evbuffer_iovec space;
        if (evbuffer_reserve_space(input, kFirstRead, &space, 1) != 1) break;
        ERR_clear_error();
        int r = SSL_read(ssl, space.iov_base, static_cast<int>(space.iov_len));
        if (r <= 0) {
            const int err = SSL_get_error(ssl, r);
            ERR_clear_error();
            // The rest of a record is still on its way; the socket says so.
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
            // The end or a failure libevent would have reported: the socket
            // may never be readable again to let it.
            const short what = err == SSL_ERROR_ZERO_RETURN ? BEV_EVENT_EOF : BEV_EVENT_ERROR;
            bufferevent_trigger_event(bev, static_cast<short>(BEV_EVENT_READING | what),
                                      BEV_TRIG_DEFER_CALLBACKS);
            break;
        }
        space.iov_len = static_cast<size_t>(r);
        evbuffer_commit_space(input, &space, 1);
        taken += static_cast<size_t>(r);
    }
    bufferevent_unlock(bev);
}

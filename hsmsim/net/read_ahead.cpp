/*
 * Makes OpenSSL read ahead on a connection, then moves the decrypted bytes it holds into the
 * bufferevent's input until nothing is left, reading is disabled or the TLS layer reports an end
 * or error.
 */
#include "read_ahead.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/bufferevent_ssl.h>
#include <openssl/err.h>

namespace hsmsim {

namespace {

// Room for a whole record and the one after it.
constexpr size_t kReadBuffer = 40 * 1024;
constexpr size_t kPiece = 4096;

}  // namespace

void tls_read_ahead(SSL *ssl) {
    SSL_set_default_read_buffer_len(ssl, kReadBuffer);
    SSL_set_read_ahead(ssl, 1);
}

void take_read_ahead(bufferevent *bev) {
    SSL *ssl = bufferevent_openssl_get_ssl(bev);
    evbuffer *in = bufferevent_get_input(bev);
    while (ssl && SSL_has_pending(ssl) && (bufferevent_get_enabled(bev) & EV_READ)) {
        evbuffer_iovec space;
        // SSL_read writes straight into the evbuffer's reserved space; until the commit below the
        // input is unchanged, so each early return leaves it intact.
        if (evbuffer_reserve_space(in, kPiece, &space, 1) != 1) return;
        ERR_clear_error();
        int r = SSL_read(ssl, space.iov_base, static_cast<int>(space.iov_len));
        if (r <= 0) {
            const int err = SSL_get_error(ssl, r);
            // Only part of a record is here; the rest arrives as ordinary socket activity.
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
            // The socket may never be readable again to let libevent say it.
            const short what = err == SSL_ERROR_ZERO_RETURN ? BEV_EVENT_EOF : BEV_EVENT_ERROR;
            bufferevent_trigger_event(bev, static_cast<short>(BEV_EVENT_READING | what),
                                      BEV_TRIG_DEFER_CALLBACKS);
            return;
        }
        space.iov_len = static_cast<size_t>(r);
        evbuffer_commit_space(in, &space, 1);
    }
}

}  // namespace hsmsim

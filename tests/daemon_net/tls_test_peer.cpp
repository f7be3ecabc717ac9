// TLS contexts from the test PKI and blocking test streams; see tls_test_peer.h.
#include "tls_test_peer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace nettest {

namespace {

// Sets up server and client TLS contexts from the test PKI and implements Stream, which carries
// blocking traffic over one descriptor. A stream is plain until tls_accept or tls_connect sets
// ssl_; from then on the same read and write calls go through TLS. Reads wait in poll with a
// timeout for each wait, not for the whole call, while handshakes and writes have no limit of
// their own.
bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p = {fd, events, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

SSL_CTX *make_server_ctx(const aw::testpki::TestPki &pki, int max_version) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, pki.server.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, pki.server.key.c_str(), SSL_FILETYPE_PEM);
    if (max_version) SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL_CTX_set_options(ctx, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    return ctx;
}

SSL_CTX *make_client_ctx(const aw::testpki::TestPki &pki, int max_version) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, pki.ca_cert.c_str(), nullptr);
    // With no callback, OpenSSL's own check decides, so a server certificate that does not chain
    // to the test CA fails the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (max_version) SSL_CTX_set_max_proto_version(ctx, max_version);
    return ctx;
}

Stream &Stream::operator=(Stream &&other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        ssl_ = other.ssl_;
        handshakes_ = other.handshakes_;
        // info_cb finds its stream through this pointer, so it must follow the move or later
        // handshakes would be counted on the old object.
        if (ssl_) SSL_set_app_data(ssl_, this);
        other.fd_ = -1;
        other.ssl_ = nullptr;
    }
    return *this;
}

void Stream::info_cb(const SSL *ssl, int where, int) {
    if (where & SSL_CB_HANDSHAKE_START) static_cast<Stream *>(SSL_get_app_data(ssl))->handshakes_++;
}

bool Stream::tls_accept(SSL_CTX *ctx) {
    ssl_ = SSL_new(ctx);
    // Set before the handshake starts, because info_cb uses the pointer without checking it.
    SSL_set_app_data(ssl_, this);
    SSL_set_info_callback(ssl_, info_cb);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
}

bool Stream::tls_connect(SSL_CTX *ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_app_data(ssl_, this);
    SSL_set_info_callback(ssl_, info_cb);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
}

bool Stream::write_all(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                     : static_cast<int>(::write(fd_, bytes.data() + done, bytes.size() - done));
        if (n <= 0) {
            if (!ssl_ && errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string Stream::read_n(size_t n, int timeout_ms) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
        // Bytes OpenSSL has already decrypted no longer show up in poll, so waiting for the
        // descriptor could time out with data at hand.
        if (!(ssl_ && SSL_pending(ssl_) > 0) && !wait_fd(fd_, POLLIN, timeout_ms)) break;
        // Never asks for more than is missing, which leaves any following bytes for the next call.
        size_t want = std::min(sizeof buf, n - out.size());
        int got = ssl_ ? SSL_read(ssl_, buf, static_cast<int>(want))
                       : static_cast<int>(::read(fd_, buf, want));
        if (got <= 0) {
            if (ssl_ && SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ) continue;
            if (!ssl_ && got < 0 && errno == EINTR) continue;
            break;
        }
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

bool Stream::wait_closed(int timeout_ms) {
    char buf[4096];
    for (;;) {
        if (!(ssl_ && SSL_pending(ssl_) > 0) && !wait_fd(fd_, POLLIN, timeout_ms)) return false;
        int got =
            ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::read(fd_, buf, sizeof buf));
        // Data that arrives is discarded; end of stream and a read error both count as closed.
        if (got <= 0) {
            if (ssl_ && SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ) continue;
            return true;
        }
    }
}

void Stream::close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace nettest

// Throwaway TLS identity and blocking test streams; see tls_test_peer.h.
#include "tls_test_peer.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace nettest {

namespace {

struct Identity {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
};

const Identity &identity() {
    static Identity id;
    static std::once_flag once;
    std::call_once(once, [] {
        id.key = EVP_EC_gen("P-256");
        id.cert = X509_new();
        X509_set_version(id.cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(id.cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(id.cert), 86400);
        X509_NAME *name = X509_get_subject_name(id.cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
        X509_set_issuer_name(id.cert, name);
        X509_set_pubkey(id.cert, id.key);
        X509_sign(id.cert, id.key, EVP_sha256());
    });
    return id;
}

bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p = {fd, events, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

SSL_CTX *make_server_ctx(int max_version) {
    const Identity &id = identity();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, id.cert);
    SSL_CTX_use_PrivateKey(ctx, id.key);
    if (max_version) SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL_CTX_set_options(ctx, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    return ctx;
}

SSL_CTX *make_client_ctx(int max_version) {
    const Identity &id = identity();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), id.cert);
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
        if (!(ssl_ && SSL_pending(ssl_) > 0) && !wait_fd(fd_, POLLIN, timeout_ms)) break;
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

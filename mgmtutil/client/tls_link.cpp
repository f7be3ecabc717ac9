// TLS side of the links: the client context built anew for every
// connection, the handshake on the blocking socket, and reads and writes
// that wait out want-read/want-write in one place. OpenSSL's error queue is
// per thread and cleared around each call.
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "server_link.h"

namespace amberw {

namespace {

// Waits for the TLS object's descriptor; -1 waits for ever. 1 ready,
// 0 time-out, -1 failure; an interrupted wait is retried.
int wait_tls(SSL *ssl, bool for_write, int timeout_ms) {
    int fd = for_write ? SSL_get_wfd(ssl) : SSL_get_rfd(ssl);
    if (fd < 0) {
        std::printf(for_write ? "SSL_get_wfd failed\n" : "SSL_get_rfd failed\n");
        // Callers test for a negative result or for anything but 1, so -2 is handled as a failure
        // too.
        return -2;
    }
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    for (;;) {
        int n = poll(&p, 1, timeout_ms);
        if (n >= 0) return n > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

// A peer gone without its close notify is a lost connection, as a clean
// close is (OpenSSL 3 reports it as a protocol error).
bool peer_gone(int err) {
    // These two codes need no look at the error queue. The test below does, so callers must ask
    // before they clear the queue.
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) return true;
    return err == SSL_ERROR_SSL &&
           ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Returns null so that ssl_context_init can report, clean up and leave in one statement. No SSL
// object exists at that stage, so the context and the struct are all there is to release.
TlsLink *fail_context(TlsLink *t, const char *message) {
    std::printf("%s\n", message);
    if (t->ctx) SSL_CTX_free(t->ctx);
    delete t;
    return nullptr;
}

}  // namespace

int ssl_library_init() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    return 0;
}

// OpenSSL 3 has no process-wide FIPS mode to leave; nothing is held.
int ssl_library_exit() {
    return 0;
}

// OpenSSL calls this during the chain check with its own verdict. Returning that verdict unchanged
// keeps the decision with OpenSSL; returning 1 for a failed certificate would accept it.
int ssl_cert_verify_callback(int verdict, X509_STORE_CTX *store) {
    int err = X509_STORE_CTX_get_error(store);
    if (err != X509_V_OK) {
        char subject[256] = "";
        // Some errors belong to no particular certificate, and the subject then stays empty.
        if (X509 *cert = X509_STORE_CTX_get_current_cert(store))
            X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        std::printf("Certificate ERROR: [ %s ] \nPlease check certificate [ %s ] depth : [ %d ] \n",
                    X509_verify_cert_error_string(err), subject,
                    X509_STORE_CTX_get_error_depth(store));
    }
    return verdict;
}

// The client context of one connection. The link never renegotiates, so
// unsafe legacy renegotiation stays refused.
TlsLink *ssl_context_init(const ServerConfig *s) {
    auto *t = new (std::nothrow) TlsLink{};
    if (!t || !s) {
        delete t;
        return nullptr;
    }
    // Only the pointer is kept and ssl_context_free leaves it alone, so the configuration still
    // belongs to the caller.
    t->settings = s;
    t->ctx = SSL_CTX_new(TLS_client_method());
    if (!t->ctx) return fail_context(t, "Could not create SSLcontext");
    // Limits elliptic-curve key exchange to P-256; the handshake fails with a TLS 1.3 server that
    // does not support it.
    int groups[] = {NID_X9_62_prime256v1};
    if (SSL_CTX_set1_groups(t->ctx, groups, 1) != 1)
        return fail_context(t, "Unable to create ECC curve");
    // The chain file holds the client's own certificate first, then the intermediates. Loading the
    // key second lets OpenSSL check that it matches the certificate.
    if (SSL_CTX_use_certificate_chain_file(t->ctx, s->certificate) != 1 ||
        SSL_CTX_use_PrivateKey_file(t->ctx, s->pkey, SSL_FILETYPE_PEM) != 1)
        return fail_context(t, "Could not load the certificate/key");
    SSL_CTX_set_options(
        t->ctx, SSL_OP_ALL | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // This list governs TLS 1.2 and below; the TLS 1.3 suites are configured separately and keep
    // their defaults.
    if (s->ciphers_set == 1 && SSL_CTX_set_cipher_list(t->ctx, s->ssl_ciphers) != 1)
        return fail_context(t, "Failed to set ciphers");
    // An empty setting becomes null, which OpenSSL reads as not given. If both are null the load
    // fails, so no context is built without a trust source.
    const char *file = s->CAfile[0] ? s->CAfile : nullptr;
    const char *dir = s->CApath[0] ? s->CApath : nullptr;
    if (SSL_CTX_load_verify_locations(t->ctx, file, dir) != 1)
        return fail_context(t, "Could not load the certificate trust chain");
    SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, ssl_cert_verify_callback);
    // Makes verification refuse a server certificate whose extensions do not allow server use,
    // such as one issued for clients only.
    if (SSL_CTX_set_purpose(t->ctx, X509_PURPOSE_SSL_SERVER) != 1)
        return fail_context(t, "Setting an Invalid Certificate Purpose in SSLCTX to verify");
    return t;
}

int ssl_context_free(TlsLink *tls) {
    if (!tls) return 0;
    // SSL_free leaves the socket open, because SSL_set_fd attaches it without handing over
    // ownership; close_link_descriptors closes it.
    if (tls->ssl) SSL_free(tls->ssl);
    if (tls->ctx) SSL_CTX_free(tls->ctx);
    delete tls;
    return 0;
}

int ssl_connect(ServerLink *link, const ServerConfig *settings) {
    // The context is built before connecting, so a bad certificate, key or trust path is reported
    // without any network traffic.
    TlsLink *t = ssl_context_init(settings);
    if (!t) return MGMT_ERR_NO_RESOURCE;
    if (do_connect(link) != 0) {
        // do_connect has already closed its own socket, so only the context is left to free.
        ssl_context_free(t);
        return -1;
    }
    int rc = 0;
    t->ssl = SSL_new(t->ctx);
    if (!t->ssl) {
        std::printf("SSL Data creation failed\n");
        rc = MGMT_ERR_NO_RESOURCE;
    } else if (SSL_set_fd(t->ssl, link->fd) != 1) {
        std::printf("%s:SSL_set_fd failed \n", "ssl_connect");
        rc = MGMT_ERR_SET_FD;
    } else {
        ERR_clear_error();
        // One call is enough because the socket is still blocking. The time-outs set in do_connect
        // bound each socket wait, and a time-out counts as a failed handshake.
        if (SSL_connect(t->ssl) != 1) {
            ERR_print_errors_fp(stderr);
            rc = -1;
        }
        ERR_clear_error();
    }
    if (rc != 0) {
        ssl_context_free(t);
        close_link_descriptors(link);
        return rc;
    }
    // From here the link owns the TLS state, and ssl_disconnect releases it.
    link->tls = t;
    link->read = ssl_read;
    link->read_timeout = ssl_read_timeout;
    link->write = ssl_write;
    return 0;
}

int ssl_read(ServerLink *link, void *buf, size_t size) {
    if (!link || !link->tls || !link->tls->ssl) {
        std::printf("%s: Invalid inputs\n", "ssl_read");
        return MGMT_ERR_INVALID;
    }
    int n = SSL_read(link->tls->ssl, buf, static_cast<int>(size));
    return n > 0 ? n : MGMT_ERR_CONN_LOST;
}

int ssl_read_timeout(ServerLink *link, void *buf, size_t size, int timeout_ms) {
    if (!link || !link->tls || !link->tls->ssl) {
        std::printf("%s: Invalid inputs\n", "ssl_read");
        return MGMT_ERR_INVALID;
    }
    SSL *ssl = link->tls->ssl;
    ERR_clear_error();
    for (;;) {
        // Reading comes before waiting because decrypted bytes may already sit inside the SSL
        // object, where poll cannot see them: a 1000-byte record read into a 100-byte buffer
        // leaves 900 there.
        int n = SSL_read(ssl, buf, static_cast<int>(size));
        if (n > 0) return n;
        // The error code and peer_gone both depend on the queue, so it is cleared only after them.
        int err = SSL_get_error(ssl, n);
        bool gone = peer_gone(err);
        ERR_clear_error();
        if (err == SSL_ERROR_NONE) continue;
        if (gone) return MGMT_ERR_CONN_LOST;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return MGMT_ERR_TLS_READ;
        // Zero means no limit here, whereas plain_read_timeout skips its wait for zero. The limit
        // applies to each wait, not to the call as a whole.
        int ready = wait_tls(ssl, err == SSL_ERROR_WANT_WRITE, timeout_ms ? timeout_ms : -1);
        if (ready == 0) return MGMT_ERR_TIMEOUT;
        if (ready < 0) return MGMT_ERR_TLS_READ;
    }
}

int ssl_write(ServerLink *link, const void *buf, size_t len) {
    if (!link || !link->tls || !link->tls->ssl) return MGMT_ERR_INVALID;
    SSL *ssl = link->tls->ssl;
    ERR_clear_error();
    for (;;) {
        // Partial writes are not enabled, so a positive result covers the whole buffer. A retry
        // must repeat the same buffer and length, as this loop does.
        int n = SSL_write(ssl, buf, static_cast<int>(len));
        if (n > 0) return n;
        int err = SSL_get_error(ssl, n);
        bool gone = peer_gone(err);
        ERR_clear_error();
        if (gone) return MGMT_ERR_CONN_LOST;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return MGMT_ERR_TLS_WRITE;
        if (wait_tls(ssl, err == SSL_ERROR_WANT_WRITE, -1) != 1) return MGMT_ERR_TLS_WRITE;
    }
}

int ssl_disconnect(ServerLink *link) {
    if (!link || !link->tls) {
        std::printf("%s: Invalid inputs\n", "ssl_disconnect");
        return -1;
    }
    // The peer may be gone; a failed close notify changes nothing here.
    if (link->tls->ssl && link->fd >= 0) SSL_shutdown(link->tls->ssl);
    ERR_clear_error();
    ssl_context_free(link->tls);
    // Makes a second disconnect return -1 instead of freeing the same state twice.
    link->tls = nullptr;
    close_link_descriptors(link);
    return 0;
}

}  // namespace amberw

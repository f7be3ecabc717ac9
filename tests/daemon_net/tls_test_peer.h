// TLS contexts built on the shared test PKI, and a blocking TLS or plain
// stream for the far end of a test connection.
#ifndef AW_TESTS_NET_TLS_TEST_PEER_H
#define AW_TESTS_NET_TLS_TEST_PEER_H

#include <openssl/ssl.h>

#include <string>

#include "testpki.h"

namespace nettest {

/* The server context presents the PKI's server certificate; the client
 * context trusts only the PKI's CA. max_version 0 = any. */
SSL_CTX *make_server_ctx(const aw::testpki::TestPki &pki, int max_version = 0);
SSL_CTX *make_client_ctx(const aw::testpki::TestPki &pki, int max_version = 0);

/* One end of a connection: a socket, with TLS when ssl is set. Blocking. */
class Stream {
  public:
    Stream() = default;
    explicit Stream(int fd) : fd_(fd) {}
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    Stream(Stream &&other) noexcept { *this = std::move(other); }
    Stream &operator=(Stream &&other) noexcept;
    ~Stream() { close(); }

    /* TLS handshake in the given role; false on failure. */
    bool tls_accept(SSL_CTX *ctx);
    bool tls_connect(SSL_CTX *ctx);

    bool write_all(const std::string &bytes);
    /* Reads exactly n bytes or until EOF/error/timeout; returns what came. */
    std::string read_n(size_t n, int timeout_ms = 10000);
    /* True when the peer closed (EOF or reset) within timeout_ms. */
    bool wait_closed(int timeout_ms = 10000);
    void close();

    int fd() const { return fd_; }
    SSL *ssl() const { return ssl_; }
    int handshakes() const { return handshakes_; }

  private:
    static void info_cb(const SSL *ssl, int where, int ret);
    int fd_ = -1;
    SSL *ssl_ = nullptr;
    int handshakes_ = 0;
};

}  // namespace nettest

#endif

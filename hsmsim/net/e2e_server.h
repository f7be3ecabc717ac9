// The HSM's end of an end-to-end session: a TLS 1.2 server over two memory
// BIOs whose bytes travel inside message bodies. A context is shared by all
// sessions of a node (read-only once made); a session belongs to one
// connection and is used by one thread at a time.
#ifndef HSMSIM_E2E_SERVER_H
#define HSMSIM_E2E_SERVER_H

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "sim_types.h"
#include "wire.h"

namespace hsmsim {

// The two suites the daemon accepts.
constexpr const char *kE2eSuites = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";
bool is_e2e_suite(const std::string &name);

class E2eServerContext {
  public:
    // Null with the reason when the certificate, key, suites or curve are
    // unusable.
    static std::unique_ptr<E2eServerContext> create(const E2eTls &cfg, std::string *err);
    ~E2eServerContext();
    E2eServerContext(const E2eServerContext &) = delete;
    E2eServerContext &operator=(const E2eServerContext &) = delete;

    SSL_CTX *ssl_ctx() const { return ctx_; }
    // True when the node fixed its own suite list (the client's choice in
    // 'K' then does not narrow it).
    bool fixed_suites() const { return fixed_suites_; }

  private:
    E2eServerContext() = default;
    SSL_CTX *ctx_ = nullptr;
    bool fixed_suites_ = false;
};

class E2eServerSession {
  public:
    // `suite` is the client's choice from 'K' (empty: any of the context's).
    static std::unique_ptr<E2eServerSession> create(const E2eServerContext &ctx,
                                                    const std::string &suite, std::string *err);
    ~E2eServerSession();
    E2eServerSession(const E2eServerSession &) = delete;
    E2eServerSession &operator=(const E2eServerSession &) = delete;

    // Feeds one client flight ('C' or 'E') and returns what the server wrote
    // in `out` (its flight, or an alert on failure). False with the reason
    // when the handshake failed.
    bool take_flight(const uint8_t *in, size_t len, Bytes *out, std::string *err);
    bool established() const { return established_; }
    bool peer_sent_certificate() const;
    std::string suite() const;

    // Decrypts one TLS record body (without its 5-byte header). A failure
    // leaves the session unusable.
    bool open_record(const uint8_t *body, size_t len, Bytes *plain, std::string *err);
    // Encrypts `plain` (at most 16384 bytes) into exactly one record and
    // returns its body without the 5-byte header.
    bool seal_record(const Bytes &plain, Bytes *body, std::string *err);

  private:
    E2eServerSession() = default;
    Bytes drain_output();
    SSL *ssl_ = nullptr;
    BIO *rbio_ = nullptr;  // owned by ssl_
    BIO *wbio_ = nullptr;  // owned by ssl_
    bool established_ = false;
    bool broken_ = false;
};

}  // namespace hsmsim

#endif

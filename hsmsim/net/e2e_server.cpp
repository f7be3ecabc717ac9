// End-to-end TLS server over memory BIOs: context set-up (TLS 1.2 only, the
// GCM suites, one curve, no tickets, no renegotiation), handshake flights and
// one-record-per-message encryption. The error queue is read on the thread
// that made the call.
#include "e2e_server.h"

#include <openssl/err.h>

#include <algorithm>

#include "e2e_packet.h"
#include "ssl_errors.h"

namespace hsmsim {

bool is_e2e_suite(const std::string &name) {
    return name == "ECDHE-RSA-AES256-GCM-SHA384" || name == "ECDHE-RSA-AES128-GCM-SHA256";
}

std::unique_ptr<E2eServerContext> E2eServerContext::create(const E2eTls &cfg, std::string *err) {
    std::unique_ptr<E2eServerContext> c(new E2eServerContext);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *err = "e2e context: " + ssl_errors();
        return nullptr;
    }
    // The wrapper owns the context from here on, so the early returns below free it through the
    // destructor.
    c->ctx_ = ctx;
    c->fixed_suites_ = !cfg.ciphers.empty();
    const std::string suites = cfg.ciphers.empty() ? kE2eSuites : cfg.ciphers;
    int curve = cfg.curve_nid;
    // The record arithmetic of the channel is TLS 1.2's; anything the server
    // would send after its Finished (tickets, renegotiation) breaks it.
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // Server preference makes the order of the suite list count: with the default list, a client
    // that offers both suites gets the AES-256 one.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (!ok || SSL_CTX_set_cipher_list(ctx, suites.c_str()) != 1) {
        *err = "e2e suites \"" + suites + "\": " + ssl_errors();
        return nullptr;
    }
    if (SSL_CTX_set1_groups(ctx, &curve, 1) != 1) {
        *err = "e2e curve " + std::to_string(curve) + ": " + ssl_errors();
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, cfg.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, cfg.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        *err = "e2e certificate/key " + cfg.cert + ": " + ssl_errors();
        return nullptr;
    }
    if (!cfg.client_ca.empty()) {
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(cfg.client_ca.c_str());
        if (!names || SSL_CTX_load_verify_locations(ctx, cfg.client_ca.c_str(), nullptr) != 1) {
            // After a failed load `names` is null, which this call accepts; after a failed verify
            // set-up the list is still ours to free.
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            *err = "e2e client CA " + cfg.client_ca + ": " + ssl_errors();
            return nullptr;
        }
        // The context takes ownership of the list, so nothing may free it after this call.
        SSL_CTX_set_client_CA_list(ctx, names);
        // Asks for a certificate without insisting: a client that sends none can still complete
        // the handshake, and peer_sent_certificate() tells the two cases apart.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return c;
}

E2eServerContext::~E2eServerContext() {
    SSL_CTX_free(ctx_);
}

std::unique_ptr<E2eServerSession> E2eServerSession::create(const E2eServerContext &ctx,
                                                           const std::string &suite,
                                                           std::string *err) {
    std::unique_ptr<E2eServerSession> s(new E2eServerSession);
    s->ssl_ = SSL_new(ctx.ssl_ctx());
    s->rbio_ = BIO_new(BIO_s_mem());
    s->wbio_ = BIO_new(BIO_s_mem());
    if (!s->ssl_ || !s->rbio_ || !s->wbio_) {
        // Until SSL_set_bio the BIOs have no other owner and the destructor frees only ssl_, so
        // they are released by hand.
        BIO_free(s->rbio_);
        BIO_free(s->wbio_);
        s->rbio_ = s->wbio_ = nullptr;
        *err = "e2e session: " + ssl_errors();
        return nullptr;
    }
    SSL_set_bio(s->ssl_, s->rbio_, s->wbio_);
    SSL_set_accept_state(s->ssl_);
    // The client's suite narrows this session only when the node set no list of its own. An
    // unknown or empty name is passed over, not refused, and leaves the context's list in force.
    if (!ctx.fixed_suites() && is_e2e_suite(suite) &&
        SSL_set_cipher_list(s->ssl_, suite.c_str()) != 1) {
        *err = "e2e suite " + suite + ": " + ssl_errors();
        return nullptr;
    }
    return s;
}

E2eServerSession::~E2eServerSession() {
    SSL_free(ssl_);
}

// Empties the write BIO. Bytes left behind would come out in front of the next output and upset
// the length check in seal_record.
Bytes E2eServerSession::drain_output() {
    Bytes out(static_cast<size_t>(BIO_ctrl_pending(wbio_)));
    if (!out.empty()) {
        int n = BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return out;
}

bool E2eServerSession::take_flight(const uint8_t *in, size_t len, Bytes *out, std::string *err) {
    if (broken_ || established_) {
        *err = established_ ? "handshake already complete" : "session failed earlier";
        return false;
    }
    if (len == 0 || BIO_write(rbio_, in, static_cast<int>(len)) != static_cast<int>(len)) {
        *err = "empty or unwritable client flight";
        return false;
    }
    // SSL_get_error also looks at this thread's error queue, so a stale entry would make a plain
    // WANT_READ look like a failure.
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    // WANT_READ means the flight was consumed and the client must speak next. In a full TLS 1.2
    // handshake the ClientHello ends this way, with the server's flight in the BIO; the client's
    // Finished then gives rc 1.
    bool ok = rc == 1 || SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ;
    if (!ok) {
        broken_ = true;
        *err = "e2e handshake: " + ssl_errors();
    }
    // The output is drained on failure too, so that an alert can still reach the client.
    established_ = rc == 1;
    *out = drain_output();
    return ok;
}

bool E2eServerSession::peer_sent_certificate() const {
    return SSL_get0_peer_certificate(ssl_) != nullptr;
}

std::string E2eServerSession::suite() const {
    const char *name = SSL_get_cipher_name(ssl_);
    return name ? name : "";
}

bool E2eServerSession::open_record(const uint8_t *body, size_t len, Bytes *plain,
                                   std::string *err) {
    if (!established_ || broken_) {
        *err = "record before the e2e handshake completed";
        return false;
    }
    Bytes rec = tls_record_from_body(body, len);
    if (BIO_write(rbio_, rec.data(), static_cast<int>(rec.size())) !=
        static_cast<int>(rec.size())) {
        *err = "record not writable to the session";
        return false;
    }
    // The plaintext is shorter than the record body: no 16 KB to clear.
    plain->resize(std::min(len, kMaxPlaintext));
    ERR_clear_error();
    int n = SSL_read(ssl_, plain->data(), static_cast<int>(plain->size()));
    // One call must consume exactly one record. Bytes still in the read BIO would be taken for the
    // start of the next one, so they end the session just as a failed decryption does.
    if (n <= 0 || BIO_ctrl_pending(rbio_) != 0) {
        broken_ = true;
        *err = "record does not decrypt: " + ssl_errors();
        return false;
    }
    plain->resize(static_cast<size_t>(n));
    return true;
}

bool E2eServerSession::seal_record(const Bytes &plain, Bytes *body, std::string *err) {
    if (!established_ || broken_ || plain.empty() || plain.size() > kMaxPlaintext) {
        *err = "cannot seal " + std::to_string(plain.size()) + " bytes now";
        return false;
    }
    ERR_clear_error();
    int n = SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
    Bytes rec = drain_output();
    // 100 plaintext bytes must come out as 5 + 100 + kRecordOverhead bytes of type 0x17,
    // application data. On anything else the record sequence may already have moved on, so the
    // session is given up.
    if (n != static_cast<int>(plain.size()) || rec.size() != 5 + plain.size() + kRecordOverhead ||
        rec[0] != 0x17) {
        broken_ = true;
        *err = "sealing did not give one record: " + ssl_errors();
        return false;
    }
    body->assign(rec.begin() + 5, rec.end());
    return true;
}

}  // namespace hsmsim

// Outer TLS server context of a simulated node. Built once per node before
// its loop starts; read-only afterwards.
#include "tls_context.h"

#include <openssl/x509v3.h>

#include "ssl_errors.h"

namespace hsmsim {

SSL_CTX *make_outer_tls_ctx(const OuterTls &cfg, std::string *err) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *err = "TLS context: " + ssl_errors();
        return nullptr;
    }
    // Reads the error queue, then frees the context, so a failing step below needs only to return
    // this.
    auto fail = [&](const std::string &what) {
        *err = what + ": " + ssl_errors();
        SSL_CTX_free(ctx);
        return nullptr;
    };
    if (cfg.tls12_only && SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1)
        return fail("pinning TLS 1.2");
    SSL_CTX_set_options(ctx, SSL_OP_ALLOW_CLIENT_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // A record the node began writing itself is finished from the queue.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // This list governs TLS 1.2 and older; TLS 1.3 suites are configured separately and stay at
    // their defaults.
    if (!cfg.ciphers.empty() && SSL_CTX_set_cipher_list(ctx, cfg.ciphers.c_str()) != 1)
        return fail("ciphers \"" + cfg.ciphers + "\"");
    if (SSL_CTX_use_certificate_chain_file(ctx, cfg.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, cfg.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
        return fail("certificate/key " + cfg.cert);
    static const unsigned char sid_ctx[] = "hsmsim";
    // With client certificates verified, OpenSSL refuses to resume a session that has no id
    // context. The -1 drops the terminating NUL, leaving 6 bytes.
    SSL_CTX_set_session_id_context(ctx, sid_ctx, sizeof sid_ctx - 1);
    if (cfg.verify_client) {
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(cfg.client_ca.c_str());
        if (!names || SSL_CTX_load_verify_locations(ctx, cfg.client_ca.c_str(), nullptr) != 1) {
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            return fail("client CA " + cfg.client_ca);
        }
        // The list now belongs to the context; only the failure path above frees it.
        SSL_CTX_set_client_CA_list(ctx, names);
        // A client without a certificate fails the handshake here, and the purpose check below
        // also refuses one whose certificate does not permit client use.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
    }
    return ctx;
}

}  // namespace hsmsim

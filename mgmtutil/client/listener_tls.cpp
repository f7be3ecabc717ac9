// TLS server context of the smart-card listener, built once at start-up.
// The listener does not ask the smart-card utility for a certificate.
#include <openssl/err.h>

#include <cstdio>

#include "client_helpers.h"

namespace amberw {

// Returns a context the caller owns and must free, or null after a printed message, with the
// half-built context already released. A null settings pointer is accepted and leaves OpenSSL's
// own cipher list in place.
SSL_CTX *init_server_CTX(const ScardListenerConfig *settings) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        std::printf("SSL context creation failed\n");
        return nullptr;
    }
    int groups[] = {NID_X9_62_prime256v1};
    // With P-256 as the one group, a peer that does not offer it cannot complete an ephemeral
    // elliptic-curve exchange.
    if (SSL_CTX_set1_groups(ctx, groups, 1) != 1) {
        std::printf("unable to create curve\n");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // This list governs TLS 1.2 and older; TLS 1.3 suites are set through another OpenSSL call and
    // stay as they are.
    if (settings && settings->ciphers_set &&
        SSL_CTX_set_cipher_list(ctx, settings->ssl_ciphers) != 1) {
        std::printf("Failed to set ciphers\n");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// On -1 the context still belongs to the caller.
int load_certificates(SSL_CTX *ctx, const char *cert_file, const char *key_file) {
    if (SSL_CTX_use_certificate_file(ctx, cert_file, SSL_FILETYPE_PEM) != 1) {
        std::printf("SSL_CTX_use_certificate_file failed\n");
        ERR_print_errors_fp(stderr);
        return -1;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
        std::printf("SSL_CTX_use_PrivateKey_file failed\n");
        ERR_print_errors_fp(stderr);
        return -1;
    }
    // Checks that the key belongs to the certificate, so both must be loaded first.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        std::printf("SSL_CTX_check_private_key failed\n");
        return -1;
    }
    return 0;
}

}  // namespace amberw

// TLS context builder and certificate verification callback (see tls_ctx.h).
#include "tls_ctx.h"

#include <openssl/x509v3.h>

#include <cstring>

#include "log.h"

namespace {

// Each step logs its own line; the caller frees the context on failure.
bool configure_ctx(SSL_CTX *ctx, const char *cert_file, const char *key_file, const char *ca_dir,
                   const char *cipher_list, int is_server) {
    LOG_INF_AS("create_ssl_ctx", "cert_path %s", cert_file);
    // The chain goes in before the key because OpenSSL compares a key with the certificate already
    // loaded, so a key that does not belong to it fails here and not at the first handshake.
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
        LOG_ERR_AS("create_ssl_ctx", "Could not load the certificate/key");
        return false;
    }
    SSL_CTX_set_options(
        ctx, SSL_OP_ALL | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // The word default skips the call. A list set here governs TLS 1.2 and below; TLS 1.3 suites
    // have their own setting and keep the library's choice.
    if (std::strcmp(cipher_list, "default") != 0 &&
        SSL_CTX_set_cipher_list(ctx, cipher_list) != 1) {
        LOG_ERR_AS("create_ssl_ctx", "Failed to set ciphers");
        return false;
    }
    // OpenSSL searches a CA directory by hashed subject name when a chain is verified, so an empty
    // directory passes here and shows up later as refused certificates.
    if (!is_server && SSL_CTX_load_verify_locations(ctx, nullptr, ca_dir) != 1) {
        LOG_ERR_AS("create_ssl_ctx", "Could not load the certificate trust chain");
        return false;
    }
    // The listener asks the smart-card client for a certificate but does not
    // require one.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, kxm_amberward_cert_verify_callback);
    // The lookup goes from short name to table index to entry; an unknown name gives index -1, for
    // which the entry is null.
    const X509_PURPOSE *purpose = X509_PURPOSE_get0(X509_PURPOSE_get_by_sname("sslserver"));
    if (!purpose) {
        LOG_ERR_AS("create_ssl_ctx", "X509_PURPOSE_get0 returned NULL");
        return false;
    }
    if (SSL_CTX_set_purpose(ctx, X509_PURPOSE_get_id(purpose)) != 1) {
        LOG_ERR_AS("create_ssl_ctx", "Setting an Invalid Certificate Purpose in SSL CTX to verify");
        return false;
    }
    return true;
}

}  // namespace

SSL_CTX *create_ssl_ctx(const char *cert_file, const char *key_file, const char *ca_dir,
                        const char *cipher_list, int is_server) {
    SSL_CTX *ctx = SSL_CTX_new(is_server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        LOG_ERR("Could not create SSLcontext");
        return nullptr;
    }
    static const int kP256[] = {NID_X9_62_prime256v1};
    if (SSL_CTX_set1_groups(ctx, kP256, 1) != 1) {
        LOG_ERR("unable to generate ECDH parameter");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // configure_ctx leaves the context to its caller on failure, so it is freed here, once; on
    // success it passes to the caller of this function.
    if (!configure_ctx(ctx, cert_file, key_file, ca_dir, cipher_list, is_server)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// OpenSSL calls this during chain verification, more than once for a longer chain. Returning
// preverify_ok unchanged logs without altering the verdict.
int kxm_amberward_cert_verify_callback(int preverify_ok, X509_STORE_CTX *store) {
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    if (!cert) return 0;
    int err = X509_STORE_CTX_get_error(store);
    int depth = X509_STORE_CTX_get_error_depth(store);
    char subject[256];
    // A subject longer than 255 characters is cut to fit with its final NUL.
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    if (err != X509_V_OK)
        LOG_ERR("Certificate ERROR: [ %s ] \nPlease check certificate [ %s ] depth : [ %d ] ",
                X509_verify_cert_error_string(err), subject, depth);
    return preverify_ok;
}

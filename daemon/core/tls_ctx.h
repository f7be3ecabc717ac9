/* TLS contexts of the daemon: the client context for the HSM server
 * connections and the server context of the smart-card listener, with the
 * verification callback that logs every refused certificate. Built on the
 * main thread at start-up; OpenSSL makes a finished context thread-safe. */
#ifndef AW_DAEMON_TLS_CTX_H
#define AW_DAEMON_TLS_CTX_H

#include <openssl/ssl.h>

/* A context with P-256 for ECDHE, the chain and key loaded, peer verification
 * on through kxm_amberward_cert_verify_callback with the TLS-server purpose;
 * a client context trusts the CA directory. cipher_list "default" keeps the
 * library's list. NULL after an ERR line on any failure. */
SSL_CTX *create_ssl_ctx(const char *cert_file, const char *key_file, const char *ca_dir,
                        const char *cipher_list, int is_server);

/* Logs the reason for a refused certificate; never accepts what the library
 * refused. No current certificate: 0. */
int kxm_amberward_cert_verify_callback(int preverify_ok, X509_STORE_CTX *store);

#endif

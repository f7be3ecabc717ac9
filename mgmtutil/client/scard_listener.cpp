// Start-up and end of the smart-card listener: nothing listens until a
// card operation asks for the link.
#include "scard_listener.h"

#include <cstdio>

#include "client_helpers.h"

namespace amberw {

// Prepares two closed links and, when the settings ask for it, a TLS server context with its
// certificate, without opening a socket. scard_destroy frees that context and may run after a
// failed or skipped setup.
ServerLink scard_conn;
ServerLink scard_server_conn;
SSL_CTX *scard_ssl_ctx = nullptr;

int scard_setup(const ScardListenerConfig *settings) {
    // Missing or disabled settings count as success and leave the globals untouched.
    if (!settings || !settings->enable) return 0;
    link_init(&scard_conn, settings->address_family, "", 0);
    link_init(&scard_server_conn, settings->address_family, "", 0);
    if (settings->port == 0) {
        std::printf("scard setup: Invalid port for scard connection\n");
        return -1;
    }
    if (settings->ssl) {
        scard_ssl_ctx = init_server_CTX(settings);
        if (!scard_ssl_ctx) {
            std::printf("scard setup: SSL context initialization failed\n");
            return -1;
        }
        if (load_certificates(scard_ssl_ctx, settings->certificate, settings->pkey) != 0) {
            std::printf("scard setup: Load certificates failed\n");
            SSL_CTX_free(scard_ssl_ctx);
            // Cleared because scard_destroy frees any context that is not null.
            scard_ssl_ctx = nullptr;
            return -1;
        }
    }
    // Stored last, so the port stays 0 when an earlier step failed.
    scard_conn.port = static_cast<uint32_t>(settings->port);
    scard_conn.family = settings->address_family;
    return 0;
}

void scard_destroy() {
    if (scard_ssl_ctx) SSL_CTX_free(scard_ssl_ctx);
    scard_ssl_ctx = nullptr;
}

}  // namespace amberw

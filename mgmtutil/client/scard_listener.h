// The smart-card listener's start-up state: settings checked and the TLS
// server context built once at start, freed at program end. Shell thread.
#ifndef AMBERW_SCARD_LISTENER_H
#define AMBERW_SCARD_LISTENER_H

#include <openssl/ssl.h>

#include "mgmt_config.h"
#include "server_link.h"

namespace amberw {

extern ServerLink scard_conn;
extern ServerLink scard_server_conn;
extern SSL_CTX *scard_ssl_ctx;

int scard_setup(const ScardListenerConfig *settings);
void scard_destroy();

}  // namespace amberw

#endif

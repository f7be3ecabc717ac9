// The outer TLS server context of a node: its certificate, TLS 1.2 by
// default (the daemon's renegotiation needs it), the daemon's client
// certificate demanded and verified, client-initiated renegotiation allowed.
#ifndef HSMSIM_TLS_CONTEXT_H
#define HSMSIM_TLS_CONTEXT_H

#include <openssl/ssl.h>

#include <string>

#include "sim_types.h"

namespace hsmsim {

// A new context the caller frees, or null with the reason.
SSL_CTX *make_outer_tls_ctx(const OuterTls &cfg, std::string *err);

}  // namespace hsmsim

#endif

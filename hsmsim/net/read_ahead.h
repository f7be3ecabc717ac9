// A TLS connection that reads ahead: a record's header and body in one read
// (often the records after it too). libevent reads again only when the
// socket says so, which it does not for bytes OpenSSL already holds; the
// read callback takes them first. Loop thread only.
#ifndef HSMSIM_READ_AHEAD_H
#define HSMSIM_READ_AHEAD_H

#include <event2/bufferevent.h>
#include <openssl/ssl.h>

namespace hsmsim {

// Before the TLS object is given to its bufferevent.
void tls_read_ahead(SSL *ssl);

// Moves into the bufferevent's input every record OpenSSL read ahead; an
// end or a failure met there is reported as libevent would, deferred.
void take_read_ahead(bufferevent *bev);

}  // namespace hsmsim

#endif

// One TCP or TLS byte stream (an HSM link, or the smart-card listener and
// its accepted connection) behind a small table of read and write
// operations, and the process-wide OpenSSL start and stop. A link is used
// by one thread at a time: its owner holds the server's mutex around every
// exchange.
#ifndef AMBERW_SERVER_LINK_H
#define AMBERW_SERVER_LINK_H

#include <openssl/ssl.h>
#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>

#include "mgmt_config.h"

namespace amberw {

// The utility's own transport results (texts: result_to_string).
enum MgmtUtilError : int {
    MGMT_ERR_INVALID = -1,
    MGMT_ERR_CONN_LOST = -2,
    MGMT_ERR_NO_RESOURCE = -3,
    MGMT_ERR_TIMEOUT = -4,
    MGMT_ERR_SET_FD = -5,
    MGMT_ERR_TLS_WRITE = -7,
    MGMT_ERR_TLS_READ = -8,
    MGMT_ERR_EPOLL = -10,
    MGMT_ERR_E2E_DECRYPT = -11,
};

struct TlsLink {
    SSL_CTX *ctx;
    SSL *ssl;
    const ServerConfig *settings;
};

struct ServerLink {
    uint32_t family;
    uint32_t port;
    char host[136];
    TlsLink *tls;
    int fd;
    int epoll_fd;
    epoll_event event;
    int (*read)(ServerLink *link, void *buf, size_t size);
    int (*read_timeout)(ServerLink *link, void *buf, size_t size, int timeout_ms);
    int (*write)(ServerLink *link, const void *buf, size_t len);
};

// A closed link of the family, host and port.
void link_init(ServerLink *link, uint32_t family, const char *host, uint32_t port);

int ssl_library_init();
int ssl_library_exit();

int do_connect(ServerLink *link);
int plain_connect(ServerLink *link);
int ssl_connect(ServerLink *link, const ServerConfig *settings);
TlsLink *ssl_context_init(const ServerConfig *settings);
int ssl_context_free(TlsLink *tls);
int ssl_cert_verify_callback(int verdict, X509_STORE_CTX *store);
int set_socket_nonblocking(int fd);

int plain_read(ServerLink *link, void *buf, size_t size);
int plain_read_timeout(ServerLink *link, void *buf, size_t size, int timeout_ms);
int plain_write(ServerLink *link, const void *buf, size_t len);
int ssl_read(ServerLink *link, void *buf, size_t size);
int ssl_read_timeout(ServerLink *link, void *buf, size_t size, int timeout_ms);
int ssl_write(ServerLink *link, const void *buf, size_t len);

int ssl_disconnect(ServerLink *link);
int plain_disconnect(ServerLink *link);
// Closes only the socket and its epoll descriptor (TLS objects stay for
// their owner's thread to free); safe on a closed link.
void close_link_descriptors(ServerLink *link);

// The listener binds the wildcard address of its family; tests switch it to
// that family's loopback address, for every listener made afterwards.
void listen_on_loopback_only(bool on);
int do_listen_sock(ServerLink *listener);
int do_accept_with_timeout(ServerLink *listener, ServerLink *conn, int seconds);

}  // namespace amberw

#endif

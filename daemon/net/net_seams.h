/* Where tests inject failures into the connection layer: calls the layer
 * makes through a replaceable pointer, left at their defaults outside tests.
 * Atomic, so a test may swap one while the layer's threads run. */
#ifndef AW_NET_SEAMS_H
#define AW_NET_SEAMS_H

#include <event2/bufferevent_ssl.h>
#include <event2/util.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>

using TlsBevNew = struct bufferevent *(*)(struct event_base *base, evutil_socket_t fd, SSL *ssl,
                                          enum bufferevent_ssl_state state, int options);

struct NetSeams {
    /* Makes a TLS bufferevent: bufferevent_openssl_socket_new. A stand-in
     * that fails must free the TLS object when the options ask to close on
     * free, as libevent does. */
    std::atomic<TlsBevNew> tls_bev_new;
    /* Asked before each registered allocation (M_allocz) with its size;
     * false fails it. NULL allows every allocation. */
    std::atomic<bool (*)(size_t size)> allow_alloc;
};

extern NetSeams net_seams;

/* Puts every seam back to its default. */
void net_seams_reset();

#endif

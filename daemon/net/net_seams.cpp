// The connection layer's test seams at their defaults; see net_seams.h.
#include "net_seams.h"

NetSeams net_seams = {{bufferevent_openssl_socket_new}, {nullptr}};

void net_seams_reset() {
    net_seams.tls_bev_new.store(bufferevent_openssl_socket_new);
    net_seams.allow_alloc.store(nullptr);
}

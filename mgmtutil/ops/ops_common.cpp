// The per-server operation pattern and its two message forms.
#include "ops_common.h"

#include <cstdio>

#include "request_channel.h"
#include "sessions.h"

namespace amberw {

void select_server(ServerConn *s) {
    cmd_ctx.server = s;
    cmd_ctx.use_e2e = s ? server_uses_e2e(s) : 0;
}

const char *server_host(const ServerConn *s) {
    return s && s->config ? s->config->hostname : "";
}

void print_failed(int single, const ServerConn *s, const char *op, const char *text) {
    if (single)
        std::printf("%s failed: %s\n", op, text);
    else
        std::printf("%s failed on server %d(%s): %s\n", op, s ? s->id : -1, server_host(s), text);
}

void print_success(int single, const ServerConn *s, const char *op) {
    if (single)
        std::printf("%s success\n", op);
    else
        std::printf("%s success on server %d(%s)\n", op, s ? s->id : -1, server_host(s));
}

}  // namespace amberw

/* What the two cluster-wide finds share: the usable-server test, sending a
 * request the SDK built in preparation mode, which server an answer came
 * from, and the asking application's own session keys. All under the
 * operation's ctx_lock. */
#ifndef AW_HA_FIND_COMMON_H
#define AW_HA_FIND_COMMON_H

#include <cstdint>

#include "find_merge.h"
#include "ha_send.h"
#include "op_context.h"

/* Status of a find that could not leave (no connection or e2e session). */
constexpr uint32_t kFindNoLink = 128;
/* Status of a find whose answer could not be kept (no memory). */
constexpr uint32_t kFindNoMemory = 0x30000084;

/* True when the server is usable (state 8); *node gets its node id. */
bool find_server_usable(ServerCtx *server, uint32_t *node);

/* Completes the header of a message a builder left in `msg` (inconn all
 * ones, req_id 0, op_ctx the context) and sends it on the link; frees msg.
 * 0, or the builder's or the sender's status (0x30000080 when the builder
 * left no message). */
uint32_t find_send_built(OpContext *ctx, const HaServerLink &link, StatusCode built, uint8_t *msg,
                         const char *fn);

/* Asks every usable server of clust_list (under clust_srv_lock): its node is
 * marked pending and its server recorded, then `ask` sends it the find
 * (true: sent; it logs the outcome); a request that could not leave leaves
 * the node failed (0x30000080). A server that is not usable gets its status
 * through set_op_ctx_error. The number of servers asked. */
using FindAsk = bool (*)(OpContext *ctx, ServerCtx *server, uint32_t node);
uint32_t find_ask_cluster(OpContext *ctx, FindAsk ask);

/* An answer that carries a list of handles: complete (0) or partial (183). */
inline bool find_answer_listed(uint32_t status) {
    return status == ZYM2_SUCCESS || status == ZYM2_HSM_RESPONSE_TOO_SMALL;
}

/* The server the answer came from among those this operation asked, with
 * its node id; NULL for any other connection. */
ServerCtx *find_answering_server(OpContext *ctx, const HaEvent *ev, uint32_t *node);

/* Whether a session key is one of the asking application's. */
aw::ha::OwnSessionKey find_own_keys(const OpContext *ctx);

/* Host, port and partition of a server, for the log lines. */
struct FindSrvName {
    char host[128];
    uint16_t port;
    char partition[17];
};
void find_srv_name(ServerCtx *server, FindSrvName *out);

#endif

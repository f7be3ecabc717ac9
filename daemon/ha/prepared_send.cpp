// See prepared_send.h.
#include "prepared_send.h"

#include <cstdlib>

uint32_t ha_send_prepared(OpContext *ctx, const HaServerLink &link, StatusCode built, uint8_t *msg,
                          uint32_t req_id, bool token) {
    // Each path frees msg, even when the builder failed but left a buffer. The sender's status is
    // taken before the free, because h and the body point into msg.
    if (built != ZYM2_SUCCESS || !msg) {
        std::free(msg);
        return built != ZYM2_SUCCESS ? built : HA_ST_FAILED;
    }
    auto *h = reinterpret_cast<DaemonMsgHeader *>(msg);
    h->inconn = ~0ull;
    h->req_id = req_id;
    h->op_ctx = ha_op_cookie(ctx);
    if (token) h->serveridx |= 1;
    const uint32_t rc = ha_send_on_link(link, h, msg + sizeof *h, h->in_len);
    std::free(msg);
    return rc;
}

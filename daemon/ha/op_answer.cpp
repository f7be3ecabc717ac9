// The single answer of a cluster-wide operation (send_status_to_app) and
// the helpers handlers use to shape it. Everything here runs with the
// context's ctx_lock held; the error ring and the critical report take
// their own locks inside it.
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "critical_report.h"
#include "err_ring.h"
#include "ha_send.h"
#include "log.h"
#include "op_internal.h"
#include "pending_reqs.h"
#include "rsrc_tables.h"
#include "server_ctx.h"

namespace {

// Statuses that say a node took no real part: they never decide the answer.
bool skipped_in_folding(uint32_t st) {
    return st == HA_ST_TIMED_OUT || st == HA_ST_SERVER_DOWN || st == HA_ST_SERVER_LOST ||
           st == HA_ST_SERVER_NOT_READY;
}

// One status common to every node that answered replaces the handlers'.
void fold_node_statuses(OpContext *ctx) {
    const uint32_t st = ctx->reply_hdr.status;
    if (st == HA_ST_MIN_NODES || st == HA_ST_MIN_NODES_CLEANUP) return;
    // "More follows" belongs to the answer, not to any node: servers that
    // all completed must not turn a page's 183 into a last page.
    if (st == ZYM2_HSM_RESPONSE_TOO_SMALL) return;
    bool any = false;
    uint32_t common = 0;
    for (const ClusterStatusEntry &e : ctx->node_status) {
        const auto s = static_cast<uint32_t>(e.status);
        if (e.node_id == -1 || skipped_in_folding(s)) continue;
        if (any && s != common) return;
        any = true;
        common = s;
    }
    if (any) ctx->reply_hdr.status = common;
}

void report_if_critical(OpContext *ctx) {
    if (ctx->critical) handle_critical_error(ctx);
}

}  // namespace

int send_status_to_app(OpContext *ctx) {
    // A finished operation lives until the next scan frees it; a late event
    // whose step fails in that time must not answer (or report) again.
    if (ctx->finished) {
        LOG_DBG("op_ctx %p already answered", static_cast<void *>(ctx));
        return 0;
    }
    if (ctx->app_conn == ha_daemon_conn()) {
        ctx->finished = 1;
        report_if_critical(ctx);
        return 0;
    }
    ctx->reply_hdr.req_id = ctx->app_req_id;
    fold_node_statuses(ctx);
    if (ctx->msg_type != 'r' && ctx->reply_body && ctx->reply_len >= 16)
        put_be32(ctx->reply_body, ctx->reply_hdr.status);
    LOG_DBG("Sending response %d to application", ctx->reply_hdr.status);
    if (!is_app_connection_open(ctx->app_sess_handle, ctx->app_conn, &ctx->created)) {
        LOG_ERR("op_ctx points to a closed connection!! Hence, not sending any response");
        ctx->finished = 1;
        // The cluster may be left inconsistent whether or not anyone waits.
        report_if_critical(ctx);
        return -1;
    }
    if (update_app_error_state(ctx->app_conn, ctx->node_status, ctx->app_req_id) != 0)
        LOG_DBG("Failed to update the operation error state ");
    DaemonMsgHeader &h = ctx->reply_hdr;
    h.in_len = 0;
    h.out_len = 0;
    h.out_len2 = 0;
    const uint32_t len = ctx->reply_body ? ctx->reply_len : 0;
    h.out_len = static_cast<uint16_t>(len & 0xFFFF);
    if (len > 0xFFFF) h.out_len2 = static_cast<uint16_t>(len >> 16);
    h.op_ctx = ha_op_cookie(ctx);
    if (ha_send_plain(ctx->app_conn, &h, ctx->reply_body, len) != 0) return -1;
    ctx->finished = 1;
    report_if_critical(ctx);
    return 0;
}

int update_op_common_data_no_lock(OpContext *ctx, const HaEvent *event) {
    if (!event) return -1;
    uint8_t *copy = nullptr;
    if (event->msg_size > 0) {
        copy = static_cast<uint8_t *>(std::malloc(event->msg_size));
        if (!copy) return -1;
        std::memcpy(copy, event->msg, event->msg_size);
    }
    ha_free_wiped(ctx->reply_body, ctx->reply_len);
    ctx->reply_body = copy;
    ctx->reply_hdr = event->header;
    ctx->reply_len = event->msg_size;
    ctx->reply_conn = event->server_conn;
    ctx->critical = event->critical;
    return 0;
}

void update_common_buf_ptr_nolock(OpContext *ctx, uint8_t *body, uint32_t len) {
    if (ctx->reply_body != body) ha_free_wiped(ctx->reply_body, ctx->reply_len);
    ctx->reply_body = body;
    ctx->reply_len = len;
}

void create_std_response_for_ha_ctx(OpContext *ctx, uint32_t status) {
    ha_free_wiped(ctx->reply_body, ctx->reply_len);
    ctx->reply_body = static_cast<uint8_t *>(std::calloc(1, 16));
    ctx->reply_len = ctx->reply_body ? 16 : 0;
    if (!ctx->reply_body) LOG_ERR("Memory allocation failed.");
    ctx->reply_hdr.status = status;
    ctx->final_status = status;
}

void set_op_ctx_error(ClusterStatusEntry row[HA_NODES], ServerCtx *server) {
    pthread_mutex_lock(&server->mutex);
    const uint32_t node = server->nodeid;
    const uint32_t state = server->state;
    pthread_mutex_unlock(&server->mutex);
    if (node >= HA_NODES) return;
    uint32_t st = HA_ST_SERVER_NOT_READY;
    if (state == SRV_LOGIN_FAILED) st = HA_ST_SERVER_CRITICAL;
    if (state == SRV_DOWN) st = HA_ST_SERVER_DOWN;
    row[node] = ClusterStatusEntry{static_cast<int32_t>(node), static_cast<int32_t>(st)};
}

void set_ha_error_status(OpContext *ctx, int cause) {
    uint32_t err = HA_ST_FAILED;
    if (cause == HA_CAUSE_TIMEOUT) {
        err = HA_ST_TIMED_OUT;
        for (ClusterStatusEntry &e : ctx->node_status)
            if (static_cast<uint32_t>(e.status) == HA_ST_PENDING)
                e.status = static_cast<int32_t>(HA_ST_TIMED_OUT);
    }
    ctx->reply_hdr.status = ctx->success_count != 0 ? 0 : err;
}

// The one entry of the cluster-wide operations: requests (mode 10) and
// server or smart-card answers (mode 11) reach the operation's state
// machine here, under its ctx_lock and with a reference held. A result of
// -1 always means the requester was answered or has nothing to answer.
// Event threads, and the main thread for the daemon's own operations.
#include <cstdlib>
#include <cstring>

#include "app_intake.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "ha_send.h"
#include "log.h"
#include "op_internal.h"
#include "server_ctx.h"

namespace {

bool opcode_in(uint16_t opcode, std::initializer_list<uint16_t> set) {
    for (uint16_t o : set)
        if (o == opcode) return true;
    return false;
}

Connection *conn_of(uint64_t inconn) {
    return reinterpret_cast<Connection *>(static_cast<uintptr_t>(inconn));
}

int count_logged_in_servers() {
    int n = 0;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        if (s->state == SRV_LOGGED_IN) ++n;
        pthread_mutex_unlock(&s->mutex);
    }
    pthread_mutex_unlock(&clust_srv_lock);
    return n;
}

// Answers the operation with what its handlers left and drops the caller's
// reference; the header no longer names the context.
void finish(OpContext *ctx, DaemonMsgHeader *hdr) {
    op_ctx_lock(ctx);
    send_status_to_app(ctx);
    op_ctx_unlock(ctx);
    release_op_ctx(ctx, false);
    hdr->op_ctx = 0;
}

// A token-key creation needs create_object_minimum_nodes usable servers;
// true when it was refused (and answered 0x3000008a).
bool refused_for_min_nodes(OpContext *ctx) {
    op_ctx_lock(ctx);
    const bool token_key = ctx->msg_type == 'V' &&
                           is_key_create_opcode(ctx->msg_type, ctx->opcode) &&
                           (ctx->reply_hdr.serveridx & 1) != 0;
    op_ctx_unlock(ctx);
    if (!token_key || count_logged_in_servers() >= conf.create_object_minimum_nodes) return false;
    op_ctx_lock(ctx);
    create_std_response_for_ha_ctx(ctx, HA_ST_MIN_NODES);
    LOG_ERR("[create_object_min_nodes]Required number of servers(%d) not available for %s",
            conf.create_object_minimum_nodes, optype_to_str(ctx->opcode, ctx->msg_type));
    op_ctx_unlock(ctx);
    return true;
}

// A new context for the request; NULL after answering the requester.
OpContext *start_operation(DaemonMsgHeader *hdr, uint16_t opcode, uint8_t msg_type) {
    Connection *app = conn_of(hdr->inconn);
    OpContext *ctx = create_op_context(opcode, msg_type, app);
    if (!ctx) {
        LOG_ERR("Failed to create context for HA operation %d ", opcode);
        // The intake sends nothing after -1: without this answer the
        // application would wait for its whole cluster time limit.
        if (app && app != ha_daemon_conn()) ha_send_header_only(app, hdr, ZYM2_ERR_CRITICAL);
        return nullptr;
    }
    op_ctx_lock(ctx);
    ctx->app_conn = app;
    // A request routed to a server already carries that server's session
    // in sess_handle; the application's own is then in app_sess_handle.
    ctx->app_sess_handle = hdr->app_sess_handle ? hdr->app_sess_handle : hdr->sess_handle;
    ctx->app_req_id = hdr->req_id;
    hdr->op_ctx = ha_op_cookie(ctx);
    ctx->reply_hdr = *hdr;
    op_ctx_unlock(ctx);
    return ctx;
}

}  // namespace

bool is_key_create_opcode(uint8_t msg_type, uint16_t opcode) {
    return msg_type == 'V' && opcode_in(opcode, {15, 23, 24, 25, 27, 69, 130, 155, 226, 231, 241});
}

bool is_min_srv_check_opcode(uint8_t msg_type, uint16_t opcode) {
    return is_key_create_opcode(msg_type, opcode);
}

int wexa_op_context_sm_handler(DaemonMsgHeader *hdr, HaEvent *event, int mode) {
    // The cookie names the context by address and generation: an answer
    // meant for a freed operation never feeds the one now at its address.
    OpContext *ctx = ha_op_ctx_of_cookie(hdr->op_ctx);
    const bool valid = ctx != nullptr;
    uint16_t opcode = hdr->opcode;
    uint8_t msg_type = hdr->msg_type;
    ClusterSmHeader sm{};
    if (valid) {
        op_ctx_lock(ctx);
        opcode = ctx->opcode;
        msg_type = ctx->msg_type;
        sm = ctx->sm_hdr;
        op_ctx_unlock(ctx);
    } else if (event) {
        std::memcpy(&sm, event->sm_header, sizeof sm);
    }
    if (!is_valid_ha_op(msg_type, opcode, sm.req_flag, sm.cluster_node_info)) {
        LOG_DBG("Invalid HA operation msg_type:0x%x, opcode:0x%x", msg_type, opcode);
        if (valid) release_op_ctx(ctx, false);
        return -2;
    }
    if (mode == HA_MODE_REQUEST) {
        if (!valid) {
            ctx = start_operation(hdr, opcode, msg_type);
            if (!ctx) return -1;
        } else {
            LOG_DBG("ctx already present.. not doing anything");
        }
        if (refused_for_min_nodes(ctx)) {
            finish(ctx, hdr);
            return 0;
        }
    } else if (mode == HA_MODE_REPLY) {
        if (!valid) {
            LOG_ERR("Context not valid");
            return -1;
        }
    } else {
        LOG_ERR("Invalid global state from daemon %d", mode);
        if (valid) finish(ctx, hdr);
        return -1;
    }

    op_ctx_lock(ctx);
    const int r = ctx->handlers.sm_handler ? ctx->handlers.sm_handler(ctx, event) : -1;
    op_ctx_unlock(ctx);
    if (r == -1) {
        LOG_ERR("Failed to handle HA operation %d in state machine",
                event ? event->header.opcode : hdr->opcode);
        finish(ctx, hdr);
        return -1;
    }
    if (r == -3) {
        LOG_INF("Login/Logout is in progress");
        release_op_ctx(ctx, true);
        hdr->op_ctx = 0;
        return 0;
    }
    release_op_ctx(ctx, false);
    return r;
}

int run_daemon_operation(uint16_t opcode, uint8_t *body, uint32_t len) {
    DaemonMsgHeader h{};
    h.msg_type = 'V';
    h.opcode = opcode;
    h.inconn = ~0ull;
    h.in_len = static_cast<uint16_t>(len);
    HaEvent ev{};
    ev.header = h;
    ev.msg = body;
    ev.msg_size = len;
    const int r = wexa_op_context_sm_handler(&h, &ev, HA_MODE_REQUEST);
    if (ev.msg != body) free(ev.msg);
    return r;
}

bool count_lost_server(OpContext *ctx, ServerCtx *server) {
    pthread_mutex_lock(&server->mutex);
    const uint32_t node = server->nodeid;
    pthread_mutex_unlock(&server->mutex);
    if (node >= HA_NODES) return false;
    ctx->node_status[node].status = static_cast<int32_t>(HA_ST_SERVER_LOST);
    ctx->reply_count++;
    if (ctx->reply_count != ctx->expected_count) return false;
    LOG_INF("Last server for HA context %p closed.Sending response to app",
            static_cast<void *>(ctx));
    return true;
}

// Requests and answers as the intake and the server side hand them to the
// cluster-wide operations' entry, for the framework's tests.
#ifndef AW_TESTS_HA_OP_TEST_UTIL_H
#define AW_TESTS_HA_OP_TEST_UTIL_H

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "ha_fake_cluster.h"
#include "op_context.h"
#include "op_internal.h"
#include "scripted_op.h"
#include "workqueue.h"

namespace awtest {

inline DaemonMsgHeader app_request(Connection *app, uint16_t opcode, uint8_t msg_type = 'V',
                                   uint32_t req_id = 77) {
    DaemonMsgHeader h{};
    h.opcode = opcode;
    h.msg_type = msg_type;
    h.req_id = req_id;
    h.inconn = reinterpret_cast<uintptr_t>(app);
    h.app_sess_handle = 0x1234;
    return h;
}

inline DaemonMsgHeader daemon_request(uint16_t opcode) {
    DaemonMsgHeader h{};
    h.opcode = opcode;
    h.msg_type = 'V';
    h.inconn = ~0ull;
    return h;
}

// Mode 10 with the body; the header is updated as the entry leaves it.
inline int submit(DaemonMsgHeader *h, std::vector<uint8_t> body = {}, uint32_t sm_flags = 0,
                  uint32_t sm_mask = 0) {
    HaEvent ev{};
    ev.header = *h;
    ClusterSmHeader sm{};
    sm.req_flag = sm_flags;
    sm.cluster_node_info = sm_mask;
    std::memcpy(ev.sm_header, &sm, sizeof sm);
    ev.msg = body.empty() ? nullptr : body.data();
    ev.msg_size = static_cast<uint32_t>(body.size());
    return wexa_op_context_sm_handler(h, &ev, HA_MODE_REQUEST);
}

// Mode 11: a server's answer on `conn` carrying the cookie `op_ctx`.
inline int answer_cookie(uint64_t op_ctx, Connection *conn, uint32_t status,
                         std::vector<uint8_t> body = {}, uint16_t opcode = 21,
                         uint32_t req_id = 0) {
    DaemonMsgHeader h{};
    h.status = status;
    h.req_id = req_id;
    h.opcode = opcode;
    h.msg_type = 'V';
    h.op_ctx = op_ctx;
    h.inconn = ~0ull;
    HaEvent ev{};
    ev.header = h;
    ev.msg = body.empty() ? nullptr : body.data();
    ev.msg_size = static_cast<uint32_t>(body.size());
    ev.server_conn = conn;
    ev.from_reply = 1;
    return wexa_op_context_sm_handler(&h, &ev, HA_MODE_REPLY);
}

// The cookie a listed context's requests carry; for a context already
// freed, its bare address, which names nothing.
inline uint64_t cookie_of(OpContext *ctx) {
    uint64_t c = reinterpret_cast<uintptr_t>(ctx);
    pthread_mutex_lock(&op_lock);
    for (OpContext *o = op_list; o; o = o->next)
        if (o == ctx) c = ha_op_cookie(o);
    pthread_mutex_unlock(&op_lock);
    return c;
}

// Mode 11: a server's answer on `conn` for the context.
inline int answer(OpContext *ctx, Connection *conn, uint32_t status, std::vector<uint8_t> body = {},
                  uint16_t opcode = 21, uint32_t req_id = 0) {
    return answer_cookie(cookie_of(ctx), conn, status, std::move(body), opcode, req_id);
}

// The context a cookie names (its address bits), unchecked.
inline OpContext *ctx_of_cookie(uint64_t op_ctx) {
    return reinterpret_cast<OpContext *>(
        static_cast<uintptr_t>(op_ctx & ((uint64_t{1} << 48) - 1)));
}

inline OpContext *ctx_of(const DaemonMsgHeader &h) {
    return ctx_of_cookie(h.op_ctx);
}

inline uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A server's answer handled on a thread of event-thread index
// `answer_worker` (-1: a fixture whose servers have no worker connections)
// while the connection layer's loss walk runs on another thread, both let go
// at the same moment; returns when both are done.
inline void answer_races_loss(const std::function<void()> &answer,
                              const std::function<void()> &loss, int answer_worker = 0) {
    std::atomic<int> ready{0};
    auto gate = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread event_thread([&] {
        th_worker_id = answer_worker;
        gate();
        answer();
    });
    std::thread walk([&] {
        th_worker_id = -1;
        gate();
        loss();
    });
    event_thread.join();
    walk.join();
}

// The loss walk's two steps with a server's answer handled between them,
// on one thread: the walk marks the node lost and lets go of the context,
// the answer comes in, then the walk takes the context again for the
// operation's close step.
inline void answer_between_loss_mark_and_close(OpContext *ctx, ServerCtx *server, uint32_t node,
                                               const std::function<void()> &answer) {
    const int answer_worker = th_worker_id;
    th_worker_id = -1;  // the connection layer's walk
    op_ctx_lock(ctx);
    ctx->refcount++;
    ctx->node_status[node].status = static_cast<int32_t>(HA_ST_SERVER_LOST);
    op_ctx_unlock(ctx);
    th_worker_id = answer_worker;
    answer();
    th_worker_id = -1;
    op_ctx_lock(ctx);
    ctx->handlers.server_close(ctx, server);
    op_ctx_unlock(ctx);
    release_op_ctx(ctx, false);
    th_worker_id = answer_worker;
}

// Runs time-out scans until every finished context is freed (one scan
// frees all of them; a few more do no harm).
inline void scan() {
    handle_ha_ops_timeout();
}

}  // namespace awtest

#endif

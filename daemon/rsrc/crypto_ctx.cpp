// Contexts of sessions and the daemon's own context frees (see
// crypto_ctx.h). A context is queued for deletion only after the slot
// mutexes are released, since queuing for a node reads its server's state.
#include "crypto_ctx.h"

#include <cstdlib>
#include <vector>

#include "byte_order.h"
#include "daemon_requests.h"
#include "e2e_handle.h"
#include "ha_hooks.h"
#include "loadbalancer.h"
#include "log.h"
#include "rsrc_status.h"
#include "rsrc_tables.h"
#include "server_ctx.h"

namespace {

// The top byte of a context handle names the daemon's node and is removed before the handle goes
// to a server: 0x0300000000001234 is sent as 0x1234.
constexpr uint64_t kNodeBits = 0xFF00000000000000ULL;
constexpr int kContextIdleFloor = 10; /* below: no frees */
constexpr int kIdleUnlimited = 25;    /* from here: no in-flight limit */
constexpr int kLowIdleInFlight = 5;

unsigned long hsm_handle(uint64_t h) {
    return static_cast<unsigned long>(h & ~kNodeBits);
}

// Builds a context that is already a valid one-element tree: height 1, and no children thanks to
// calloc. It can be inserted into a session or queued alone. The caller owns it, and gets null
// when memory runs out.
CtxNode *new_ctx(uint64_t handle, uint32_t nodeid) {
    auto *c = static_cast<CtxNode *>(calloc(1, sizeof(CtxNode)));
    if (!c) return nullptr;
    c->handle = ctx_handle_on_node(handle, nodeid);
    c->base.node.key = ctx_tree_key(c->handle);
    c->base.node.height = 1;
    c->base.nodeid = nodeid;
    return c;
}

// Statuses after which a failed free is treated as done. Both the daemon's own frees and those of
// applications use this, so a change here affects which contexts are tried again.
bool ctx_gone(uint32_t status) {
    return status == RSRC_HSM_INVALID_APP || status == RSRC_ERR_REQUEST_TIMEOUT ||
           status == RSRC_CLUSTER_OP_TIMEOUT;
}

/* The header as the answer's handlers must read it: the requester as the
 * pending entry names it, never as the server echoes it. */
DaemonMsgHeader requester_view(const DaemonMsgHeader *hdr, const PendingReqInfo *info) {
    DaemonMsgHeader h = *hdr;
    if (info) {
        h.inconn = reinterpret_cast<uintptr_t>(info->app_conn);
        h.app_sess_handle = info->sess_handle;
    } else {
        // Marking the answer as daemon-made sends the context to the delete list in
        // insert_ctx_into_session_tree instead of into some session.
        h.inconn = kDaemonMade;
    }
    return h;
}

// Tries to send the free of one context. Each early return leaves the key and the budget
// untouched, so the context still counts as unsent; only a successful send uses up budget.
void free_one(AvlNode *n, int *budget) {
    const char *fn = "send_ctx_del_from_client";
    auto *c = reinterpret_cast<CtxNode *>(n);
    uint32_t node = c->base.nodeid;
    if (node >= RSRC_MAX_NODES) return;
    int w = wrr_get_weight(static_cast<int>(node), LB_CLASS_MGMT);
    // At weight 9 nothing is sent. From 10 to 24 a free goes out while at most 5 are unanswered,
    // so a sixth may be in flight but not a seventh. From 25 on the counter is ignored.
    if (w < kContextIdleFloor ||
        (w < kIdleUnlimited && max_ctx_del_cnt[node].load() > kLowIdleInFlight))
        return;
    ServerCtx *s = get_server_by_nodeid(node);
    Connection *conn = nullptr;
    uint32_t state = 0;
    if (s) {
        // Connection and login state are read under one lock so that they belong together. The
        // lock is released before sending.
        pthread_mutex_lock(&s->mutex);
        conn = s->mgmt_conn;
        state = s->state;
        pthread_mutex_unlock(&s->mutex);
    }
    if (!conn) {
        LOG_ERR_AS("del_ctx_from_hsm", "Failed to get mgmt connid.");
        LOG_ERR_AS(fn, "Failed to delete ctx :0x%llx", static_cast<unsigned long long>(c->handle));
        return;
    }
    if (state != SRV_LOGGED_IN) return;
    uint32_t e2e = 0;
    if (get_e2e_sess_handle(conn, &e2e) != 0) {
        LOG_ERR_AS("del_ctx_from_hsm", "Failed to get e2e for connection");
        LOG_ERR_AS(fn, "Failed to delete ctx :0x%llx", static_cast<unsigned long long>(c->handle));
        return;
    }
    uint8_t *msg = nullptr;
    if (daemon_requests().free_context(e2e, c->handle & ~kNodeBits, &msg) != 0 || !msg) {
        free(msg);
        LOG_ERR_AS("del_ctx_from_hsm", "Failed to create delete ctx request buffer");
        LOG_ERR_AS(fn, "Failed to delete ctx :0x%llx", static_cast<unsigned long long>(c->handle));
        return;
    }
    DaemonMsgHeader h = built_header(msg);
    // The server's answer brings these two fields back: the marker tells handle_ctx_free_response
    // that the daemon asked, and the full handle tells it which context to queue again on failure.
    h.inconn = kDaemonMade;
    h.cli_unique_value = c->handle;
    // Counted before it goes: its answer may be handled before the send returns.
    max_ctx_del_cnt[node].fetch_add(1);
    uint32_t rc = daemon_requests().send_e2e(conn, &h, msg + sizeof h, h.in_len, e2e);
    free(msg);
    if (rc != 0) {
        // No answer will come for a message that was not sent, so the count is taken back here.
        // Otherwise the node would slowly reach its in-flight limit and stay there.
        counter_release(max_ctx_del_cnt[node]);
        LOG_ERR_AS("del_ctx_from_hsm", "e2e_encrypt_msg failed on ctx(0x%lx) delete",
                   hsm_handle(c->handle));
        if (rc == 1)
            LOG_ERR_AS(fn, "Failed to delete ctx :0x%llx",
                       static_cast<unsigned long long>(c->handle));
        return;
    }
    --*budget;
    // Zero marks the element as sent, and walk_contexts passes over it. The tree is no longer
    // ordered by key after this, so it may be walked but not searched.
    n->key = 0;
}

// Visits a node before its children and stops once the budget is spent. Children of a sent element
// are still visited, since they may hold unsent contexts.
void walk_contexts(AvlNode *n, int *budget) {
    if (!n || *budget <= 0) return;
    if (n->key != 0) free_one(n, budget);
    walk_contexts(n->left, budget);
    walk_contexts(n->right, budget);
}

// Collects tree roots while the application's mutex is held, so that they can be queued or freed
// after it is released.
struct TakenTrees {
    std::vector<AvlNode *> trees;
};

// Runs for each session with the application's mutex held and takes the session's mutex inside it.
// Other code needing both must keep that order. Clearing ctx_tree passes ownership to the
// collector.
void take_session_contexts(AvlNode *n, void *arg) {
    auto *sess = reinterpret_cast<SessionEntry *>(n);
    RsrcSlot &slot = session_list[n->key];
    pthread_mutex_lock(&slot.mutex);
    if (slot.rec != sess) {
        LOG_ERR_AS("del_sess_ctxs_from_client", "Invalid session : 0x%llx",
                   static_cast<unsigned long long>(n->key));
    } else if (sess->ctx_tree) {
        static_cast<TakenTrees *>(arg)->trees.push_back(sess->ctx_tree);
        sess->ctx_tree = nullptr;
    }
    pthread_mutex_unlock(&slot.mutex);
}

}  // namespace

// Takes over the context in every case: the list keeps it on 0, and it is freed here otherwise.
// Callers must not touch it afterwards, whatever is returned.
uint32_t add_ctx_to_del_list(CtxNode *ctx) {
    int rc = add_tree_to_ctx_delete_list(one_node_tree(&ctx->base), ctx->base.nodeid);
    if (rc == 0) return 0;
    // Copied now because the error line is written after the context is freed.
    uint64_t h = ctx->handle;
    uint32_t node = ctx->base.nodeid;
    free(ctx);
    if (rc == -2) return 0;
    LOG_ERR("Failed to add ctx(0x%llx) with nodeid : %d tree into delete list",
            static_cast<unsigned long long>(h), static_cast<int>(node));
    return ZYM2_ERR_CRITICAL;
}

// On 0 the list owns the tree; on any other result it is still the caller's to free. Session trees
// are passed with node -1, and free_one reads the node from each element instead.
int add_tree_to_ctx_delete_list(AvlNode *tree, int64_t nodeid) {
    return delete_list_append(&ctx_id_trees_to_del, tree, nodeid);
}

// Gives a context to the session that asked for it, or to the delete list when that requester is
// gone or logged out. Returning 0 therefore does not prove that the session holds it. The caller's
// handle is rewritten with its node even on failure.
uint32_t insert_ctx_into_session_tree(const DaemonMsgHeader *hdr, uint64_t *ctx_handle,
                                      uint32_t nodeid, const timespec *req_time) {
    CtxNode *c = new_ctx(*ctx_handle, nodeid);
    *ctx_handle = ctx_handle_on_node(*ctx_handle, nodeid);
    if (!c) {
        LOG_ERR("Failed to allocate memory for ctx");
        return ZYM2_ERR_ALLOC;
    }
    const uint32_t app_sess = hdr->app_sess_handle;
    if (hdr->inconn == kDaemonMade) return add_ctx_to_del_list(c);
    auto *conn = reinterpret_cast<Connection *>(static_cast<uintptr_t>(hdr->inconn));
    if (!is_app_connection_open(app_sess, conn, req_time)) {
        LOG_INF("App[0x%x] connection(0x%lx) is lost", app_sess,
                static_cast<unsigned long>(hdr->inconn));
        return add_ctx_to_del_list(c);
    }
    if (!is_sess_privileged(app_sess, app_index_of(app_sess))) {
        LOG_INF("App[0x%x] was logged out", app_sess);
        return add_ctx_to_del_list(c);
    }
    RsrcSlot &slot = session_list[sess_index_of(app_sess)];
    int status = 0;
    pthread_mutex_lock(&slot.mutex);
    // The earlier checks ran without this mutex, so the session may have been closed or replaced
    // since. It is validated again here, in the same locked step as the insertion.
    uint32_t rc = validate_app_session_nolock(&slot, sess_index_of(app_sess),
                                              app_index_of(app_sess), req_time);
    if (rc == 0) {
        auto *sess = static_cast<SessionEntry *>(slot.rec);
        if (c->base.node.key == 0)
            status = -1;  // 0 marks removed elements in these trees
        else
            sess->ctx_tree = insert_node_to_tree(sess->ctx_tree, &c->base.node, &status);
    }
    pthread_mutex_unlock(&slot.mutex);
    if (rc != 0) {
        LOG_ERR("App[0x%x]'s session validation is failed, ret: %d", app_sess,
                static_cast<int>(rc));
        add_ctx_to_del_list(c);
        return RSRC_ERR_INVALID_SESSION;
    }
    // The tree did not take the context, so it is still ours and goes to the delete list; dropping
    // it would leave it allocated on the server.
    if (status != 0) {
        LOG_ERR("Failed to insert ctx into tree");
        add_ctx_to_del_list(c);
        return ZYM2_ERR_CRITICAL;
    }
    return 0;
}

uint32_t handle_ctx_alloc_success_response(const DaemonMsgHeader *hdr, ServerCtx *server,
                                           uint8_t *body, uint32_t body_len) {
    // The handle fills bytes 16 to 23 of the body, so 24 bytes are the least that can be read.
    if (!body || body_len <= 23) {
        LOG_ERR("Received invalid response length for ctx create");
        return ZYM2_ERR_CRITICAL;
    }
    PendingReqInfo info{};
    bool tracked = static_cast<int64_t>(hdr->inconn) != -1 &&
                   get_pending_req_info(server, hdr->cli_unique_value, &info);
    // Without its request's entry nobody will use the context: it is freed.
    DaemonMsgHeader h = requester_view(hdr, tracked ? &info : nullptr);
    uint64_t handle = get_be64(body + 16);
    uint32_t node = server->nodeid;
    uint32_t rc = insert_ctx_into_session_tree(&h, &handle, node, &info.received_at);
    if (rc != 0) {
        LOG_ERR("Failed to allocate context handle[0x%lx] to app[0x%x] with nodeid : %d",
                static_cast<unsigned long>(handle), h.app_sess_handle, static_cast<int>(node));
        return rc;
    }
    // The application receives the handle with its node included, which lets later requests be
    // matched to the right node by get_nodeid_by_ctx_handle.
    put_be64(body + 16, handle);
    LOG_INF("Allocated new context handle[0x%lx] to app[0x%x] on nodeid : %d",
            static_cast<unsigned long>(handle), h.app_sess_handle, static_cast<int>(node));
    return 0;
}

// Looks the context up in the session's tree and returns its node, or -1 if the session or context
// is unknown. On success the caller's handle loses its node bits; on failure it is left as it was.
int get_nodeid_by_ctx_handle(uint64_t *ctx_handle, const DaemonMsgHeader *hdr) {
    RsrcSlot &slot = session_list[sess_index_of(hdr->sess_handle)];
    int node = -1;
    pthread_mutex_lock(&slot.mutex);
    if (auto *sess = static_cast<SessionEntry *>(slot.rec)) {
        auto *c =
            reinterpret_cast<CtxNode *>(search_tree(sess->ctx_tree, ctx_tree_key(*ctx_handle)));
        if (c) node = static_cast<int>(c->base.nodeid);
    }
    pthread_mutex_unlock(&slot.mutex);
    if (node >= 0) *ctx_handle &= ~kNodeBits;
    return node;
}

// The status starts at -1, so a slot without a session and a tree without the context both report
// failure.
int remove_ctx_from_session_tree(uint64_t ctx_handle, const DaemonMsgHeader *hdr) {
    RsrcSlot &slot = session_list[sess_index_of(hdr->sess_handle)];
    int status = -1;
    pthread_mutex_lock(&slot.mutex);
    if (auto *sess = static_cast<SessionEntry *>(slot.rec))
        sess->ctx_tree = delete_node(sess->ctx_tree, ctx_tree_key(ctx_handle), &status);
    pthread_mutex_unlock(&slot.mutex);
    return status == 0 ? 0 : -1;
}

// Answers to the daemon's own frees carry the context in the header, while those to an
// application's request take it from the pending entry. In both cases a free that failed must not
// lose the context.
void handle_ctx_free_response(const DaemonMsgHeader *hdr, ServerCtx *server,
                              const PendingReqInfo *info) {
    const uint32_t node = server->nodeid;
    const uint32_t status = hdr->status;
    if (hdr->inconn == kDaemonMade) {
        // Balances the count made in free_one, and comes before any return so that each answer
        // gives its place back whatever its status.
        if (node < RSRC_MAX_NODES) counter_release(max_ctx_del_cnt[node]);
        const uint64_t ctx = hdr->cli_unique_value;
        if (ctx == 0) return;
        if (status == 0) {
            cleanup_always_auth_data_by_ctx(ctx);
            LOG_DBG("Successfully deleted context(0x%lx) from node:%d",
                    static_cast<unsigned long>(ctx), static_cast<int>(node));
        } else if (ctx_gone(status)) {
            LOG_INF("Received context(0x%lx) delete response with 0x%x, marking it as success",
                    static_cast<unsigned long>(ctx), status);
            cleanup_always_auth_data_by_ctx(ctx);
        } else if (CtxNode *c = new_ctx(ctx, node)) {
            add_ctx_to_del_list(c);
        } else {
            LOG_ERR_AS("create_ctx_entry_n_add_to_del_list", "Failed to allocate memory for ctx");
        }
        return;
    }
    if (!info || info->ctx_handle == 0) return;
    uint64_t ctx = info->ctx_handle;
    if (status == 0 || ctx_gone(status)) {
        if (status != 0)
            LOG_INF(
                "Received context(0x%lx) delete response with 0x%x, marking it as success in "
                "client",
                static_cast<unsigned long>(ctx), status);
        cleanup_always_auth_data_by_ctx(ctx);
        return;
    }
    // The free did not happen: the context is the session's again.
    DaemonMsgHeader h = requester_view(hdr, info);
    // If the application has closed or logged out meanwhile, the insertion queues the context for
    // deletion instead and still returns 0.
    if (insert_ctx_into_session_tree(&h, &ctx, node, &info->received_at) != 0)
        LOG_INF("Failed to add context handle[0x%lx] to app[0x%x]", static_cast<unsigned long>(ctx),
                h.app_sess_handle);
}

// Empties the context trees of all the application's sessions but leaves the sessions open. The
// trees are detached under the locks and dealt with after them.
int del_app_session_contexts(uint32_t app_id, int send) {
    RsrcSlot *slot = get_app_list_entry(app_id);
    if (!slot) return -1;
    TakenTrees taken;
    pthread_mutex_lock(&slot->mutex);
    auto *app = static_cast<AppEntry *>(slot->rec);
    if (app) traverse_tree(app->sess_tree, take_session_contexts, &taken);
    pthread_mutex_unlock(&slot->mutex);
    if (!app) {
        LOG_ERR("Valid app ID %d not found", static_cast<int>(app_id));
        return -1;
    }
    for (AvlNode *tree : taken.trees) {
        // A queued tree belongs to the list, so the loop moves on. With send 0, or when queuing
        // fails, the tree is only freed locally.
        if (send && add_tree_to_ctx_delete_list(tree, -1) == 0) continue;
        if (send) LOG_ERR("Failed to add app(ID:%x) contexts to delete list", app_id);
        free_tree(tree);
    }
    return 0;
}

void send_ctx_del_from_client(AvlNode *tree, int *budget) {
    walk_contexts(tree, budget);
}

void send_pending_ctx_deletes(void) {
    static timespec last_del_time{};
    const char *fn = "send_pending_ctx_deletes";
    if (!delete_round_due(&last_del_time, fn)) return;
    // One budget covers the whole round, so a long backlog is worked off over several calls. The
    // round's time is kept between calls, and delete_round_due uses it to turn away calls that
    // come too early.
    delete_list_round(&ctx_id_trees_to_del, RSRC_DELETE_BUDGET, send_ctx_del_from_client);
    delete_round_done(&last_del_time, fn);
}

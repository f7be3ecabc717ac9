// The single-key find (opcode 191): every usable server is asked whether it
// holds one key handle; the answer is 0 when any does (a token key, or a
// session key of the asking application). Runs under the operation's
// ctx_lock; the server walk holds clust_srv_lock and takes each server's
// mutex only to read its state.
#include <cstdlib>
#include <new>

#include "byte_order.h"
#include "find_common.h"
#include "find_ops.h"
#include "log.h"
#include "zym2_keys.h"

namespace {

using namespace aw::ha;

// FS_REQUEST must stay 0, because the private data comes zeroed from calloc and is expected to
// start in that state.
enum { FS_REQUEST = 0, FS_WAITING = 1, FS_DONE = 3 };

constexpr uint32_t kRequestLen = 20;
constexpr uint32_t kAnswerLen = 24;
// Recorded for a single node that answered without the key. The application does not get it as the
// overall status, which is HA_ST_FAILED when no server has the key.
constexpr uint32_t kNotFound = 168;

// Has no constructor or destructor to run, which is why calloc and free are enough; a member such
// as a vector would need new and delete.
struct FindSingleKeyPriv {
    uint32_t state;
    uint64_t key;
};

FindSingleKeyPriv *find_single_key_priv(OpContext *ctx) {
    return static_cast<FindSingleKeyPriv *>(ctx->priv);
}

void *create_find_singlekey_priv(void) {
    void *p = std::calloc(1, sizeof(FindSingleKeyPriv));
    if (!p) LOG_ERR("Failed to allocate find single key priv data");
    return p;
}

void destroy_find_singlekey_priv(void *p) {
    std::free(p);
}

// Returns 0 when the request was sent, otherwise a non-zero status. The builder returns the
// request through target.ptr, and find_send_built sends it and takes the builder's result into
// account.
uint32_t find_singlekey_server(OpContext *ctx, ServerCtx *server, uint64_t key) {
    const char *fn = "find_singlekey_server";
    HaServerLink link{};
    if (ha_server_link(server, &link) != 0) return kFindNoLink;
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    uint32_t count = 0;  // no handle buffer: room for the builder's 32 handles
    const StatusCode rc = Zym2FindKeyFromIndex3(link.e2e_handle, 0, key, ZYM2_ANY, ZYM2_ANY, 255,
                                                nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                                nullptr, 0, nullptr, &count, &target, nullptr);
    return find_send_built(ctx, link, rc, static_cast<uint8_t *>(target.ptr), fn);
}

// Called for the servers by find_ask_cluster. The key must already be stored in the private data,
// because it is read from there and not passed in.
bool ask_server_for_single_key(OpContext *ctx, ServerCtx *server, uint32_t node) {
    const auto n = static_cast<int32_t>(node);
    if (find_singlekey_server(ctx, server, find_single_key_priv(ctx)->key) == 0) {
        LOG_INF_AS("find_singlekey_cluster", "Find single key on server %d success", n);
        return true;
    }
    LOG_ERR_AS("find_singlekey_cluster", "Failed to find single key on server %d", n);
    return false;
}

int find_singlekey_init_handler(OpContext *ctx, HaEvent *ev) {
    const char *fn = "find_singlekey_init_handler";
    FindSingleKeyPriv *p = find_single_key_priv(ctx);
    // The application makes room for the 24-byte answer alone.
    if (!ev || !ev->msg || ev->msg_size < kRequestLen || ev->header.out_len != kAnswerLen ||
        ev->header.out_len2 != 0) {
        // Neither the state nor the reply buffer has been touched yet; the -1 alone makes
        // find_singlekey_sm_handler close the find.
        LOG_ERR_AS(fn, "Invalid input");
        ctx->reply_hdr.status = kFindBadRequest;
        return -1;
    }
    // State and key are set before any server is asked, since both the requests and the later
    // answers rely on them.
    p->state = FS_WAITING;
    p->key = get_be64(ev->msg);
    auto *body = static_cast<uint8_t *>(std::calloc(1, kAnswerLen));
    if (!body) {
        LOG_ERR_AS(fn, "Memory allocation failed.");
        LOG_ERR_AS(fn,
                   "Failed to create response buffer to find single key (%lu) for "
                   "context:%p and opcode:0x%x",
                   static_cast<unsigned long>(p->key), static_cast<void *>(ctx), ctx->opcode);
        ctx->reply_hdr.status = kFindNoMemory;
        return -1;
    }
    // The zeroed 24 bytes become the context's reply buffer, so the failure path below does not
    // free them.
    update_common_buf_ptr_nolock(ctx, body, kAnswerLen);
    LOG_INF_AS(fn, "Find singlekey for key (%lu) ", static_cast<unsigned long>(p->key));

    const uint32_t sent = find_ask_cluster(ctx, ask_server_for_single_key);
    if (sent == 0) {
        LOG_ERR_AS(fn, "Couldn't do find key even on a single server");
        ctx->reply_hdr.status = HA_ST_FAILED;
        return -1;
    }
    // Only requests that were really sent are expected back; a server that could not be asked must
    // not hold up the find.
    ctx->expected_count += sent;
    return 0;
}

void finish_singlekey(OpContext *ctx) {
    // Marked done before the status is sent. Timeout and server loss check for FS_DONE, so the
    // application gets one status from this find.
    find_single_key_priv(ctx)->state = FS_DONE;
    send_status_to_app(ctx);
}

int find_singlekey_reply_handler(OpContext *ctx, HaEvent *ev) {
    const char *fn = "find_singlekey_reply_handler";
    FindSingleKeyPriv *p = find_single_key_priv(ctx);
    uint32_t node = 0;
    ServerCtx *s = find_answering_server(ctx, ev, &node);
    if (!s) {
        LOG_ERR_AS(fn, "Find single key reply from a server this find did not ask");
        return 0;
    }
    const auto n = static_cast<int32_t>(node);
    LOG_INF_AS(fn, "Find single key reply key %lu from node %d", static_cast<unsigned long>(p->key),
               n);
    // Counted for a failed answer as well as a good one, since the find ends when this reaches
    // expected_count.
    ctx->reply_count++;
    const uint32_t status = ev->header.status;
    ClusterStatusEntry &e = ctx->node_status[node];
    e = ClusterStatusEntry{n, static_cast<int32_t>(status)};
    // Both 0 and 183 can carry handles; 183 says that the server has more, which does not matter
    // if the key is among those given.
    if (find_answer_listed(status) && ev->msg && ev->msg_size) {
        FindSrvName name{};
        find_srv_name(s, &name);
        const auto key = static_cast<unsigned long long>(p->key);
        if (find_single_holds(ev->msg, ev->msg_size, status, p->key, find_own_keys(ctx))) {
            // Overwrites a 183 too, so the node's entry reads as a success once the key was found
            // there.
            e.status = 0;
            LOG_INF_AS(fn, "Found key(%llu) in node %u [%s, %u], partition name:%s", key, node,
                       name.host, name.port, name.partition);
            ctx->success_count++;
        } else {
            e.status = static_cast<int32_t>(kNotFound);
            LOG_INF_AS(fn, "Key(%llu) not found in node %u [%s, %u], partition name:%s", key, node,
                       name.host, name.port, name.partition);
        }
    } else {
        LOG_ERR_AS("find_singlekey_cluster", "findSingleKey failed on Server: %d", n);
        // Status 0 without a body proves nothing about the key, so the entry must not be left
        // looking like a hit.
        if (status == ZYM2_SUCCESS) e.status = static_cast<int32_t>(HA_ST_FAILED);
    }
    // Even after a hit the find waits for the remaining answers, so that node_status is filled in
    // for them too.
    if (ctx->reply_count != ctx->expected_count) return 0;
    // One hit is enough: with three servers asked and answers of found, 168 and 168, success_count
    // is 1 and the status is 0.
    ctx->reply_hdr.status = ctx->success_count ? ZYM2_SUCCESS : HA_ST_FAILED;
    LOG_INF_AS(fn, "%s : sent count has matched reply count", fn);
    LOG_INF_AS(fn, "Sending status to app");
    finish_singlekey(ctx);
    return 0;
}

void find_singlekey_incomplete(OpContext *ctx, int cause) {
    FindSingleKeyPriv *p = find_single_key_priv(ctx);
    // The find may have been answered already, and a second status must not follow.
    if (p->state == FS_DONE) return;
    LOG_ERR("find singlekey (0x%x) is incomplete for key %lu", ctx->opcode,
            static_cast<unsigned long>(p->key));
    set_ha_error_status(ctx, cause);
    finish_singlekey(ctx);
}

int find_singlekey_timeout(OpContext *ctx) {
    find_singlekey_incomplete(ctx, HA_CAUSE_TIMEOUT);
    // Unlike the template find, this one asks for no extension: the first timeout ends it.
    return 0;
}

void find_singlekey_server_close(OpContext *ctx, ServerCtx *server) {
    if (find_single_key_priv(ctx)->state == FS_DONE) return;
    // The find is ended only if count_lost_server says so; otherwise the answers still expected
    // will finish it.
    if (count_lost_server(ctx, server)) find_singlekey_incomplete(ctx, HA_CAUSE_SERVER_LOST);
}

int find_singlekey_sm_handler(OpContext *ctx, HaEvent *event) {
    FindSingleKeyPriv *p = find_single_key_priv(ctx);
    int r = 0;
    switch (p->state) {
        case FS_REQUEST:
            r = find_singlekey_init_handler(ctx, event);
            break;
        case FS_WAITING:
            r = find_singlekey_reply_handler(ctx, event);
            break;
        case FS_DONE:
            // Late server answers end up here and are dropped without touching the counters.
            return 0;
        default:
            LOG_ERR_AS("find_singlekey_sm_handler", "Invalid find singlekey %d",
                       static_cast<int>(p->state));
            r = -1;
    }
    // After a refusal the status is left in the reply header, and FS_DONE keeps later events from
    // reviving the find.
    if (r == -1) p->state = FS_DONE;
    return r;
}

}  // namespace

// Together with the extern declaration in find_ops.h this is the way into the file; the functions
// above are local to it.
const HaOpHandlers kFindSingleKeyHandlers = {
    .create_priv = create_find_singlekey_priv,
    .destroy_priv = destroy_find_singlekey_priv,
    .timeout = find_singlekey_timeout,
    .server_close = find_singlekey_server_close,
    .sm_handler = find_singlekey_sm_handler,
    .get_key_handles = nullptr,
};

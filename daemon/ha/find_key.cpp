// The template find (opcode 205): every usable server is searched with the
// application's template in batches of up to 1100 handles; each server's
// handles are collected in its order (other applications' session keys
// left out), then merged in node order into one list with each handle once,
// and the application gets the list page by page from the index it gives.
// Node order, not arrival order: each page request is a new collection, and
// its pages must line up with the previous one's. Runs under the
// operation's ctx_lock; the lists belong to the operation.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "byte_order.h"
#include "find_common.h"
#include "find_ops.h"
#include "log.h"
#include "server_ctx.h"
#include "zym2_keys.h"

namespace {

using namespace aw::ha;

// A find goes to FK_COLLECTING once its request is accepted, to FK_PAGES when no server's search
// is running any more or the find is cut short, and to FK_DONE with the last page, a refusal or a
// second timeout. The state tells find_key_sm_handler how to read an event: as the first request,
// as a server's answer, or as a request for the next page.
enum { FK_REQUEST = 0, FK_COLLECTING = 1, FK_PAGES = 2, FK_DONE = 3 };

// Recorded in node_status for a server that still had handles to give but could not be asked for
// the next batch.
constexpr uint32_t kServerGaveUp = 173;
// Returned from the timeout handler at the first timeout; the second one ends the find and returns
// 0.
constexpr int kExtensionSec = 30;

struct FindKeyPriv {
    uint32_t state = FK_REQUEST;
    // One list for each node, filled as answers arrive and emptied into list by merge_nodes.
    // Keeping them apart until the end is what makes the merged order independent of which server
    // was quicker.
    std::vector<uint64_t> per_node[HA_NODES];
    FindMergeList list;
    bool merged = false;
    uint32_t page_size = 0;
    // Index into the merged list of the first handle not yet given to the application. It comes
    // from the first request and is then moved by each page built, so later page requests do not
    // set it.
    uint32_t app_index = 0;
    std::vector<uint8_t> tmpl;
    uint32_t attr_count = 0;
    // The first 24 bytes of the application's request, copied into the head of each page; the
    // count at 16 is then written over them.
    uint8_t req_head[kFindAnswerHeader] = {};
    // Position in each server's own result list, counted in handles read from its answers. It is
    // unrelated to app_index, which counts in the merged list.
    uint32_t next_index[HA_NODES] = {};
    uint32_t search[HA_NODES] = {};
    // Set while an application request waits for its status and cleared by answer_app, so one
    // request is not answered twice.
    bool answer_owed = false;
    // Set at the first timeout, so that the next one is recognised as final.
    bool extended = false;
    bool full = false; /* the list reached its limit: answered from what it holds */
};

// Atomic because a find may be created on one thread while another sets the limit. The value is
// copied into the list at creation, so a find under way keeps the limit it began with.
std::atomic<uint32_t> g_list_limit{kFindListLimit};

FindKeyPriv *find_key_priv(OpContext *ctx) {
    return static_cast<FindKeyPriv *>(ctx->priv);
}

void *create_find_key_priv(void) {
    auto *p = new (std::nothrow) FindKeyPriv;
    if (!p)
        LOG_ERR("Failed to allocate find key priv data");
    else
        p->list.limit = g_list_limit;
    return p;
}

// Gives back the memory but leaves the struct itself usable: state, app_index and answer_owed keep
// their values, so answer_app may still run afterwards. A second call, as when a finished find is
// destroyed, finds the containers empty and does no harm.
void free_find_key_priv_data(FindKeyPriv *p) {
    if (!p) {
        LOG_ERR("\n Invalid priv data ptr to free");
        return;
    }
    // Swapping with an empty vector releases the storage; clear() would keep the capacity until
    // the context is destroyed.
    for (std::vector<uint64_t> &l : p->per_node) std::vector<uint64_t>().swap(l);
    // This also puts limit back to kFindListLimit, so the list must not be filled again after this
    // point.
    p->list = FindMergeList{};
    std::vector<uint8_t>().swap(p->tmpl);
}

void destroy_find_key_priv(void *p) {
    auto *priv = static_cast<FindKeyPriv *>(p);
    free_find_key_priv_data(priv);
    delete priv;
}

// Sends one batch request to one server from the node's next index. 0 sent,
// 1 not.
int find_key_server(OpContext *ctx, ServerCtx *server, uint32_t node) {
    const char *fn = "find_key_server";
    FindKeyPriv *p = find_key_priv(ctx);
    HaServerLink link{};
    if (ha_server_link(server, &link) != 0) return 1;
    // Only its size counts: a prepared request is never answered into it.
    thread_local uint64_t room[kFindServerBatch];
    // Caps the batch at 1100 handles. The room for them is 8,800 bytes, which thread_local keeps
    // off the stack.
    uint32_t count = kFindServerBatch;
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    // The builder hands the request back through target.ptr, and find_send_built sends it over the
    // link. rc goes along, so a failed build and a failed send both come out as 1.
    const StatusCode rc =
        Zym2FindKeyFromIndexAsCountTemplate(link.e2e_handle, 0, p->next_index[node], p->tmpl.data(),
                                            static_cast<uint32_t>(p->tmpl.size()), p->attr_count,
                                            room, &count, nullptr, &target, nullptr);
    return find_send_built(ctx, link, rc, static_cast<uint8_t *>(target.ptr), fn) == 0 ? 0 : 1;
}

// Decides when collecting is over. Replies cannot simply be counted, because a server with more
// than one batch answers several times.
bool any_running(const FindKeyPriv *p) {
    for (uint32_t s : p->search)
        if (s == FIND_NODE_RUNNING) return true;
    return false;
}

// Does no range check: node must already be known to be below HA_NODES.
void set_node(OpContext *ctx, uint32_t node, uint32_t status) {
    ctx->node_status[node] =
        ClusterStatusEntry{static_cast<int32_t>(node), static_cast<int32_t>(status)};
}

// The application's next page (find_key_create_app_reply): from its index,
// at most page-size handles, the count of those that remain; the find ends
// with the last page or a count request.
void find_key_create_app_reply(OpContext *ctx) {
    const char *fn = "find_key_create_app_reply";
    FindKeyPriv *p = find_key_priv(ctx);
    const FindPage page = find_build_page(p->list, p->app_index, p->page_size);
    // Sized by what the page holds, not by the room the application names.
    const uint32_t len = kFindAnswerHeader + 8 * static_cast<uint32_t>(page.handles.size());
    // The body is handed to the context by update_common_buf_ptr_nolock below and is not freed
    // here. A page of 100 handles takes 24 + 800 = 824 bytes.
    auto *body = static_cast<uint8_t *>(std::calloc(1, len));
    if (!body) {
        LOG_DBG_AS(fn, "Cond failed:(resp == NULL)zt4k_calloc failed");
        // app_index has not moved yet, so a failed allocation does not skip the page.
        update_common_buf_ptr_nolock(ctx, nullptr, 0);
        ctx->reply_hdr.status = kFindNoMemory;
        return;
    }
    std::memcpy(body, p->req_head, kFindAnswerHeader);
    // The count covers all handles from app_index on, not just this page's. With 250 handles and a
    // page size of 100, the pages carry 250, 150 and 50.
    put_be32(body + 16, page.count);
    LOG_INF_AS(fn, "number of key handles %d", static_cast<int>(p->list.handles.size()));
    LOG_INF_AS(fn, "number of app key idx %d", static_cast<int>(p->app_index));
    for (size_t i = 0; i < page.handles.size(); ++i)
        put_be64(body + kFindAnswerHeader + 8 * i, page.handles[i]);
    p->app_index = page.next_index;
    LOG_INF_AS(fn, "app key idx %d", static_cast<int>(p->app_index));
    update_common_buf_ptr_nolock(ctx, body, len);
    ctx->reply_hdr.status = page.status;
    // With more to come the state stays FK_PAGES, and the next request continues from the
    // app_index just stored.
    if (!page.finished) return;
    if (p->page_size == 0 && page.count != 0)
        LOG_INF_AS(fn, "find key context finished for key count request");
    else
        LOG_INF_AS(fn, "find key context finished");
    // The lists are released only now, since the page was built from them. From here on the
    // timeout and server_close handlers see FK_DONE and leave the find alone.
    p->state = FK_DONE;
    free_find_key_priv_data(p);
}

void answer_app(OpContext *ctx) {
    FindKeyPriv *p = find_key_priv(ctx);
    if (!p->answer_owed) return;
    send_status_to_app(ctx);
    p->answer_owed = false;
}

// The servers' lists into the one list, node by node (find_key_concatenate).
void merge_nodes(OpContext *ctx) {
    FindKeyPriv *p = find_key_priv(ctx);
    // Runs once for each find. The per-node lists are gone afterwards, and pages already given
    // must keep their place in the list.
    if (p->merged) return;
    p->merged = true;
    for (uint32_t n = 0; n < HA_NODES; ++n) {
        // Node 0 with handles 5, 7 and node 1 with 7, 9 give 5, 7, 9, even if node 1 answered
        // first. Lists of servers that failed after some batches are merged as well.
        if (find_merge_list(p->list, p->per_node[n]) != ZYM2_SUCCESS) {
            LOG_ERR_AS("find_key_concatenate",
                       "Find key list full at %u handles; the rest from node %d is dropped",
                       static_cast<unsigned>(p->list.handles.size()), static_cast<int>(n));
            set_node(ctx, n, HA_ST_FAILED);
            p->full = true;
            break;
        }
        std::vector<uint64_t>().swap(p->per_node[n]);
    }
    // After a break the lists of the failing node and those behind it are still filled; they are
    // dropped here.
    for (std::vector<uint64_t> &l : p->per_node) std::vector<uint64_t>().swap(l);
}

// Whether the application gets a page: some server completed, or the list
// filled up (what was merged is the answer).
bool has_pages(OpContext *ctx) {
    return ctx->success_count || find_key_priv(ctx)->full;
}

// The page when there is one, else no body and 0x30000080.
void page_or_failure(OpContext *ctx) {
    merge_nodes(ctx);
    if (has_pages(ctx)) {
        find_key_create_app_reply(ctx);
        return;
    }
    update_common_buf_ptr_nolock(ctx, nullptr, 0);
    ctx->reply_hdr.status = HA_ST_FAILED;
}

// Leaves the status in the reply header with no body. The -1 makes find_key_sm_handler move the
// find to FK_DONE, so callers should return this value directly.
int refuse(OpContext *ctx, const char *why, uint32_t status) {
    LOG_ERR_AS("find_key_init_handler", "%s", why);
    update_common_buf_ptr_nolock(ctx, nullptr, 0);
    ctx->reply_hdr.status = status;
    return -1;
}

// Page size from the reply room the request names; false for a room below
// the answer's 24-byte head.
bool take_page_size(FindKeyPriv *p, const HaEvent *ev) {
    // The room is split over two header fields, out_len2 counting units of 65536. With out_len2 =
    // 1 and out_len = 0 it is 65536 bytes, which gives (65536 - 24) / 8 = 8189 handles a page.
    const uint64_t room = uint64_t{ev->header.out_len2} * 65536 + ev->header.out_len;
    return find_page_size(room, &p->page_size);
}

// A server's next batch; its search starts over from index 0 when it was
// not running.
bool ask_server_to_find(OpContext *ctx, ServerCtx *server, uint32_t node) {
    FindKeyPriv *p = find_key_priv(ctx);
    const auto n = static_cast<int32_t>(node);
    // The node is marked running before the request is sent and set back if sending fails;
    // otherwise any_running would wait for an answer that cannot come.
    if (p->search[node] == FIND_NODE_IDLE) {
        p->next_index[node] = 0;
        p->search[node] = FIND_NODE_RUNNING;
    }
    if (find_key_server(ctx, server, node) == 0) {
        LOG_INF_AS("find_key_cluster", "Find key on server %d success", n);
        return true;
    }
    p->search[node] = FIND_NODE_IDLE;
    LOG_ERR_AS("find_key_cluster", "Failed to find key on server %d", n);
    return false;
}

int find_key_init_handler(OpContext *ctx, HaEvent *ev) {
    FindKeyPriv *p = find_key_priv(ctx);
    // The 32-byte minimum also covers the 24 bytes copied into req_head further down.
    if (!ev || !ev->msg || ev->msg_size < kFindRequestHeader)
        return refuse(ctx, "Invalid input", kFindBadRequest);
    FindKeyRequest req;
    if (find_parse_request(ev->msg, ev->msg_size, &req) != ZYM2_SUCCESS)
        return refuse(ctx, "Invalid input.", kFindBadRequest);
    if (!take_page_size(p, ev)) return refuse(ctx, "Invalid input", kFindBadRequest);
    p->app_index = req.start_index;
    p->attr_count = req.attr_count;
    // A length field of exactly 12 passes the parser but means an empty template, which is refused
    // with the same status as a failed allocation.
    if (req.tmpl_len == 0) return refuse(ctx, "Couldn't allocate template", kFindNoMemory);
    try {
        // req.tmpl points into the event's message, while the template is needed again for each
        // further batch, so the find keeps its own copy.
        p->tmpl.assign(req.tmpl, req.tmpl + req.tmpl_len);
    } catch (const std::bad_alloc &) {
        return refuse(ctx, "Couldn't allocate template", kFindNoMemory);
    }
    std::memcpy(p->req_head, ev->msg, kFindAnswerHeader);
    if (update_op_common_data_no_lock(ctx, ev) != 0)
        return refuse(ctx, "Updating common data in context failed ", kFindNoMemory);
    p->state = FK_COLLECTING;
    p->answer_owed = true;

    const uint32_t sent = find_ask_cluster(ctx, ask_server_to_find);
    if (sent == 0) {
        // The refusal is reported through the reply header and -1, so answer_app must have nothing
        // left to send.
        p->answer_owed = false;
        return refuse(ctx, "Find key not send to any servers", HA_ST_FAILED);
    }
    ctx->expected_count = sent;
    return 0;
}

// A server has more (183): ask again from its new index while it is usable.
void ask_for_more(OpContext *ctx, ServerCtx *server, uint32_t node) {
    FindKeyPriv *p = find_key_priv(ctx);
    const auto n = static_cast<int32_t>(node);
    uint32_t state = 0;
    // The mutex is held just to copy the state and is released before the request is built and
    // sent.
    pthread_mutex_lock(&server->mutex);
    state = server->state;
    pthread_mutex_unlock(&server->mutex);
    if (state != SRV_LOGGED_IN) {
        LOG_ERR_AS("find_key_cluster", "Failed to complete findKey on server: %d, server state: %d",
                   n, static_cast<int>(state));
    } else if (find_key_server(ctx, server, node) != 0) {
        LOG_INF_AS("find_key_cluster", "Find key on server failed (Node id: %d)", n);
    } else {
        return;
    }
    // Reached when the server is no longer logged in or the request could not be sent. The handles
    // it gave earlier stay in per_node and are merged with the others.
    set_node(ctx, node, kServerGaveUp);
    p->search[node] = FIND_NODE_IDLE;
}

// One server's answer, merged (find_key_concatenate) and followed up.
void take_server_answer(OpContext *ctx, ServerCtx *server, uint32_t node, const HaEvent *ev) {
    FindKeyPriv *p = find_key_priv(ctx);
    const auto n = static_cast<int32_t>(node);
    const uint32_t status = ev->header.status;
    const bool listed = find_answer_listed(status);
    if (listed && ev->msg && ev->msg_size) {
        if (ev->msg_size >= 20)
            LOG_INF_AS("find_key_concatenate", "Found %d handles",
                       static_cast<int>(get_be32(ev->msg + 16)));
        uint32_t taken = 0;
        std::vector<uint64_t> &mine = p->per_node[node];
        const StatusCode rc = find_collect_answer(mine, ev->msg, ev->msg_size, find_own_keys(ctx),
                                                  &taken, p->list.limit);
        // Grows by the handles read, not by those kept. If 3 of 1100 are other applications'
        // session keys, 1097 are stored but the next batch starts 1100 further on; counting 1097
        // would fetch 3 handles twice.
        p->next_index[node] += taken;
        if (rc != ZYM2_SUCCESS) {
            LOG_ERR_AS("find_key_concatenate",
                       "Find key list full at %u handles; the rest from node %d is dropped",
                       static_cast<unsigned>(mine.size()), n);
            set_node(ctx, node, HA_ST_FAILED);
            p->search[node] = FIND_NODE_IDLE;
            // This server's search ends, but the others go on. With full set, the application gets
            // a page even if no server completes.
            p->full = true;
        } else if (status == ZYM2_HSM_RESPONSE_TOO_SMALL && taken == 0) {
            // More, yet none given: asking again from the same index would
            // never end.
            LOG_ERR_AS("find_key_cluster", "findKey failed from server: %d", n);
            set_node(ctx, node, HA_ST_FAILED);
            p->search[node] = FIND_NODE_IDLE;
        } else if (status == ZYM2_HSM_RESPONSE_TOO_SMALL) {
            ask_for_more(ctx, server, node);
        } else {
            LOG_INF_AS("find_key_cluster", "Server %d's Find key complete", n);
            set_node(ctx, node, ZYM2_SUCCESS);
            p->search[node] = FIND_NODE_DONE;
            // Used as a flag that some server completed, not as a count; has_pages tests it for
            // non-zero.
            if (ctx->success_count == 0) ctx->success_count = 1;
        }
        return;
    }
    // A good status without a body is recorded as HA_ST_FAILED, because storing the status itself
    // would make the node look successful.
    if (listed) {
        LOG_ERR_AS("find_key_cluster", "findKey failed from server: %d", n);
        set_node(ctx, node, HA_ST_FAILED);
    } else {
        LOG_ERR_AS("find_key_cluster", "findKey failed from server: %d with error %s", n,
                   Zym2ResultAsString(status));
        set_node(ctx, node, status);
    }
    p->search[node] = FIND_NODE_IDLE;
}

int find_key_reply_handler(OpContext *ctx, HaEvent *ev) {
    const char *fn = "find_key_reply_handler";
    FindKeyPriv *p = find_key_priv(ctx);
    uint32_t node = 0;
    ServerCtx *s = find_answering_server(ctx, ev, &node);
    // A node that is done or was given up must not be read again: its handles would be appended
    // and its index moved a second time.
    if (!s || p->search[node] != FIND_NODE_RUNNING) {
        LOG_ERR_AS(fn, "Find key reply from a server this find is not waiting for");
        return 0;
    }
    LOG_INF_AS(fn, "Find key reply from node %d", static_cast<int>(node));
    take_server_answer(ctx, s, node, ev);
    if (any_running(p)) return 0;
    // Set before the page is built, since find_key_create_app_reply may move the state on to
    // FK_DONE and that must not be overwritten.
    p->state = FK_PAGES;
    page_or_failure(ctx);
    answer_app(ctx);
    return 0;
}

// A later page request naming this context.
int find_key_app_reply_handler(OpContext *ctx, HaEvent *ev) {
    FindKeyPriv *p = find_key_priv(ctx);
    // A server's late answer can still arrive in this state. It is no page request, so it is
    // dropped before answer_owed is touched.
    if (!ev || ev->from_reply) return 0;
    p->answer_owed = true;
    // The page size is taken anew from each request, so pages may differ in size. The message body
    // is not read: the position and the answer's head come from the find itself.
    if (!take_page_size(p, ev)) {
        p->answer_owed = false;
        return refuse(ctx, "Invalid input", kFindBadRequest);
    }
    if (update_op_common_data_no_lock(ctx, ev) != 0) {
        p->answer_owed = false;
        return refuse(ctx, "Updating common data in context failed ", kFindNoMemory);
    }
    find_key_create_app_reply(ctx);
    answer_app(ctx);
    return 0;
}

int find_key_incomplete(OpContext *ctx, int cause) {
    FindKeyPriv *p = find_key_priv(ctx);
    if (p->state == FK_DONE) return 0;
    int r = 0;
    // The second timeout gives up what is left of the list, and the status is sent only if a
    // request is waiting.
    if (cause == HA_CAUSE_TIMEOUT && p->extended) {
        LOG_ERR("find key (op:0x%x) incomplete", ctx->opcode);
        ctx->reply_hdr.status = HA_ST_TIMED_OUT;
        p->state = FK_DONE;
        free_find_key_priv_data(p);
    } else {
        set_ha_error_status(ctx, cause);
        if (cause == HA_CAUSE_TIMEOUT) {
            p->extended = true;
            r = kExtensionSec;
        }
        const uint32_t status = ctx->reply_hdr.status;
        p->state = FK_PAGES;
        merge_nodes(ctx);
        // What was collected so far is preferred to the error: a page replaces the status set
        // above with its own, 0 or 183. The error status stands when no server completed and the
        // list did not fill up.
        if (has_pages(ctx)) {
            find_key_create_app_reply(ctx);
        } else {
            update_common_buf_ptr_nolock(ctx, nullptr, 0);
            ctx->reply_hdr.status = status;
        }
    }
    answer_app(ctx);
    return r;
}

int find_key_timeout(OpContext *ctx) {
    FindKeyPriv *p = find_key_priv(ctx);
    if (p->state != FK_PAGES && p->state != FK_DONE) {
        LOG_INF("Find key command timed out. Setting remaining servers to finished state");
        // Ends the wait for servers that have not answered. Their late answers meet FK_PAGES or
        // FK_DONE and are ignored there.
        for (uint32_t &s : p->search)
            if (s == FIND_NODE_RUNNING) s = FIND_NODE_IDLE;
    }
    return find_key_incomplete(ctx, HA_CAUSE_TIMEOUT);
}

void find_key_server_close(OpContext *ctx, ServerCtx *server) {
    FindKeyPriv *p = find_key_priv(ctx);
    // Once collecting is over the merged list no longer depends on any server, so a lost
    // connection changes nothing.
    if (p->state == FK_PAGES || p->state == FK_DONE) return;
    pthread_mutex_lock(&server->mutex);
    const uint32_t node = server->nodeid;
    pthread_mutex_unlock(&server->mutex);
    if (node >= HA_NODES) return;
    // This replaces the status even of a server that had completed, but its collected handles stay
    // and are merged.
    set_node(ctx, node, HA_ST_SERVER_LOST);
    p->search[node] = FIND_NODE_IDLE;
    // While another search runs, the find goes on. Otherwise no further answer would arrive to
    // finish it, so it is finished here.
    if (any_running(p)) return;
    LOG_INF("Last server for HA context %p closed.Sending response to app",
            static_cast<void *>(ctx));
    find_key_incomplete(ctx, HA_CAUSE_SERVER_LOST);
}

int find_key_sm_handler(OpContext *ctx, HaEvent *event) {
    const char *fn = "find_key_sm_handler";
    FindKeyPriv *p = find_key_priv(ctx);
    LOG_INF_AS(fn, "handler called state %d", static_cast<int>(p->state));
    int r = 0;
    switch (p->state) {
        case FK_REQUEST:
            r = find_key_init_handler(ctx, event);
            break;
        case FK_COLLECTING:
            r = find_key_reply_handler(ctx, event);
            break;
        case FK_PAGES:
            r = find_key_app_reply_handler(ctx, event);
            break;
        case FK_DONE: {
            // A server's answer after the end is only logged; other events in this state are
            // passed over silently.
            uint32_t node = 0;
            if (event && event->from_reply && find_answering_server(ctx, event, &node))
                LOG_ERR_AS(fn, "Find key Response from node id %d", static_cast<int>(node));
            return 0;
        }
        default:
            LOG_ERR_AS(fn, "Invalid find key %d", static_cast<int>(p->state));
            r = -1;
    }
    // Any handler's -1 closes the find, so later events, timeouts and lost servers find nothing
    // left to do.
    if (r == -1) p->state = FK_DONE;
    return r;
}

}  // namespace

void find_key_set_list_limit(uint32_t limit) {
    g_list_limit = limit ? limit : kFindListLimit;
}

// The extern declaration in find_ops.h gives this table external linkage; without that include a
// const object would be local to this file and the link would fail.
const HaOpHandlers kFindKeyHandlers = {
    .create_priv = create_find_key_priv,
    .destroy_priv = destroy_find_key_priv,
    .timeout = find_key_timeout,
    .server_close = find_key_server_close,
    .sm_handler = find_key_sm_handler,
    .get_key_handles = nullptr,
};

// List tokens (220) on the cluster: every logged-in server is asked for its
// token list page by page (up to 8479 bytes of entries each), the entries
// are kept per node while the application's buffer has room, and the answer
// concatenates them in node order. Under the operation's ctx_lock.
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "log.h"
#include "token_ops.h"
#include "zym2_status.h"
#include "zym2_users.h"

namespace {

constexpr uint32_t kEntryHead = 84;
constexpr uint32_t kApproverName = 32;
constexpr const char *kListIncomplete = "List Token (0x%x) is incomplete";

ListTokenPriv *list_token_priv(OpContext *ctx) {
    return static_cast<ListTokenPriv *>(ctx->priv);
}

void *create_list_token_priv(void) {
    void *p = std::calloc(1, sizeof(ListTokenPriv));
    if (!p) LOG_ERR("Failed to allocate llist token priv data");
    return p;
}

void destroy_list_token_priv(void *v) {
    auto *p = static_cast<ListTokenPriv *>(v);
    if (p)
        for (ListTokenNode &n : p->per_node) std::free(n.data);
    std::free(p);
}

uint32_t build_list_token(OpContext *ctx, uint32_t node, uint32_t session, const void *,
                          uint8_t **msg) {
    const uint32_t start = list_token_priv(ctx)->per_node[node].entries;
    uint32_t len = LIST_PAGE_BYTES, count = 0;
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    const StatusCode rc = Zym2ListTokens4(session, start, nullptr, &len, &count, &target, nullptr);
    *msg = static_cast<uint8_t *>(target.ptr);
    if (rc != 0 || !*msg) {
        LOG_ERR_AS("list_token_from_server", "%s(): %d: ret: %d", "list_token_from_server", 887,
                   static_cast<int>(rc));
        return rc != 0 ? rc : HA_ST_FAILED;
    }
    return 0;
}

// The application's answer: 20 bytes (totals at 12 and 16, big-endian),
// then unless only counts were asked every node's entries in node order.
// 183 when the buffer did not take every entry, 0x30000084 without memory.
uint32_t list_token_send_to_app(OpContext *ctx) {
    ListTokenPriv *p = list_token_priv(ctx);
    // The body carries the bytes kept, which the room bounds; entries a
    // server only counted add to the totals but bring no bytes.
    uint64_t kept = 0;
    for (const ListTokenNode &n : p->per_node) kept += n.data_len;
    const uint64_t len = LIST_REPLY_LEN + (p->count_only ? 0 : kept);
    auto *body = static_cast<uint8_t *>(std::calloc(1, len));
    if (!body) {
        LOG_ERR("Unable to allocate memory");
        return TOKEN_ST_NO_MEMORY;
    }
    uint64_t at = LIST_REPLY_LEN;
    for (ListTokenNode &n : p->per_node) {
        if (!p->count_only && n.data_len) {
            std::memcpy(body + at, n.data, n.data_len);
            at += n.data_len;
        }
        std::free(n.data);
        n.data = nullptr;
        n.data_len = 0;
    }
    put_be32(body + 12, p->total_bytes);
    put_be32(body + 16, p->total_entries);
    update_common_buf_ptr_nolock(ctx, body, static_cast<uint32_t>(len));
    return p->too_small ? TOKEN_ST_BUFFER_SMALL : 0;
}

// One answer counts as the node's last: its status is recorded.
void count_node(OpContext *ctx, int node, uint32_t status) {
    ctx->node_status[node] = ClusterStatusEntry{node, static_cast<int32_t>(status)};
    ctx->reply_count++;
}

// A node whose pages can bring no further entry: what it gave stays, and
// it counts as failed.
void give_up_node(OpContext *ctx, int node) {
    LOG_ERR("List token from server %d made no progress", node);
    count_node(ctx, node, HA_ST_FAILED);
}

// What a walk over a page's entries took: whole entries only, within the
// page's count and (unless only counts are asked) the application's room.
struct Walk {
    uint32_t entries = 0;
    uint32_t bytes = 0;
    bool more = false; /* the page ended inside an entry */
};

Walk walk_entries(ListTokenPriv *p, const uint8_t *body, uint32_t len, uint32_t count, void *ctx) {
    Walk w;
    uint32_t at = LIST_REPLY_LEN;
    while (w.entries < count) {
        if (len - at < kEntryHead) {
            w.more = true;
            break;
        }
        const uint32_t rec = kEntryHead + kApproverName * get_be16(body + at + 80);
        if (len - at < rec) {
            w.more = true;
            break;
        }
        if (!p->count_only) {
            if (rec > p->room) {
                LOG_ERR("App buffer too small to fit all tokens for ctx: %p", ctx);
                p->too_small = 1;
                break;
            }
            p->room -= rec;
        }
        w.entries++;
        w.bytes += rec;
        at += rec;
    }
    return w;
}

// Adds a page's walked entries to the node and the totals (keeping their
// bytes unless only counts are asked); false when memory ran out.
bool keep_entries(OpContext *ctx, ListTokenNode &n, const uint8_t *from, const Walk &w) {
    ListTokenPriv *p = list_token_priv(ctx);
    if (!p->count_only && w.bytes) {
        auto *grown = static_cast<uint8_t *>(std::realloc(n.data, size_t{n.data_len} + w.bytes));
        if (!grown) {
            LOG_ERR("Failed to reallocate memory for tokens of ctx %p", static_cast<void *>(ctx));
            p->total_entries -= n.entries;
            p->total_bytes -= n.bytes;
            n.entries = 0;
            n.bytes = 0;
            return false;
        }
        std::memcpy(grown + n.data_len, from, w.bytes);
        n.data = grown;
        n.data_len += w.bytes;
    }
    n.entries += w.entries;
    n.bytes += w.bytes;
    p->total_entries += w.entries;
    p->total_bytes += w.bytes;
    return true;
}

void finish_if_all_in(OpContext *ctx) {
    ListTokenPriv *p = list_token_priv(ctx);
    if (ctx->reply_count != ctx->expected_count) return;
    LOG_INF("sent_count: %d, reply_count: %d, success_count: %d",
            static_cast<int>(ctx->expected_count), static_cast<int>(ctx->reply_count),
            static_cast<int>(ctx->success_count));
    const uint32_t r = list_token_send_to_app(ctx);
    ctx->reply_hdr.status = r != 0 ? r : (ctx->success_count ? 0 : HA_ST_FAILED);
    LOG_INF("sent count has matched reply count");
    LOG_INF("Sending status to app");
    p->state = TOKEN_ST_DONE;
    send_status_to_app(ctx);
}

// One page from `node`: keep what fits, ask again while the server has
// more, and count the node once its last page is in.
void take_page(OpContext *ctx, int node, const HaEvent *ev) {
    ListTokenPriv *p = list_token_priv(ctx);
    ListTokenNode &n = p->per_node[node];
    const uint32_t status = ev->header.status;
    const uint8_t *body = ev->msg;
    const uint32_t len = ev->msg ? ev->msg_size : 0;
    if (status != 0 && status != TOKEN_ST_BUFFER_SMALL) {
        LOG_ERR("List token failed on server: %d with error %s", node, Zym2ResultAsString(status));
        return count_node(ctx, node, status);
    }
    // The totals sit at 12 and 16: anything shorter holds no page.
    if (len < LIST_REPLY_LEN) {
        LOG_ERR("List token failed on server: %d ", node);
        return count_node(ctx, node, HA_ST_FAILED);
    }
    LOG_INF("listToken reply from node %d", node);
    if (p->too_small) return count_node(ctx, node, TOKEN_ST_BUFFER_SMALL);
    const uint32_t count = get_be32(body + 16);
    const uint32_t bytes = get_be32(body + 12);
    uint32_t page_status = status;
    if (count != 0) {
        if (len == LIST_REPLY_LEN && !p->count_only) {
            // Entries were asked for, and a page that only counts them says
            // the next one is larger than any page: no later page brings it,
            // and counting it would promise the application bytes it never
            // gets.
            return give_up_node(ctx, node);
        }
        if (len == LIST_REPLY_LEN) {
            n.entries += count;
            n.bytes += bytes;
            p->total_entries += count;
            p->total_bytes += bytes;
        } else {
            const Walk w = walk_entries(p, body, len, count, ctx);
            if (w.more) page_status = TOKEN_ST_BUFFER_SMALL;
            if (!keep_entries(ctx, n, body + LIST_REPLY_LEN, w))
                return count_node(ctx, node, TOKEN_ST_NO_MEMORY);
            if (p->too_small) return count_node(ctx, node, TOKEN_ST_BUFFER_SMALL);
            // A page that holds no whole entry would be asked for again and
            // again: the node is given up instead.
            if (w.entries == 0 && w.more) return give_up_node(ctx, node);
        }
        if (page_status == TOKEN_ST_BUFFER_SMALL) {
            ServerCtx *s = ctx->node_server[node];
            if (token_send_to_server(ctx, s, static_cast<uint32_t>(node), build_list_token,
                                     nullptr) != 0)
                return count_node(ctx, node, HA_ST_FAILED);
            return;
        }
    }
    count_node(ctx, node, 0);
    if (status == 0) ctx->success_count++;
}

int list_token_request(OpContext *ctx, HaEvent *ev) {
    ListTokenPriv *p = list_token_priv(ctx);
    if (update_op_common_data_no_lock(ctx, ev) != 0) LOG_ERR("Failed to keep the list request");
    const uint32_t size = ev->header.out_len | (uint32_t{ev->header.out_len2} << 16);
    if (size < LIST_REPLY_LEN) {
        LOG_ERR("Buffer too small (%u) for listToken output", size);
        ctx->reply_hdr.status = TOKEN_ST_BUFFER_SMALL;
        p->state = TOKEN_ST_DONE;
        return -1;
    }
    if (size == LIST_REPLY_LEN)
        p->count_only = 1;
    else
        p->room = size - LIST_REPLY_LEN;
    const TokenFanOut f{build_list_token,
                        nullptr,
                        "list_token_from_cluster",
                        "list token from server %d, resp: %d",
                        "Failed to list tokens from server %d, resp %d",
                        "Couldn't list tokens even from a single server"};
    const uint32_t sent = token_fan_out(ctx, f);
    if (sent == 0) {
        ctx->reply_hdr.status = HA_ST_FAILED;
        p->state = TOKEN_ST_DONE;
        return -1;
    }
    p->state = TOKEN_ST_ANSWERS;
    ctx->expected_count = sent;
    return 0;
}

int list_token_answer(OpContext *ctx, HaEvent *ev) {
    const int node = token_answer_node(ctx, ev);
    if (node < 0) return 0;
    take_page(ctx, node, ev);
    finish_if_all_in(ctx);
    return 0;
}

const TokenSteps kListTokenSteps = {"list tokens",         "Invalid list token state %d",
                                    kListIncomplete,       HA_ST_FAILED,
                                    list_token_request,    list_token_answer,
                                    list_token_send_to_app};

}  // namespace

const HaOpHandlers kListTokenHandlers = {
    create_list_token_priv,
    destroy_list_token_priv,
    token_timeout<&kListTokenSteps>,
    token_close<&kListTokenSteps>,
    token_handler<&kListTokenSteps>,
    nullptr,
    nullptr,
};

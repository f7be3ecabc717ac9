// Operation contexts: creation, the list of live contexts, references and
// destruction, the retry after a busy server, the stop-time clean-up and
// the audit lookup of the e2e layer. op_lock guards the list; a context's
// refcount, finished and destroy_pending change only under its ctx_lock.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_intake.h"
#include "clock.h"
#include "connection.h"
#include "daemon_conf.h"
#include "log.h"
#include "op_internal.h"
#include "pending_reqs.h"
#include "server_ctx.h"

pthread_mutex_t op_lock = PTHREAD_MUTEX_INITIALIZER;
OpContext *op_list = nullptr;
OpContext *op_list_tail = nullptr;

namespace {

thread_local OpContext *t_held_ctx = nullptr;

void *calloc_one(size_t size) {
    return std::calloc(1, size);
}

// Where contexts live; tests replace it to place a new context where a freed
// one was.
void *(*g_ctx_alloc)(size_t) = calloc_one;
void (*g_ctx_free)(void *) = std::free;

void link_at_head(OpContext *ctx) {
    ctx->prev = nullptr;
    ctx->next = op_list;
    if (op_list) op_list->prev = ctx;
    op_list = ctx;
    if (!op_list_tail) op_list_tail = ctx;
}

void unlink(OpContext *ctx) {
    if (ctx->prev) ctx->prev->next = ctx->next;
    if (ctx->next) ctx->next->prev = ctx->prev;
    if (op_list == ctx) op_list = ctx->next;
    if (op_list_tail == ctx) op_list_tail = ctx->prev;
    ctx->next = ctx->prev = nullptr;
}

constexpr int kGenShift = 48;
constexpr uint64_t kAddrMask = (uint64_t{1} << kGenShift) - 1;
std::atomic<uint16_t> g_next_generation{0};

// Never 0, so no cookie equals a bare address. An address that needs the
// top bits (no platform the daemon runs on gives one) keeps generation 0 and
// is then checked by address alone.
uint16_t new_generation(const OpContext *ctx) {
    if (reinterpret_cast<uintptr_t>(ctx) & ~kAddrMask) return 0;
    uint16_t g;
    do g = ++g_next_generation;
    while (g == 0);
    return g;
}

bool listed(const OpContext *ctx) {
    for (OpContext *c = op_list; c; c = c->next)
        if (c == ctx) return true;
    return false;
}

// Unlinks and frees a context whose lock the caller holds (op_lock held too).
void free_locked(OpContext *ctx) {
    unlink(ctx);
    op_ctx_unlock(ctx);
    if (ctx->handlers.destroy_priv && ctx->priv) ctx->handlers.destroy_priv(ctx->priv);
    ha_free_wiped(ctx->reply_body, ctx->reply_len);
    pthread_mutex_destroy(&ctx->ctx_lock);
    g_ctx_free(ctx);
}

// "<log directory>/" when logfiles_location names a writable directory.
void critical_file_name(OpContext *ctx, const struct timespec &wall) {
    const char *loc = conf.logfiles_location;
    const bool dir = loc[0] != '\0' && is_accessable_directory(loc) == 1;
    const unsigned long us = static_cast<unsigned long>(wall.tv_sec) * 1000000ul +
                             static_cast<unsigned long>(wall.tv_nsec / 1000);
    std::snprintf(ctx->critical_file, sizeof ctx->critical_file, "%s%scritical_err_info_%lu_%d",
                  dir ? loc : "", dir ? "/" : "", us, conf.daemon_id);
}

void copy_app_audit(OpContext *ctx, Connection *app_conn) {
    if (!app_conn || app_conn == ha_daemon_conn()) return;
    pthread_mutex_lock(&app_conn->lock);
    if (app_conn->audit_udd.length != 0) {
        ctx->audit_udd = app_conn->audit_udd;
        if (app_conn->audit_udd.clear_on_use) app_conn->audit_udd = AuditUddRecord{};
    }
    pthread_mutex_unlock(&app_conn->lock);
}

void init_node_rows(OpContext *ctx) {
    for (int n = 0; n < HA_NODES; ++n) ctx->node_status[n] = ClusterStatusEntry{-1, 0};
    pthread_mutex_lock(&clust_conf_lock);
    const uint32_t disabled = disabled_node_id_mask;
    pthread_mutex_unlock(&clust_conf_lock);
    for (int n = 0; n < HA_NODES; ++n)
        if (disabled & (1u << n))
            ctx->node_status[n] = ClusterStatusEntry{n, static_cast<int32_t>(HA_ST_SERVER_DOWN)};
    for (int k = 0; k < HA_MAX_KEYS; ++k) {
        std::memcpy(ctx->key_status[k], ctx->node_status, sizeof ctx->node_status);
        std::memcpy(ctx->cleanup_status[k], ctx->node_status, sizeof ctx->node_status);
    }
}

// The handler set and private data; false after the log lines.
bool init_handlers(OpContext *ctx) {
    const HaOpRow *row = find_ha_op_row(ctx->msg_type, ctx->opcode);
    if (!row || !row->handlers) {
        LOG_ERR_AS("init_private_data", "Invalid HA operation opcode %d", ctx->opcode);
        return false;
    }
    ctx->handlers = *row->handlers;
    ctx->timeout_s = row->timeout_s;
    if (ctx->handlers.create_priv) {
        ctx->priv = ctx->handlers.create_priv();
        if (!ctx->priv) {
            LOG_ERR_AS("init_private_data", "Failed to allocate priv data for opcode %d",
                       ctx->opcode);
            return false;
        }
    }
    return true;
}

// A new listed context holding one reference; the audit data is taken from
// `audit_from` when given.
OpContext *new_op_context(uint16_t opcode, uint8_t msg_type, Connection *audit_from) {
    struct timespec wall {};
    if (aw_clock_wall(&wall) != 0) wall = timespec{};
    auto *ctx = static_cast<OpContext *>(g_ctx_alloc(sizeof(OpContext)));
    if (!ctx) {
        LOG_ERR_AS("create_op_context", "Error in allocating wexa op context ");
        return nullptr;
    }
    copy_app_audit(ctx, audit_from);
    ctx->generation = new_generation(ctx);
    ctx->msg_type = msg_type;
    ctx->opcode = opcode;
    init_node_rows(ctx);
    if (!init_handlers(ctx)) {
        g_ctx_free(ctx);
        LOG_ERR_AS("create_op_context", "Failed to init op handlers ");
        return nullptr;
    }
    if (aw_clock_monotonic(&ctx->created) != 0 ||
        pthread_mutex_init(&ctx->ctx_lock, nullptr) != 0) {
        if (ctx->handlers.destroy_priv && ctx->priv) ctx->handlers.destroy_priv(ctx->priv);
        g_ctx_free(ctx);
        LOG_ERR_AS("create_op_context", "Failed to get time");
        return nullptr;
    }
    critical_file_name(ctx, wall);
    LOG_INF_AS("create_op_context", "Created context %p for opcode: 0x%x", static_cast<void *>(ctx),
               opcode);
    pthread_mutex_lock(&op_lock);
    link_at_head(ctx);
    op_ctx_lock(ctx);
    ctx->refcount = 1;
    op_ctx_unlock(ctx);
    pthread_mutex_unlock(&op_lock);
    return ctx;
}

bool copy_audit_locked(OpContext *ctx, AuditUddRecord *out) {
    *out = ctx->audit_udd;
    if (out->length == 0) return false;
    if (ctx->audit_udd.clear_on_use) ctx->audit_udd = AuditUddRecord{};
    return true;
}

}  // namespace

void op_ctx_lock(OpContext *ctx) {
    pthread_mutex_lock(&ctx->ctx_lock);
    t_held_ctx = ctx;
}

void op_ctx_unlock(OpContext *ctx) {
    if (t_held_ctx == ctx) t_held_ctx = nullptr;
    pthread_mutex_unlock(&ctx->ctx_lock);
}

OpContext *op_ctx_held_by_thread(void) {
    return t_held_ctx;
}

void ha_set_op_ctx_memory(void *(*alloc_zeroed)(size_t), void (*release)(void *)) {
    g_ctx_alloc = alloc_zeroed ? alloc_zeroed : calloc_one;
    g_ctx_free = release ? release : std::free;
}

OpContext *create_op_context(uint16_t opcode, uint8_t msg_type, Connection *app_conn) {
    return new_op_context(opcode, msg_type, app_conn);
}

bool is_op_ctx_valid(OpContext *ctx) {
    if (!ctx) return false;
    bool valid = false;
    pthread_mutex_lock(&op_lock);
    if (listed(ctx)) {
        op_ctx_lock(ctx);
        if (!ctx->destroy_pending) {
            ctx->refcount++;
            valid = true;
        }
        op_ctx_unlock(ctx);
    }
    pthread_mutex_unlock(&op_lock);
    LOG_DBG("HA OP Context @ %p is %s", static_cast<void *>(ctx), valid ? "VALID" : "NOT VALID");
    return valid;
}

uint64_t ha_op_cookie(const OpContext *ctx) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ctx)) |
           (static_cast<uint64_t>(ctx->generation) << kGenShift);
}

OpContext *ha_op_ctx_of_cookie(uint64_t op_ctx) {
    if (op_ctx == 0) return nullptr;
    OpContext *found = nullptr;
    bool stale = false;
    pthread_mutex_lock(&op_lock);
    for (OpContext *c = op_list; c; c = c->next) {
        if (ha_op_cookie(c) == op_ctx) {
            found = c;
            break;
        }
        // generation is written before the context is listed: read under op_lock
        if (c->generation != 0 && (op_ctx & kAddrMask) == reinterpret_cast<uintptr_t>(c))
            stale = true;
    }
    if (found) {
        op_ctx_lock(found);
        const bool going = found->destroy_pending != 0;
        if (!going) found->refcount++;
        op_ctx_unlock(found);
        if (going) found = nullptr;
    }
    pthread_mutex_unlock(&op_lock);
    if (stale)
        LOG_ERR("Answer for an ended operation (cookie 0x%llx) dropped",
                static_cast<unsigned long long>(op_ctx));
    return found;
}

void release_op_ctx(OpContext *ctx, bool destroy) {
    pthread_mutex_lock(&op_lock);
    op_ctx_lock(ctx);
    ctx->refcount--;
    if (destroy) ctx->destroy_pending = 1;
    if (ctx->refcount <= 0 && ctx->destroy_pending)
        free_locked(ctx);
    else
        op_ctx_unlock(ctx);
    pthread_mutex_unlock(&op_lock);
}

void destroy_op_context(OpContext *ctx, bool force) {
    op_ctx_lock(ctx);
    if (force || ctx->refcount <= 0) {
        free_locked(ctx);
        return;
    }
    LOG_DBG("op_ctx: %p for opcode: %u in use.", static_cast<void *>(ctx), ctx->opcode);
    ctx->destroy_pending = 1;
    op_ctx_unlock(ctx);
}

void cleanup_ha_op(uint64_t op_ctx) {
    if (OpContext *ctx = ha_op_ctx_of_cookie(op_ctx)) release_op_ctx(ctx, true);
}

void cleanup_ha_ctx(OpContext *ctx) {
    // Marked, and freed with the last reference: the time-out scan or the
    // server-lost walk may be running one of its handlers right now.
    if (is_op_ctx_valid(ctx)) release_op_ctx(ctx, true);
}

bool ha_give_up_unanswered(uint64_t op_ctx) {
    OpContext *ctx = ha_op_ctx_of_cookie(op_ctx);
    if (!ctx) return false;
    // `finished` stops every later answer: a step, time-out or server loss
    // running now on another thread finds it set.
    op_ctx_lock(ctx);
    const bool unanswered = !ctx->finished;
    ctx->finished = 1;
    op_ctx_unlock(ctx);
    release_op_ctx(ctx, true);
    return unanswered;
}

void cleanup_ha_ops_list(void) {
    pthread_mutex_lock(&op_lock);
    while (op_list) destroy_op_context(op_list, true);
    pthread_mutex_unlock(&op_lock);
}

size_t ha_live_op_count(void) {
    size_t n = 0;
    pthread_mutex_lock(&op_lock);
    for (OpContext *c = op_list; c; c = c->next) ++n;
    pthread_mutex_unlock(&op_lock);
    return n;
}

int create_op_context_for_retry_cmd(DaemonMsgHeader *hdr, ServerPendingReq *retry) {
    OpContext *old = ha_op_ctx_of_cookie(hdr->op_ctx);
    if (!old) {
        LOG_ERR("Failed to create context for HA operation %d ", hdr->opcode);
        return -1;
    }
    op_ctx_lock(old);
    const uint16_t opcode = old->opcode;
    const uint8_t msg_type = old->msg_type;
    // The requester comes from the old context, never from the server's echo.
    Connection *app_conn = old->app_conn;
    const uint32_t app_sess = old->app_sess_handle;
    const uint32_t req_id = old->app_req_id;
    const AuditUddRecord audit = old->audit_udd;
    const struct timespec created = old->created;
    op_ctx_unlock(old);
    // The old context already took the application's audit data; the
    // connection's current record belongs to a later request.
    OpContext *ctx = new_op_context(opcode, msg_type, nullptr);
    if (!ctx) {
        release_op_ctx(old, false);
        LOG_ERR("Failed to create context for HA operation %d ", hdr->opcode);
        return -1;
    }
    op_ctx_lock(ctx);
    ctx->app_conn = app_conn;
    ctx->app_sess_handle = app_sess;
    ctx->app_req_id = req_id;
    hdr->op_ctx = ha_op_cookie(ctx);
    ctx->reply_hdr = *hdr;
    ctx->audit_udd = audit;
    ctx->created = created;  // the retried operation keeps its age
    op_ctx_unlock(ctx);
    if (retry) retry->header.op_ctx = ha_op_cookie(ctx);
    release_op_ctx(old, true);
    release_op_ctx(ctx, false);
    return 0;
}

int ha_op_audit_lookup(uint64_t op_ctx, AuditUddRecord *out) {
    *out = AuditUddRecord{};
    if (OpContext *held = op_ctx_held_by_thread()) {
        // A handler sending for its own operation already holds the lock and
        // a reference; another context's lock would break the lock order.
        if (ha_op_cookie(held) != op_ctx) {
            LOG_DBG("op_ctx 0x%llx is not the context this thread runs",
                    static_cast<unsigned long long>(op_ctx));
            return 0;
        }
        return copy_audit_locked(held, out) ? 1 : 0;
    }
    OpContext *ctx = ha_op_ctx_of_cookie(op_ctx);
    if (!ctx) return 0;
    op_ctx_lock(ctx);
    const bool any = copy_audit_locked(ctx, out);
    op_ctx_unlock(ctx);
    release_op_ctx(ctx, false);
    return any ? 1 : 0;
}

void ha_free_wiped(void *p, size_t len) {
    if (!p) return;
    OPENSSL_cleanse(p, len);
    std::free(p);
}

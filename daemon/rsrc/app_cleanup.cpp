// Clean-up of sessions and applications (see app_rsrc.h). Trees to hand to
// the delete lists are detached under the slot mutexes and queued after
// they are released: queuing may wait for a delete list held by a round
// that waits for a server whose answer path waits for this slot.
#include <cstdlib>

#include "app_rsrc.h"
#include "connection.h"
#include "crypto_ctx.h"
#include "daemon_globals.h"
#include "des3_mitigation.h"
#include "ha_hooks.h"
#include "log.h"
#include "login_info.h"
#include "mxn_tokens.h"
#include "rsrc_tables.h"
#include "rsrc_upcalls.h"
#include "sess_keys.h"

namespace {

struct FreedSessions {
    uint32_t n;
};

void free_session(AvlNode *n, void *) {
    auto *sess = reinterpret_cast<SessionEntry *>(n);
    RsrcSlot &slot = session_list[n->key];
    pthread_mutex_lock(&slot.mutex);
    if (slot.rec == sess) slot.rec = nullptr;
    pthread_mutex_unlock(&slot.mutex);
    free_tree(sess->ctx_tree);  // normally gone already, with the application's resources
    sess->ctx_tree = nullptr;
    release_session_id(static_cast<uint32_t>(n->key));
}

/* Session trees are freed children first; free_session released each id. */
void free_session_tree(AvlNode *root) {
    traverse_tree(root, free_session, nullptr);
    free_tree(root);
}

void queue_or_free_contexts(AvlNode *tree, int send) {
    if (!tree) return;
    if (send && add_tree_to_ctx_delete_list(tree, -1) == 0) return;
    if (send) LOG_ERR("Failed to add contexts to delete list");
    free_tree(tree);
}

}  // namespace

int clear_app_rsrcs(uint32_t app_id, int send) {
    const char *fn = "del_app_session_keys";
    cleanup_app_always_auth_data(app_id);
    if (app_id >= RSRC_SLOTS) {
        LOG_ERR_AS(fn, "Invalid app id");
        LOG_ERR("Failed to delete session keys");
        return -1;
    }
    RsrcSlot &slot = app_list[app_id];
    pthread_mutex_lock(&slot.mutex);
    auto *app = static_cast<AppEntry *>(slot.rec);
    AvlNode *keys = app ? app->key_tree : nullptr;
    bool sm = app && app->sm_capable == 1;
    if (app) app->key_tree = nullptr;
    pthread_mutex_unlock(&slot.mutex);
    if (!app) {
        LOG_ERR_AS(fn, "Valid app ID %d not found", static_cast<int>(app_id));
        LOG_ERR("Failed to delete session keys");
        return -1;
    }
    if (!send) {
        free_tree(keys);
        clear_sess_key_tree_del(-1);
        clear_global_sess_key_tree(-1);
        del_app_session_contexts(app_id, 0);
        return 0;
    }
    if (add_sess_key_tree_to_delete(keys, -1) != 0) {
        LOG_ERR("Failed to add app(ID:%x) tree to delete list", app_id);
        free_tree(keys);
    }
    del_app_session_contexts(app_id, 1);
    if (sm) {
        pthread_mutex_lock(&g_sm_info.lock);
        g_sm_info.sm_cleanup_pending = 1;
        pthread_mutex_unlock(&g_sm_info.lock);
    }
    return 0;
}

int close_all_sessions(uint32_t app_id) {
    RsrcSlot *slot = get_app_list_entry(app_id);
    if (!slot) return -1;
    pthread_mutex_lock(&slot->mutex);
    auto *app = static_cast<AppEntry *>(slot->rec);
    if (app) {
        free_session_tree(app->sess_tree);
        app->sess_tree = nullptr;
    }
    pthread_mutex_unlock(&slot->mutex);
    if (!app) {
        LOG_ERR("Valid app ID %d not found", static_cast<int>(app_id));
        return -1;
    }
    return 0;
}

int close_app_complete(uint32_t app_id, int send) {
    if (app_id >= RSRC_SLOTS) {
        LOG_ERR("Invalid app id");
        return -1;
    }
    if (!is_app_id_active(app_id)) return -1;
    LOG_INF("App shutdown - [0x%x] - deleting sessions & sess keys ", app_id);
    clear_app_rsrcs(app_id, send);
    close_all_sessions(app_id);
    RsrcSlot &slot = app_list[app_id];
    pthread_mutex_lock(&slot.mutex);
    auto *app = static_cast<AppEntry *>(slot.rec);
    slot.rec = nullptr;
    if (app) {
        free_session_tree(app->sess_tree);
        free_tree(app->key_tree);
        free_tree(app->conn_tree);
        free(app);
    }
    pthread_mutex_unlock(&slot.mutex);
    if (app) release_app_id(app_id);
    return 0;
}

int close_and_free_session(uint32_t sess_handle, int send) {
    uint32_t app_id = 0;
    RsrcSlot *aslot = get_app_entry(sess_handle, &app_id);
    if (!aslot) {
        LOG_ERR("Valid app not entry found");
        return -1;
    }
    const uint32_t idx = sess_index_of(sess_handle);
    AvlNode *contexts = nullptr;
    pthread_mutex_lock(&aslot->mutex);
    auto *app = static_cast<AppEntry *>(aslot->rec);
    auto *sess = app ? reinterpret_cast<SessionEntry *>(search_tree(app->sess_tree, idx)) : nullptr;
    if (sess) {
        RsrcSlot &sslot = session_list[idx];
        pthread_mutex_lock(&sslot.mutex);
        contexts = sess->ctx_tree;
        sess->ctx_tree = nullptr;
        if (sslot.rec == sess) sslot.rec = nullptr;
        pthread_mutex_unlock(&sslot.mutex);
        app->sess_tree = delete_node(app->sess_tree, idx, nullptr);
    }
    pthread_mutex_unlock(&aslot->mutex);
    if (!app) {
        LOG_ERR("Valid app ID %d not found", static_cast<int>(app_id));
        return -1;
    }
    if (!sess) {
        LOG_ERR("Session not found");
        return -1;
    }
    release_session_id(idx);
    queue_or_free_contexts(contexts, send);
    return 0;
}

void rsrcs_flush(void) {
    del_all_tokens();
    for (uint32_t i = 0; i < RSRC_SLOTS; ++i) close_app_complete(i, 0);
    // What no application holds any more is freed too: nothing is sent at exit.
    clear_sess_key_tree_del(-1);
    clear_global_sess_key_tree(-1);
    delete_list_purge(&ctx_id_trees_to_del, -1);
    for (uint32_t n = 0; n < RSRC_MAX_NODES; ++n) del_server_3des_key_usage_mitigation_list(n);
}

void last_logged_in_app_leaves_nolock(void) {
    if (glgn_info.progress == LGN_IDLE) {
        glgn_info.progress = LGN_LOGOUT_PENDING;
        glgn_info.logout_requested = 1;
    } else if (glgn_info.progress == LGN_LOGIN_RUNNING) {
        glgn_info.logout_requested = 1;
    }
}

namespace {

/* The registering connection `ctx` of application `id` closed (`left`
 * application connections remain). The application is finalised once:
 * here only while the table still names this connection (a de-registration
 * from another connection, or a new application on the id, has not taken
 * it), and taken in the same step. */
void finalize_on_registering_close(uint32_t id, AppConnCtx *ctx, unsigned long left) {
    const char *fn = "kxm_amberward_daemon_closeconn";
    pthread_mutex_lock(&global_app_lock);
    const bool mine = global_app[id].conn_ctx == ctx;
    const int32_t slot_state = global_app[id].state;
    if (mine) global_app[id] = AppSlot{0, nullptr};
    pthread_mutex_unlock(&global_app_lock);
    if (!mine) return;
    finalize_app_connids(id);
    int send = 1;
    // The slot says whether the application is counted in, whichever of its
    // connections logged it in: this connection's own state would leave a
    // login made on another connection counted for an application gone.
    if (slot_state == 2) {
        pthread_mutex_lock(&lgn_lock);
        // The last logged-in application, or the last application
        // connection: nobody is left to log the cluster out.
        if (glgn_info.app_count <= 1 || left == 0) {
            LOG_INF_AS(fn, "APP closed with out logout");
            glgn_info.app_count = 0;
            last_logged_in_app_leaves_nolock();
            send = 0;
        } else {
            glgn_info.app_count--;
        }
        pthread_mutex_unlock(&lgn_lock);
    }
    close_app_complete(id, send);
    if (!send) del_all_tokens();
}

}  // namespace

void app_conn_closed(Connection *conn, AppConnCtx *ctx, int reason) {
    const char *fn = "kxm_amberward_daemon_closeconn";
    // Nothing queued for this connection may be answered on it later.
    rsrc_upcalls.forget_app_connection(conn);
    pthread_rwlock_rdlock(&ctx->lock);
    int32_t app_id = ctx->app_id;
    bool registering = ctx->registering != 0;
    pthread_rwlock_unlock(&ctx->lock);
    if (app_id >= 0) remove_connid_from_app_conn_tree(static_cast<uint32_t>(app_id), conn);
    if (reason != 0) {
        unsigned long left = --app_count;
        LOG_INF_AS(fn, "Application closed connection conn: %p", static_cast<void *>(conn));
        if (app_id >= 0 && app_id < RSRC_SLOTS && registering)
            finalize_on_registering_close(static_cast<uint32_t>(app_id), ctx, left);
    }
    app_conn_ctx_drop(ctx);
}

AppConnCtx *app_conn_ctx_hold(Connection *conn) {
    if (!conn) return nullptr;
    pthread_mutex_lock(&conn->lock);
    auto *ctx = static_cast<AppConnCtx *>(conn->owner);
    if (ctx) ctx->extra_holds.fetch_add(1);
    pthread_mutex_unlock(&conn->lock);
    return ctx;
}

void app_conn_ctx_drop(AppConnCtx *ctx) {
    if (!ctx || ctx->extra_holds.fetch_sub(1) != 0) return;
    pthread_rwlock_destroy(&ctx->lock);
    free(ctx->err_ring);
    free(ctx);
}

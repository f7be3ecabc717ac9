// The record of an application connection (see app_conn.h).
#include "app_conn.h"

#include <cstdlib>

#include "clock.h"
#include "daemon_globals.h"
#include "log.h"

// Builds the record kept for a newly accepted application connection. Memory, lock and connect
// time are obtained in that order, each failure releasing what came before and returning NULL; the
// application count rises only once nothing more can fail.
std::atomic<unsigned long> app_count{0};

AppConnCtx *create_app_data(Connection *conn) {
    const char *fn = "create_app_data";
    auto *ctx = static_cast<AppConnCtx *>(calloc(1, sizeof(AppConnCtx)));
    uint8_t *ring = ctx ? static_cast<uint8_t *>(calloc(1, APP_ERR_RING_SIZE)) : nullptr;
    if (!ctx || !ring) {
        // The size tells which allocation failed: the ring's if the record was obtained, the
        // record's otherwise.
        LOG_ERR_AS(
            fn, "malloc failed for size: %lu",
            static_cast<unsigned long>(ctx ? size_t{APP_ERR_RING_SIZE} : sizeof(AppConnCtx)));
        free(ctx);
        LOG_ERR("Couldn't create app_conn data");
        return nullptr;
    }
    if (pthread_rwlock_init(&ctx->lock, &write_prefer_attr) != 0) {
        LOG_ERR_AS(fn, "Failed to initialize app data lock");
        free(ring);
        free(ctx);
        LOG_ERR("Couldn't create app_conn data");
        return nullptr;
    }
    if (aw_clock_monotonic(&ctx->connect_time) != 0) {
        LOG_ERR_AS(fn, "Failed to get time");
        pthread_rwlock_destroy(&ctx->lock);
        free(ring);
        free(ctx);
        LOG_ERR("Couldn't create app_conn data");
        return nullptr;
    }
    // calloc left 0 here, which would not read as unbound, so the value must be set explicitly.
    ctx->app_id = -1;
    ctx->err_ring = ring;
    unsigned long total = ++app_count;
    LOG_INF_AS("kxm_amberward_daemon_newconn", "New App Connection: ID : %lu, total apps: %lu",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(conn)), total);
    LOG_DBG_AS("kxm_amberward_daemon_newconn",
               "SUCCESS: application to kst_client_daemon connection");
    return ctx;
}

/* The one interface by which the SDK's three builds differ. Each build
 * (client, daemon, direct) defines `sdk_backend` in its own object library;
 * a program links exactly one of them, and linking two fails at link time
 * with a duplicate definition. The core calls only through this table. */
#ifndef ZYM2_BACKEND_H
#define ZYM2_BACKEND_H

#include "zym2_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How start-up, registration (146) and finalisation (147) run in a build.
 * The algorithm is shared (app_registration.cpp); these rows are where the
 * builds differ. */
typedef struct SdkStartOps {
    /* Zym2SDKInit for a checked device */
    StatusCode (*sdk_init)(uint32_t dev, int32_t dev_state);
    /* close every daemon connection of the process */
    void (*drop_connections)(void);
    /* 1 while a thread table exists */
    int (*sdk_started)(void);
    /* registration claim: 0, 184 in progress, 0x4000021a registered */
    StatusCode (*claim_registration)(void);
    /* gives back a claim that no registration answer replaced */
    void (*release_claim)(void);
    /* delivers the built 146 request; `result` is the caller's record */
    StatusCode (*send_app_init)(ApiRequest *req, AppInitResult *result);
    /* delivers the built 147 request */
    StatusCode (*send_app_finalize)(ApiRequest *req, uint32_t nonblocking, void *target);
    /* after a successful finalisation with tear-down */
    void (*finalize_teardown)(uint32_t dev);
    uint8_t build_only;           /* no start-up, claim, checks or reply */
    uint8_t teardown_on_failure;  /* a failed registration honours its flag */
    uint8_t handle_out_is_target; /* wrappers pass the handle-out as SendTarget */
} SdkStartOps;

/* How the request builders differ in a build. */
typedef struct SdkBuilderRows {
    /* the output argument of a builder the daemon calls (open session's
     * session out, the information records) is the caller's SendTarget */
    uint8_t output_is_target;
    /* a partition-session close tears the SDK's daemon connections down */
    uint8_t cleanup_after_partition_close;
    /* an authorize-user request must carry a login nonce of 4 to 128 bytes */
    uint8_t authorize_user_needs_nonce;
    /* key-creating requests record the thread's token flags for serveridx */
    uint8_t records_token_flags;
    /* default_attributes narrows the usage of X25519, X448 and Ed25519 keys */
    uint8_t ec_curve_usage_masks;
    /* a zeroisation or an initialisation end with its clean-up flag tears
     * the SDK's daemon connections down */
    uint8_t cleanup_after_zeroise;
    /* a split may name the target handles of the new keys (the daemon's
     * replicated split makes the same handles on every server) */
    uint8_t split_targets;
    /* Secure Machine conversations go through the daemon, which puts an
     * SmReplyBlock in front of the answer */
    uint8_t sm_reply_block;
} SdkBuilderRows;

typedef struct SdkBackend {
    const char *name;
    /* kxm_amberward_cli_send_daemon */
    StatusCode (*send)(void *block, uint32_t call_type, uint32_t nonblocking,
                       PendingCallback callback, void *aux);
    /* key-handle request; `target` is the builder's optional target */
    StatusCode (*send_key_handle)(ApiRequest *req, uint8_t node, void *target);
    StatusCode (*get_audit_udd)(AuditUddRecord *rec);
    StatusCode (*set_audit_udd)(const AuditUddRecord *rec);
    StatusCode (*get_pek)(uint8_t *pek);
    StatusCode (*get_cluster_info)(ClusterServerList *list);
    /* get_peer_version_new_dev and the earlier get_peer_version */
    StatusCode (*peer_version)(uint8_t *block, uint32_t dev);
    StatusCode (*peer_version_old)(uint8_t *buf);
    const SdkStartOps *start;
    const SdkBuilderRows *builders;
} SdkBackend;

extern const SdkBackend sdk_backend;

/* Pieces the daemon and direct builds share. */
StatusCode local_get_audit_udd(AuditUddRecord *rec);
StatusCode local_set_audit_udd(const AuditUddRecord *rec);
StatusCode local_peer_version(uint8_t *block, uint32_t dev);
StatusCode local_peer_version_old(uint8_t *buf);
StatusCode unsupported_get_pek(uint8_t *pek);
StatusCode unsupported_get_cluster_info(ClusterServerList *list);

/* Start-up rows the client and direct builds share. */
void full_finalize_teardown(uint32_t dev);
void process_finalize_teardown(uint32_t dev);

/* Thread-local audit data of the daemon and direct builds. */
#ifdef __cplusplus
extern __thread AuditUddRecord g_audit_udd;
#endif

#ifdef __cplusplus
}

#include <pthread.h>

#include <atomic>
#include <mutex>

/* A lock the holding thread may take again. Unlike std::recursive_mutex it
 * can be released in a forked child by the thread that took it before the
 * fork (the child's thread has another kernel id but the same pthread_t). */
class ReentrantLock {
  public:
    void lock();
    void unlock();
    std::mutex &inner() { return mutex_; }

  private:
    std::mutex mutex_;
    std::atomic<pthread_t> owner_{};
    std::atomic<bool> owned_{false};
    unsigned depth_ = 0;  // written by the owner only
};

/* Start-up, the registration claim and the tear-down after finalisation run
 * one at a time under this lock, the SDK's outermost (before the thread
 * table's locks); registration starts the SDK while holding it. It also
 * guards process_id and ZYM1_driver_handle. */
extern ReentrantLock sdk_start_lock;
/* Counts registration claims (guarded by sdk_start_lock): a finalisation
 * tears the process state down only if no registration started meanwhile. */
extern uint64_t registration_epoch;
/* Zym2SDKInit with the device's own state, read under the lock. */
StatusCode sdk_start_device(uint32_t dev);
/* ZYM1_driver_handle is written under sdk_start_lock, but the driver-state
 * query reads it without waiting for a start-up: every write and that read
 * are atomic. */
inline void set_driver_state(uint32_t dev, int32_t state) {
    __atomic_store_n(&ZYM1_driver_handle[dev], state, __ATOMIC_RELAXED);
}
inline int32_t driver_state(uint32_t dev) {
    return __atomic_load_n(&ZYM1_driver_handle[dev], __ATOMIC_RELAXED);
}
#endif

#endif

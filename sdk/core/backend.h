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
} SdkBackend;

extern const SdkBackend sdk_backend;

/* Pieces the daemon and direct builds share. */
StatusCode local_get_audit_udd(AuditUddRecord *rec);
StatusCode local_set_audit_udd(const AuditUddRecord *rec);
StatusCode local_peer_version(uint8_t *block, uint32_t dev);
StatusCode local_peer_version_old(uint8_t *buf);
StatusCode unsupported_get_pek(uint8_t *pek);
StatusCode unsupported_get_cluster_info(ClusterServerList *list);

/* Thread-local audit data of the daemon and direct builds. */
#ifdef __cplusplus
extern thread_local AuditUddRecord g_audit_udd;
#endif

#ifdef __cplusplus
}
#endif

#endif

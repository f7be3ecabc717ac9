// Service forms shared by the daemon and direct builds, which have no daemon
// connection: audit data kept per thread, versions answered locally, PEK and
// server list unsupported.
#include <cstring>

#include "backend.h"

__thread AuditUddRecord g_audit_udd = {};

extern "C" StatusCode local_get_audit_udd(AuditUddRecord *rec) {
    if (g_audit_udd.length == 0) return ZYM2_ERR_EMPTY_UDD;
    *rec = g_audit_udd;
    return ZYM2_SUCCESS;
}

extern "C" StatusCode local_set_audit_udd(const AuditUddRecord *rec) {
    if (rec->length == 0) g_audit_udd = AuditUddRecord{};
    else g_audit_udd = *rec;
    return ZYM2_SUCCESS;
}

// The own version is already in bytes 8-12; there is no peer to ask.
extern "C" StatusCode local_peer_version(uint8_t *, uint32_t) { return ZYM2_SUCCESS; }
extern "C" StatusCode local_peer_version_old(uint8_t *) { return ZYM2_SUCCESS; }

extern "C" StatusCode unsupported_get_pek(uint8_t *) { return ZYM2_ERR_NOT_SUPPORTED; }
extern "C" StatusCode unsupported_get_cluster_info(ClusterServerList *) {
    return ZYM2_ERR_NOT_SUPPORTED;
}

// The client build of the SDK: requests travel over the calling thread's
// connection to kst_client_daemon and the caller waits for the answer. The
// daemon services are call type 11 (sub-operation in aux) and 16.
#include "backend.h"
#include "client_transport.h"

namespace {

StatusCode a2d_service(void *block, uint32_t sub_operation) {
    return kxm_amberward_cli_send_daemon(block, CALL_A2D_SERVICE, 0, nullptr, &sub_operation);
}

StatusCode client_get_audit_udd(AuditUddRecord *rec) { return a2d_service(rec, 0); }
StatusCode client_set_audit_udd(const AuditUddRecord *rec) {
    return a2d_service(const_cast<AuditUddRecord *>(rec), 1);
}
StatusCode client_get_pek(uint8_t *pek) { return a2d_service(pek, 2); }
StatusCode client_get_cluster_info(ClusterServerList *list) { return a2d_service(list, 3); }

StatusCode client_peer_version(uint8_t *block, uint32_t dev) {
    return client_version_exchange(block, dev);
}

StatusCode client_peer_version_old(uint8_t *buf) {
    // The earlier exchange (call type 8) is refused by the transport.
    return kxm_amberward_cli_send_daemon(buf, 8, 0, nullptr, nullptr);
}

}  // namespace

extern "C" const SdkBackend sdk_backend = {
    .name = "client",
    .send = client_send,
    .send_key_handle = client_send_key_handle,
    .get_audit_udd = client_get_audit_udd,
    .set_audit_udd = client_set_audit_udd,
    .get_pek = client_get_pek,
    .get_cluster_info = client_get_cluster_info,
    .peer_version = client_peer_version,
    .peer_version_old = client_peer_version_old,
};

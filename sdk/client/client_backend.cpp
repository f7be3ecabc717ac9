// The client build of the SDK: requests travel over the calling thread's
// connection to kst_client_daemon and the caller waits for the answer. The
// daemon services are call type 11 (sub-operation in aux) and 16.
#include "backend.h"
#include "client_transport.h"

namespace {

StatusCode a2d_service(void *block, uint32_t sub_operation) {
    return kxm_amberward_cli_send_daemon(block, CALL_A2D_SERVICE, 0, nullptr, &sub_operation);
}

StatusCode client_get_audit_udd(AuditUddRecord *rec) {
    return a2d_service(rec, 0);
}
StatusCode client_set_audit_udd(const AuditUddRecord *rec) {
    return a2d_service(const_cast<AuditUddRecord *>(rec), 1);
}
StatusCode client_get_pek(uint8_t *pek) {
    return a2d_service(pek, 2);
}
StatusCode client_get_cluster_info(ClusterServerList *list) {
    return a2d_service(list, 3);
}

StatusCode client_send_app_init(ApiRequest *req, AppInitResult *) {
    return client_send(req, CALL_REQUEST, 0, nullptr, nullptr);
}

StatusCode client_send_app_finalize(ApiRequest *req, uint32_t nonblocking, void *target) {
    return client_send(req, CALL_REQUEST, nonblocking, nullptr, target);
}

const SdkStartOps client_start = {
    .sdk_init = transport_sdk_init,
    .drop_connections = transport_drop_connections,
    .sdk_started = transport_sdk_started,
    .claim_registration = transport_claim_registration,
    .release_claim = transport_release_claim,
    .send_app_init = client_send_app_init,
    .send_app_finalize = client_send_app_finalize,
    .finalize_teardown = full_finalize_teardown,
    .build_only = 0,
    .teardown_on_failure = 1,
    .handle_out_is_target = 0,
};

const SdkBuilderRows client_builders = {
    .output_is_target = 0,
    .cleanup_after_partition_close = 1,
    .authorize_user_needs_nonce = 0,
    .records_token_flags = 1,
    .ec_curve_usage_masks = 1,
    .cleanup_after_zeroise = 1,
    .split_targets = 0,
    .sm_reply_block = 1,
};

}  // namespace

extern "C" const SdkBackend sdk_backend = {
    .name = "client",
    .send = client_send,
    .send_key_handle = client_send_key_handle,
    .get_audit_udd = client_get_audit_udd,
    .set_audit_udd = client_set_audit_udd,
    .get_pek = client_get_pek,
    .get_cluster_info = client_get_cluster_info,
    .peer_version = client_version_exchange,
    .peer_version_old = client_version_exchange_old,
    .start = &client_start,
    .builders = &client_builders,
};

// Names the build in the symbol table: the pkg-config flags ask for it, so a
// program linked against two builds' static libraries pulls both and fails on
// their duplicate definitions, and the shared libraries' load check looks for it.
extern "C" __attribute__((visibility("default"))) void zym2_sdk_build_client(void) {}

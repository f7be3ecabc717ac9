// The direct build of the SDK (management utility): every request goes to
// the hook the program installs, which runs it on one HSM over its own
// connection and returns only when the answer is in. Called on the thread
// that runs the command.
#include "backend.h"

extern "C" {
MgmtRequestHandler kst_mgmt_request_handler_func_pointer = nullptr;
}

namespace {

StatusCode direct_send(void *block, uint32_t call_type, uint32_t, PendingCallback, void *) {
    if (!kst_mgmt_request_handler_func_pointer) return 0x40000100;  // "Driver is not yet ready"
    return kst_mgmt_request_handler_func_pointer(0, call_type, block);
}

StatusCode direct_send_key_handle(ApiRequest *req, uint8_t, void *) {
    return direct_send(req, CALL_REQUEST, 0, nullptr, nullptr);
}

}  // namespace

extern "C" const SdkBackend sdk_backend = {
    .name = "direct",
    .send = direct_send,
    .send_key_handle = direct_send_key_handle,
    .get_audit_udd = local_get_audit_udd,
    .set_audit_udd = local_set_audit_udd,
    .get_pek = unsupported_get_pek,
    .get_cluster_info = unsupported_get_cluster_info,
    .peer_version = local_peer_version,
    .peer_version_old = local_peer_version_old,
};

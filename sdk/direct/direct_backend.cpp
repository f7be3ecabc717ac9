// The direct build of the SDK (management utility): every request goes to
// the hook the program installs, which runs it on one HSM over its own
// connection and returns only when the answer is in. Called on the thread
// that runs the command. Start-up keeps the client build's thread table.
#include "backend.h"
#include "client_transport.h"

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

StatusCode direct_send_app_init(ApiRequest *req, AppInitResult *) {
    return direct_send(req, CALL_REQUEST, 0, nullptr, nullptr);
}

StatusCode direct_send_app_finalize(ApiRequest *req, uint32_t, void *) {
    return direct_send(req, CALL_REQUEST, 0, nullptr, nullptr);
}

const SdkStartOps direct_start = {
    .sdk_init = transport_sdk_init,
    .drop_connections = transport_drop_connections,
    .sdk_started = transport_sdk_started,
    .claim_registration = transport_claim_registration,
    .release_claim = transport_release_claim,
    .send_app_init = direct_send_app_init,
    .send_app_finalize = direct_send_app_finalize,
    .finalize_teardown = process_finalize_teardown,
    .build_only = 0,
    .teardown_on_failure = 0,
    .handle_out_is_target = 0,
};

const SdkBuilderRows direct_builders = {
    .output_is_target = 0,
    .cleanup_after_partition_close = 0,
    .authorize_user_needs_nonce = 0,
    .records_token_flags = 1,
    .ec_curve_usage_masks = 1,
    .cleanup_after_zeroise = 0,
    .split_targets = 0,
    .sm_reply_block = 0,
};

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
    .start = &direct_start,
    .builders = &direct_builders,
};

// Names the build in the symbol table: the pkg-config flags ask for it, so a
// program linked against two builds' static libraries pulls both and fails on
// their duplicate definitions, and the shared libraries' load check looks for it.
extern "C" __attribute__((visibility("default"))) void zym2_sdk_build_direct(void) {}

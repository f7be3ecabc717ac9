// The daemon build of the SDK: request builders only serialise. A built
// message goes to a server connection's bufferevent (mode 1) or back to the
// caller (mode 2); nothing waits for an answer. Any event thread may call it.
#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend.h"
#include "msg_codec.h"

namespace {

StatusCode deliver(uint8_t *msg, size_t len, SendTarget *target) {
    if (target->mode == SEND_TARGET_RETURN) {
        target->ptr = msg;
        return ZYM2_SUCCESS;
    }
    StatusCode rc;
    if (target->mode == SEND_TARGET_WRITE && target->ptr) {
        auto *bev = static_cast<struct bufferevent *>(target->ptr);
        rc = ZYM2_SUCCESS;
        if (bufferevent_write(bev, msg, len) != 0) {
            std::printf("bufferevent to server failed");
            rc = ZYM2_ERR_SEND_FAILED;  // the caller answers or retries
        }
    } else {
        std::printf("Connection already closed");
        rc = target->mode == SEND_TARGET_WRITE ? ZYM2_ERR_SEND_FAILED : ZYM2_ERR_INVALID_INPUT;
    }
    std::free(msg);
    return rc;
}

StatusCode daemon_send(void *block, uint32_t call_type, uint32_t nonblocking, PendingCallback,
                       void *aux) {
    // Builders pass no callback here; the server index of the full form is 0.
    return zym2_daemon_send(static_cast<ApiRequest *>(block), call_type, nonblocking, 0,
                            static_cast<SendTarget *>(aux));
}

StatusCode daemon_send_key_handle(ApiRequest *req, uint8_t node, void *target) {
    return zym2_daemon_send(req, CALL_REQUEST, 1, node, static_cast<SendTarget *>(target));
}

// No per-process start-up, claim or reply in this build: registration and
// finalisation only build their message for the caller's target.
StatusCode daemon_sdk_init(uint32_t, int32_t) {
    return ZYM2_SUCCESS;
}
void daemon_drop_connections() {}
int daemon_sdk_started() {
    return 1;
}
StatusCode daemon_claim_registration() {
    return ZYM2_SUCCESS;
}
void daemon_release_claim() {}
void daemon_finalize_teardown(uint32_t) {}

StatusCode daemon_send_app_init(ApiRequest *req, AppInitResult *result) {
    AppInitTargetRecord rec;
    std::memcpy(&rec, result, sizeof rec);
    return zym2_daemon_send(req, CALL_REQUEST, 0, 0, rec.target);
}

StatusCode daemon_send_app_finalize(ApiRequest *req, uint32_t nonblocking, void *target) {
    return zym2_daemon_send(req, CALL_REQUEST, nonblocking, 0, static_cast<SendTarget *>(target));
}

const SdkStartOps daemon_start = {
    .sdk_init = daemon_sdk_init,
    .drop_connections = daemon_drop_connections,
    .sdk_started = daemon_sdk_started,
    .claim_registration = daemon_claim_registration,
    .release_claim = daemon_release_claim,
    .send_app_init = daemon_send_app_init,
    .send_app_finalize = daemon_send_app_finalize,
    .finalize_teardown = daemon_finalize_teardown,
    .build_only = 1,
    .teardown_on_failure = 0,
    .handle_out_is_target = 1,
};

const SdkBuilderRows daemon_builders = {
    .output_is_target = 1,
    .cleanup_after_partition_close = 0,
    .authorize_user_needs_nonce = 1,
    .records_token_flags = 0,
    .ec_curve_usage_masks = 0,
    .cleanup_after_zeroise = 0,
    .split_targets = 1,
    .sm_reply_block = 0,
};

}  // namespace

extern "C" StatusCode zym2_daemon_send(ApiRequest *req, uint32_t call_type, uint32_t nonblocking,
                                       uint8_t serveridx, SendTarget *target) {
    if (call_type > CALL_REQUEST_1) return ZYM2_ERR_INVALID_OPERATION;
    if (!target) {
        std::printf("Error: Passed in a NULL buffer_ev");
        return ZYM2_ERR_INVALID_MSG;
    }
    if (!req) return ZYM2_ERR_INVALID_INPUT;
    SerializeSpec spec = zym2_spec_daemon(static_cast<uint8_t>(nonblocking), serveridx, req);
    spec.call_type = static_cast<uint8_t>(call_type);
    uint8_t *msg = nullptr;
    size_t len = 0;
    StatusCode rc = zym2_serialize_request(req, &spec, &msg, &len);
    if (rc != ZYM2_SUCCESS) return rc;
    return deliver(msg, len, target);
}

extern "C" const SdkBackend sdk_backend = {
    .name = "daemon",
    .send = daemon_send,
    .send_key_handle = daemon_send_key_handle,
    .get_audit_udd = local_get_audit_udd,
    .set_audit_udd = local_set_audit_udd,
    .get_pek = unsupported_get_pek,
    .get_cluster_info = unsupported_get_cluster_info,
    .peer_version = local_peer_version,
    .peer_version_old = local_peer_version_old,
    .start = &daemon_start,
    .builders = &daemon_builders,
};

// Names the build in the symbol table: the pkg-config flags ask for it, so a
// program linked against two builds' static libraries pulls both and fails on
// their duplicate definitions, and the shared libraries' load check looks for it.
extern "C" __attribute__((visibility("default"))) void zym2_sdk_build_daemon(void) {}

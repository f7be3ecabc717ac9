// The tracker's own requests, built by the SDK's daemon build (SendTarget
// mode 2: the message comes back to the caller, nothing is sent), and the
// table that lets tests replace builders and senders (see daemon_requests.h).
#include "daemon_requests.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "connection.h"
#include "e2e_handle.h"
#include "zym2_keys.h"
#include "zym2_sessions.h"

namespace {

/* The message a builder handed back in its target, or nothing when it
 * refused the request. */
uint32_t returned_message(uint32_t rc, SendTarget &target, uint8_t **msg) {
    *msg = rc == 0 ? static_cast<uint8_t *>(target.ptr) : nullptr;
    if (rc != 0) free(target.ptr);
    return rc;
}

const DaemonRequestOps kDaemonOwn = {
    .delete_key = build_delete_key_request,
    .free_context = build_free_context_request,
    .extract_masked_object = build_extract_masked_object_request,
    .insert_masked_object = build_insert_masked_object_request,
    .send_e2e = e2e_encrypt_msg,
    .send_plain = sendToConn,
};

std::atomic<const DaemonRequestOps *> g_ops{&kDaemonOwn};

}  // namespace

const DaemonRequestOps &daemon_requests(void) {
    return *g_ops.load();
}

void set_daemon_requests(const DaemonRequestOps *ops) {
    g_ops.store(ops ? ops : &kDaemonOwn);
}

uint32_t build_delete_key_request(uint32_t sess_handle, uint64_t key_handle, uint32_t nodeid,
                                  uint8_t **msg) {
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    return returned_message(Zym2DeleteKey(sess_handle, key_handle, nodeid, &target), target, msg);
}

uint32_t build_free_context_request(uint32_t sess_handle, uint64_t ctx_handle, uint8_t **msg) {
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    return returned_message(Zym2FreeContextCli(sess_handle, ctx_handle, &target), target, msg);
}

uint32_t build_extract_masked_object_request(uint32_t sess_handle, uint64_t key_handle,
                                             uint8_t **msg) {
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    uint32_t rc =
        Zym2ExtractMaskedObjectWithUserInfo2(sess_handle, key_handle, nullptr, nullptr, &target);
    return returned_message(rc, target, msg);
}

uint32_t build_insert_masked_object_request(uint32_t sess_handle, uint64_t key_handle,
                                            const uint8_t *object, uint32_t len, uint32_t flags,
                                            uint8_t **msg) {
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    uint64_t handle = key_handle;
    uint32_t rc =
        Zym2InsertMaskedObjectWithUserInfo2(sess_handle, &handle, object, len, flags, &target);
    return returned_message(rc, target, msg);
}

DaemonMsgHeader built_header(const uint8_t *msg) {
    DaemonMsgHeader h;
    std::memcpy(&h, msg, sizeof h);
    return h;
}

// The tracker's own requests, built by the SDK's daemon build (SendTarget
// mode 2: the message comes back to the caller, nothing is sent), and the
// table that lets tests replace builders and senders (see daemon_requests.h).
#include "daemon_requests.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "connection.h"
#include "e2e_handle.h"
#include "log.h"
#include "zym2_sessions.h"

namespace {

/* Kinds whose SDK builder this tree does not hold yet answer this. */
uint32_t builder_missing(const char *what) {
    LOG_ERR("No request builder for %s in this build", what);
    return ZYM2_ERR_NOT_SUPPORTED;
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

uint32_t build_delete_key_request(uint32_t, uint64_t, uint32_t, uint8_t **msg) {
    *msg = nullptr;
    return builder_missing("key delete (opcode 17)");
}

uint32_t build_free_context_request(uint32_t sess_handle, uint64_t ctx_handle, uint8_t **msg) {
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    uint32_t rc = Zym2FreeContextCli(sess_handle, ctx_handle, &target);
    *msg = rc == 0 ? static_cast<uint8_t *>(target.ptr) : nullptr;
    if (rc != 0) free(target.ptr);
    return rc;
}

uint32_t build_extract_masked_object_request(uint32_t, uint64_t, uint8_t **msg) {
    *msg = nullptr;
    return builder_missing("masked object extract (opcode 240)");
}

uint32_t build_insert_masked_object_request(uint32_t, uint64_t, const uint8_t *, uint32_t, uint32_t,
                                            uint8_t **msg) {
    *msg = nullptr;
    return builder_missing("masked object insert (opcode 241)");
}

DaemonMsgHeader built_header(const uint8_t *msg) {
    DaemonMsgHeader h;
    std::memcpy(&h, msg, sizeof h);
    return h;
}

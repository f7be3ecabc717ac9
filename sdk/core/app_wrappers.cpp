// The registration and finalisation wrappers: fixed partition, 4-byte nonce
// and tear-down defaults over Zym2AppInitWithExtNonce and
// Zym2AppFinalizeWithExtNonce. In a build whose handle-out is a SendTarget
// (daemon) they only build the message for that target.
#include <cstring>

#include "backend.h"

namespace {

// Fills the argument records of the two entry points from short parameter lists and hands back
// just the parts a caller wants. Initialising calls go through init_args and register_app, and
// differ in where the handle lands: in the caller's variable or in global_application_id. Shutdown
// calls go through finalize_app, which lets the stored login nonce stand in when none is given.
constexpr const char kDefaultPartition[] = "PARTITION_1";

AppInitArgs init_args(uint32_t dev, int32_t reserved, uint32_t dma_mode, const char *partition) {
    AppInitArgs a{};
    a.dev = dev;
    a.reserved = reserved;
    a.dma_mode = dma_mode;
    // The record starts zeroed and one byte is held back, so a partition name that is too long is
    // cut but stays terminated.
    std::memcpy(a.partition, partition, strnlen(partition, sizeof a.partition - 1));
    // Size 4 makes pick_nonce take its first branch, so a registration answer yields a 4-byte
    // nonce here.
    a.nonce_size = 4;
    a.teardown = 1;
    return a;
}

// Registers; the result goes to `r`, or the message to the target that
// `handle_out` names in the daemon build.
StatusCode register_app(AppInitArgs a, uint32_t *handle_out, AppInitResult *r) {
    if (sdk_backend.start->handle_out_is_target) {
        // In this build handle_out is the target's address, not a place for a number. It travels
        // in a record that send_app_init receives as its result, and r stays untouched.
        AppInitTargetRecord rec{reinterpret_cast<SendTarget *>(handle_out)};
        return Zym2AppInitWithExtNonce(&a, reinterpret_cast<AppInitResult *>(&rec));
    }
    *r = AppInitResult{};
    StatusCode rc = Zym2AppInitWithExtNonce(&a, r);
    if (rc == ZYM2_SUCCESS && handle_out) *handle_out = r->app_handle;
    return rc;
}

// Forms that keep the handle in global_application_id.
StatusCode register_for_device(uint32_t dev, uint32_t dma_mode, const char *partition) {
    AppInitResult r;
    StatusCode rc = register_app(init_args(dev, -1, dma_mode, partition), nullptr, &r);
    // dev is not checked here; success means Zym2AppInitWithExtNonce has already found it below
    // ZYM2_MAX_DEVICES.
    if (rc == ZYM2_SUCCESS) global_application_id[dev] = r.app_handle;
    return rc;
}

StatusCode finalize_app(uint32_t handle, const uint8_t *nonce4, uint8_t teardown) {
    AppFinalizeArgs a{};
    a.app_handle = handle;
    // Without a nonce, nonce_len stays 0, which makes finalisation use the one stored at
    // registration.
    if (nonce4) {
        std::memcpy(a.nonce, nonce4, 4);
        a.nonce_len = 4;
    }
    a.teardown = teardown;
    // A null reply is allowed because the call is blocking; finalisation then uses its own buffer.
    uint8_t *reply = nullptr;
    return Zym2AppFinalizeWithExtNonce(&a, &reply);
}

}  // namespace

extern "C" StatusCode Zym2Initialize(uint32_t dev, uint32_t dma_mode) {
    return register_for_device(dev, dma_mode, kDefaultPartition);
}

extern "C" StatusCode Zym2InitializeNew(uint32_t dev, uint32_t dma_mode, const char *partition) {
    if (!partition) return ZYM2_ERR_INVALID_INPUT;
    return register_for_device(dev, dma_mode, partition);
}

extern "C" StatusCode Zym2Initialize4(uint32_t dev, uint32_t dma_mode, const char *partition) {
    return Zym2InitializeNew(dev, dma_mode, partition);
}

extern "C" StatusCode Zym2Initialize2(uint32_t dev, uint32_t dma_mode, uint32_t *handle_out) {
    if (!handle_out) return ZYM2_ERR_INVALID_INPUT;
    AppInitResult r;
    return register_app(init_args(dev, -1, dma_mode, kDefaultPartition), handle_out, &r);
}

extern "C" StatusCode Zym2Initialize3(uint32_t dev, uint32_t dma_mode, const char *partition,
                                      uint32_t *handle_out) {
    return Zym2Initialize5(dev, -1, dma_mode, partition, handle_out);
}

extern "C" StatusCode Zym2Initialize5(uint32_t dev, int32_t reserved, uint32_t dma_mode,
                                      const char *partition, uint32_t *handle_out) {
    if (!partition || !handle_out) return ZYM2_ERR_INVALID_INPUT;
    AppInitResult r;
    return register_app(init_args(dev, reserved, dma_mode, partition), handle_out, &r);
}

extern "C" StatusCode Zym2Initialize6(uint32_t dev, uint32_t dma_mode, const char *partition,
                                      uint32_t *handle_out, uint8_t *nonce_out) {
    if (!partition || !handle_out || !nonce_out) return ZYM2_ERR_INVALID_INPUT;
    AppInitResult r{};
    StatusCode rc = register_app(init_args(dev, -1, dma_mode, partition), handle_out, &r);
    // In the target build r is still all zeroes, so nothing may be copied to nonce_out.
    if (rc != ZYM2_SUCCESS || sdk_backend.start->handle_out_is_target) return rc;
    if (r.nonce_len > 4) return ZYM2_ERR_INVALID_MEMCPY;
    std::memcpy(nonce_out, r.nonce, 4);
    return ZYM2_SUCCESS;
}

extern "C" StatusCode Zym2Shutdown(uint32_t dev) {
    // Checked before the table is indexed; finalisation itself takes the device from the handle.
    if (dev >= ZYM2_MAX_DEVICES) return ZYM2_ERR_INVALID_DEVICE;
    return finalize_app(global_application_id[dev], nullptr, 1);
}

extern "C" StatusCode Zym2Shutdown2(uint32_t app_handle) {
    return finalize_app(app_handle, nullptr, 1);
}

extern "C" StatusCode Zym2Shutdown3(uint32_t app_handle, const uint8_t *nonce4, uint8_t teardown) {
    return finalize_app(app_handle, nonce4, teardown);
}

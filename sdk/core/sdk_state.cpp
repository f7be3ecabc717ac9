// Process state of the SDK (start-up, registration, DMA mode, login nonces)
// and the start-up entry points, which run the linked build's rows. Written
// only by start-up, registration and finalisation; process_id and
// ZYM1_driver_handle only under sdk_start_lock.
#include <cstdio>

#include "backend.h"

// Start-up and teardown run under one re-entrant lock and hand the work to the start row of
// sdk_backend. Start-up checks the device index before it calls sdk_init; clean-up drops the
// connections first and then sets the driver state to -1. A thread that already holds the lock may
// enter again, which full_finalize_teardown relies on when it calls process_finalize_teardown.
ReentrantLock sdk_start_lock;
uint64_t registration_epoch = 0;

void ReentrantLock::lock() {
    if (owned_.load(std::memory_order_acquire) &&
        pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self())) {
        ++depth_;
        return;
    }
    mutex_.lock();
    // The owner is stored before owned_ is released, so a thread that sees owned_ true also sees
    // the current holder and cannot take an old id for its own.
    owner_.store(pthread_self(), std::memory_order_relaxed);
    owned_.store(true, std::memory_order_release);
    depth_ = 1;
}

void ReentrantLock::unlock() {
    if (--depth_ > 0) return;
    // Cleared while the mutex is still held; after the unlock it could wipe the flag the next
    // holder has just set.
    owned_.store(false, std::memory_order_release);
    mutex_.unlock();
}

pid_t process_id = -1;
int32_t ZYM1_driver_handle[ZYM2_MAX_DEVICES] = {-1, -1, -1, -1};
uint32_t global_application_id[ZYM2_MAX_DEVICES] = {0xFFFFFFFFu, 0, 0, 0};
uint32_t global_dma_mode = 0;
LoginNonce login_nonce[ZYM2_MAX_DEVICES][ZYM2_MAX_APPS];

extern "C" StatusCode Zym2SDKInit(uint32_t dev, int32_t dev_state) {
    if (dev >= ZYM2_MAX_DEVICES) return ZYM2_ERR_INVALID_DEVICE;
    std::lock_guard<ReentrantLock> start(sdk_start_lock);
    return sdk_backend.start->sdk_init(dev, dev_state);
}

StatusCode sdk_start_device(uint32_t dev) {
    if (dev >= ZYM2_MAX_DEVICES) return ZYM2_ERR_INVALID_DEVICE;
    std::lock_guard<ReentrantLock> start(sdk_start_lock);
    return sdk_backend.start->sdk_init(dev, ZYM1_driver_handle[dev]);
}

extern "C" void Zym2SDKCleanup(void) {
    std::lock_guard<ReentrantLock> start(sdk_start_lock);
    sdk_backend.start->drop_connections();
    set_driver_state(0, -1);
}

extern "C" void Zym2SDKCleanupByDev(uint32_t dev) {
    if (dev >= ZYM2_MAX_DEVICES) {
        std::printf("%s: Invalid dev index : %d\n", "Zym2SDKCleanupByDev", static_cast<int>(dev));
        return;
    }
    std::lock_guard<ReentrantLock> start(sdk_start_lock);
    sdk_backend.start->drop_connections();
    set_driver_state(dev, -1);
}

extern "C" void full_finalize_teardown(uint32_t dev) {
    std::lock_guard<ReentrantLock> start(sdk_start_lock);
    sdk_backend.start->drop_connections();
    set_driver_state(dev, -1);
    // Locks again on the same thread: depth_ goes up by one and the inner unlock only takes it
    // back down.
    process_finalize_teardown(dev);
}

extern "C" void process_finalize_teardown(uint32_t) {
    std::lock_guard<ReentrantLock> start(sdk_start_lock);
    process_id = -1;
    global_dma_mode = 0;
}

// Process state of the SDK (start-up, registration, DMA mode, login nonces)
// and the start-up entry points, which run the linked build's rows. Written
// only by start-up, registration and finalisation.
#include <cstdio>

#include "backend.h"

pid_t process_id = -1;
int32_t ZYM1_driver_handle[ZYM2_MAX_DEVICES] = {-1, -1, -1, -1};
uint32_t global_application_id[ZYM2_MAX_DEVICES] = {0xFFFFFFFFu, 0, 0, 0};
uint32_t global_dma_mode = 0;
LoginNonce login_nonce[ZYM2_MAX_DEVICES][ZYM2_MAX_APPS];

extern "C" StatusCode Zym2SDKInit(uint32_t dev, int32_t dev_state) {
    if (dev >= ZYM2_MAX_DEVICES) return ZYM2_ERR_INVALID_DEVICE;
    return sdk_backend.start->sdk_init(dev, dev_state);
}

extern "C" void Zym2SDKCleanup(void) {
    sdk_backend.start->drop_connections();
    ZYM1_driver_handle[0] = -1;
}

extern "C" void Zym2SDKCleanupByDev(uint32_t dev) {
    if (dev >= ZYM2_MAX_DEVICES) {
        std::printf("%s: Invalid dev index : %d\n", "Zym2SDKCleanupByDev", static_cast<int>(dev));
        return;
    }
    sdk_backend.start->drop_connections();
    ZYM1_driver_handle[dev] = -1;
}

extern "C" void full_finalize_teardown(uint32_t dev) {
    sdk_backend.start->drop_connections();
    ZYM1_driver_handle[dev] = -1;
    process_finalize_teardown(dev);
}

extern "C" void process_finalize_teardown(uint32_t) {
    process_id = -1;
    global_dma_mode = 0;
}

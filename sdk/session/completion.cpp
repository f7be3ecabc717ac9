// Completion of non-blocking requests (the transport's poll, collect and
// cluster-error calls), the driver state and the SDK clean-up. Reads the
// process's start-up state; the clean-up closes every daemon connection.
#include <cstdio>
#include <cstring>

#include "backend.h"
#include "zym2_sessions.h"

// Lets a caller that sent non-blocking requests ask about one by its id, collect several results
// into an array, or fetch the cluster status of a request. Collecting and the cluster query each
// fill a block on the stack, hand it to the daemon call and copy out of it only on success. The
// flush calls do no work.
extern "C" StatusCode Zym2CheckForCompletion(uint32_t request_id) {
    return Zym2CheckForCompletionCommon(request_id);
}

extern "C" StatusCode Zym2CheckForCompletion2(uint32_t, uint32_t request_id) {
    return Zym2CheckForCompletionCommon(request_id);
}

extern "C" StatusCode Zym2GetAllResults(uint32_t, ResultEntry *entries, uint32_t byte_len,
                                        uint32_t *completed) {
    if (!entries || !completed) return ZYM2_ERR_NULL_REQUEST_ID;
    // The length is in bytes and must cover whole entries, because the quotient becomes the
    // array's capacity: room for three entries gives 3, and a partial fourth is refused rather
    // than rounded down.
    if (byte_len == 0 || byte_len % sizeof(ResultEntry) != 0) return ZYM2_ERR_ILLEGAL_INPUT_LENGTH;
    CollectBlock block{byte_len / static_cast<uint32_t>(sizeof(ResultEntry)), 0, entries};
    StatusCode rc = kxm_amberward_cli_send_daemon(&block, CALL_COLLECT, 0, nullptr, nullptr);
    if (rc == ZYM2_SUCCESS) *completed = static_cast<uint32_t>(block.completed);
    return rc;
}

extern "C" StatusCode Zym2GetReqClusterStatus(uint32_t, uint8_t *out256, uint32_t request_id) {
    if (!out256) return ZYM2_ERR_INVALID_INPUT;
    ClusterErrorBlock block{};
    block.request_id = request_id;
    StatusCode rc = kxm_amberward_cli_send_daemon(&block, CALL_CLUSTER_ERROR, 0, nullptr, nullptr);
    // rc tells whether the exchange worked, block.status how the query itself ended. out256 stays
    // untouched unless both succeed, and it must have room for all of block.nodes.
    if (rc != ZYM2_SUCCESS) return rc;
    if (block.status == ZYM2_SUCCESS) std::memcpy(out256, block.nodes, sizeof block.nodes);
    return block.status;
}

extern "C" StatusCode Zym2FlushRequest(uint32_t) {
    return ZYM2_SUCCESS;
}

extern "C" StatusCode Zym2FlushAllRequests(void) {
    return ZYM2_SUCCESS;
}

extern "C" int Zym2GetDriverState(uint32_t dev) {
    if (dev >= ZYM2_MAX_DEVICES) return -1;
    return driver_state(dev) == -1 ? -1 : 0;
}

extern "C" void *Zym2SDKCleanupWithArgs(void *dev_index) {
    if (!dev_index) {
        std::printf("Input arguments to Zym2SDKCleanupWithArgs is NULL");
        return nullptr;
    }
    uint32_t dev;
    // Copying the bytes puts no alignment demand on the caller's pointer.
    std::memcpy(&dev, dev_index, sizeof dev);
    Zym2SDKCleanupByDev(dev);
    return nullptr;
}

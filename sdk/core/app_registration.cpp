// Application registration (opcode 146) and finalisation (opcode 147): the
// argument checks, the request layouts, the login nonce and the process
// state. One algorithm for every build; where builds differ it runs the
// linked build's start-up rows (sdk_backend.start).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend.h"
#include "byte_order.h"

namespace {

// Turns a registration into a 32-byte request and its reply into a handle and a nonce, and later
// uses that nonce to end the registration. Start-up and the claim run under sdk_start_lock, while
// the sends run with it released; a failure after the claim goes through registration_failed.
// login_nonce links the two entry points: finalisation reads it when the caller supplies no nonce.
// The epoch taken with the claim lets a late failure or tear-down notice that a newer registration
// has begun.
constexpr uint16_t kOpAppInit = 146;
constexpr uint16_t kOpAppFinalize = 147;
constexpr uint32_t kAppInitIn = 32;
constexpr uint32_t kAppInitOut = 152;
constexpr uint32_t kAppFinalizeIn = 24;
constexpr uint32_t kAppFinalizeOut = 16;
constexpr uint32_t kMgmtTimeout = 120;
constexpr uint32_t kHandleAppBits = 0x3FFFC000;  // partition and application bits
constexpr uint32_t kNonceTlvOverhead = 12;

// Takes bits 14 to 23, the second index of login_nonce; the device in bits 30 and 31 is the first.
// Handle 0x40008000 gives index 2 on device 1.
uint32_t app_index_of(uint32_t handle) {
    return (handle >> 14) & 0x3FF;
}

void build_app_init(const AppInitArgs &a, ApiRequest &req, uint8_t *in, uint8_t *out) {
    std::memset(in, 0, kAppInitIn);
    std::memset(out, 0, kAppInitOut);
    // Set under the same condition that lets pick_nonce look for an extended nonce; a 4-byte
    // request leaves this byte zero.
    if (a.nonce_size > 4) in[9] = 0x10;
    put_be16(in + 10, a.nonce_size);
    // Copying at most 15 bytes into the zeroed 16 bytes at the end of the request keeps a final
    // zero byte even for a longer name.
    std::memcpy(in + 16, a.partition, strnlen(a.partition, 15));
    req = ApiRequest{};
    req.opcode = kOpAppInit;
    req.req_class = REQ_CLASS_MGMT;
    req.n_in = 1;
    req.in_ptr[0] = in;
    req.in_size[0] = kAppInitIn;
    req.n_out = 1;
    req.out_ptr[0] = out;
    req.out_size[0] = kAppInitOut;
    req.param1 = req.dlen = kAppInitIn;
    req.param2 = req.rlen = kAppInitOut;
    req.timeout_s = kMgmtTimeout;
}

// The 4-byte nonce unless the HSM gave an extended one of the asked size.
StatusCode pick_nonce(const AppInitArgs &a, const uint8_t *out, AppInitResult *r) {
    const uint8_t *nonce4 = out + 4;
    bool nonce4_set = nonce4[0] | nonce4[1] | nonce4[2] | nonce4[3];
    uint16_t ext_size = get_be16(out + 20);
    // Any nonzero byte at offset 4 wins even when a longer nonce was asked for, so callers must go
    // by nonce_len, not nonce_size. With 64 asked and four zero bytes there, ext_size must be
    // exactly 64.
    if (a.nonce_size <= 4 || nonce4_set) {
        std::memcpy(r->nonce, nonce4, 4);
        r->nonce_len = 4;
        return ZYM2_SUCCESS;
    }
    if (ext_size != a.nonce_size) {
        std::printf(
            "\n %s:%d Received nonce-size(%d) doesn't match the requested "
            "nonce-size(%d) \r\n",
            "Zym2AppInitWithExtNonce", __LINE__, ext_size, a.nonce_size);
        return ZYM2_HSM_INVALID_INPUTS;
    }
    std::memcpy(r->nonce, out + 24, a.nonce_size);
    r->nonce_len = a.nonce_size;
    return ZYM2_SUCCESS;
}

// Undoes what a failed registration set up. `epoch` is the claim's; once
// another registration has claimed since (after a clean-up), nothing here is
// ours to undo.
StatusCode registration_failed(const AppInitArgs &a, AppInitResult *r, bool claimed, uint64_t epoch,
                               StatusCode rc) {
    const SdkStartOps &ops = *sdk_backend.start;
    // The version failure arrives here with the lock already held by this thread, which works
    // because ReentrantLock can be taken again; later failures arrive without it.
    std::lock_guard<ReentrantLock> start(sdk_start_lock);
    if (claimed && epoch != registration_epoch) return rc;
    // Without this a later attempt would read "in progress" though nothing runs.
    if (claimed) ops.release_claim();
    if (ops.teardown_on_failure && a.teardown) {
        r->app_handle = 0;
        ops.drop_connections();
        set_driver_state(a.dev, -1);
        // No process has id -1, so the getpid comparison in a finalisation cannot match after
        // this.
        process_id = -1;
    }
    return rc;
}

void build_app_finalize(uint32_t handle, uint8_t *in, uint8_t *tlv, uint32_t tlv_size, uint8_t *out,
                        ApiRequest &req) {
    req = ApiRequest{};
    req.opcode = kOpAppFinalize;
    req.req_class = REQ_CLASS_MGMT;
    // Drops the two device bits: 0x40008000 becomes 0x00008000.
    req.sess_handle = handle & 0x3FFFFFFF;
    req.timeout_s = kMgmtTimeout;
    req.n_in = 1;
    req.in_ptr[0] = in;
    req.in_size[0] = kAppFinalizeIn;
    if (tlv) {
        req.n_in = 2;
        req.in_ptr[1] = tlv;
        req.in_size[1] = tlv_size;
    }
    // A 4-byte nonce makes a 16-byte TLV, so both lengths become 24 + 16 = 40; without a TLV they
    // stay 24.
    req.param1 = req.dlen = static_cast<uint16_t>(kAppFinalizeIn + (tlv ? tlv_size : 0));
    req.n_out = 1;
    req.out_ptr[0] = out;
    req.out_size[0] = kAppFinalizeOut;
    req.param2 = req.rlen = kAppFinalizeOut;
}

}  // namespace

extern "C" StatusCode Zym2AppInitWithExtNonce(AppInitArgs *args, AppInitResult *result) {
    if (!args || !result) {
        std::printf("%s:%d Invalid inputs passed \r\n", __func__, __LINE__);
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (args->dev >= ZYM2_MAX_DEVICES) return ZYM2_ERR_INVALID_DEVICE;
    if (args->dma_mode > 1) return ZYM2_ERR_INVALID_INPUT;
    if (args->nonce_size != 0 && (args->nonce_size < 4 || args->nonce_size > ZYM2_MAX_NONCE)) {
        std::printf("\n %s:%d Unsupported nonce-size \r\n", __func__, __LINE__);
        return ZYM2_ERR_INVALID_INPUT;
    }
    // Zero asks for the largest size, and the replacement is written into the caller's own record.
    if (args->nonce_size == 0) args->nonce_size = ZYM2_MAX_NONCE;

    const SdkStartOps &ops = *sdk_backend.start;
    ApiRequest req;
    uint8_t in[kAppInitIn], out[kAppInitOut];
    build_app_init(*args, req, in, out);
    if (ops.build_only) return ops.send_app_init(&req, result);

    // Start-up and the claim are one step: two threads registering at once
    // must not both start the SDK, and one of them gets 184.
    std::unique_lock<ReentrantLock> start(sdk_start_lock);
    StatusCode rc = sdk_start_device(args->dev);
    if (rc != ZYM2_SUCCESS) return rc;
    uint8_t version[16] = {};
    rc = get_peer_version_new_dev(version, args->dev);
    if (rc != ZYM2_SUCCESS) return registration_failed(*args, result, false, 0, rc);
    // A refused claim belongs to a registration that works or runs: leave it be.
    rc = ops.claim_registration();
    if (rc != ZYM2_SUCCESS) return rc;
    uint64_t epoch = ++registration_epoch;
    // Released before the send so that other start-ups and finalisations need not wait for the
    // answer; this gap is why registration_failed compares epochs.
    start.unlock();

    rc = ops.send_app_init(&req, result);
    // Three results must all be success: the send's own, the status in the request, and the
    // big-endian code in the first four reply bytes.
    if (rc == ZYM2_SUCCESS) rc = req.status;
    if (rc == ZYM2_SUCCESS) rc = get_be32(out);
    if (rc != ZYM2_SUCCESS) {
        std::printf("%s:%d error %d : %s\n", __func__, __LINE__, static_cast<int>(rc),
                    Zym2ResultAsString(rc));
        return registration_failed(*args, result, true, epoch, rc);
    }
    uint32_t handle = (args->dev << 30) + get_be32(out + 16);
    result->app_handle = handle;
    rc = pick_nonce(*args, out, result);
    if (rc != ZYM2_SUCCESS) return registration_failed(*args, result, true, epoch, rc);

    LoginNonce &stored = login_nonce[args->dev][app_index_of(handle)];
    stored.length = result->nonce_len;
    std::memcpy(stored.nonce, result->nonce, result->nonce_len);
    global_dma_mode = args->dma_mode;
    return ZYM2_SUCCESS;
}

extern "C" StatusCode Zym2AppFinalizeWithExtNonce(AppFinalizeArgs *args, uint8_t **reply) {
    if (!args || !reply || args->nonce_len > ZYM2_MAX_NONCE) return ZYM2_ERR_INVALID_INPUT;
    bool nonblocking = args->nonblocking != 0;
    // A nonblocking call may still need its request and reply buffer after this function returns,
    // so both must be the caller's; own_req and own_out end with the stack frame.
    if (nonblocking && (!args->req || !*reply)) return ZYM2_ERR_INVALID_INPUT;

    const SdkStartOps &ops = *sdk_backend.start;
    uint32_t handle = args->app_handle;
    uint64_t epoch = 0;
    if (!ops.build_only) {
        std::lock_guard<ReentrantLock> start(sdk_start_lock);
        if (!ops.sdk_started() || (handle & kHandleAppBits) == 0) {
            std::printf("Zym2Shutdown: Application is not initialized ");
            return ZYM2_ERR_LIB_NOT_INITIALIZED;
        }
        // A forked child inherits the registration but never ends it.
        if (getpid() != process_id) return ZYM2_SUCCESS;
        epoch = registration_epoch;
    }

    uint32_t dev = handle >> 30;
    const uint8_t *nonce = args->nonce;
    uint32_t nonce_len = args->nonce_len;
    // A zero length selects the nonce that registration stored for this device and application
    // index.
    if (nonce_len == 0) {
        const LoginNonce &stored = login_nonce[dev][app_index_of(handle)];
        nonce = stored.nonce;
        nonce_len = stored.length;
    }
    uint8_t in[kAppFinalizeIn] = {};
    put_be32(in + 16, handle & kHandleAppBits);
    uint8_t *tlv = nullptr;
    StatusCode rc = set_nonce_in_request(nonce, nonce_len, &tlv, in + 20);
    if (rc != ZYM2_SUCCESS) {
        std::printf("\n%s:%d set_nonce_in_request failed with error %s \r\n", __func__, __LINE__,
                    Zym2ResultAsString(rc));
        return rc;
    }

    uint8_t own_out[kAppFinalizeOut] = {};
    uint8_t *out = *reply ? *reply : own_out;
    ApiRequest own_req;
    ApiRequest *req = nonblocking ? args->req : &own_req;
    build_app_finalize(handle, in, tlv, nonce_len + kNonceTlvOverhead, out, *req);
    rc = ops.send_app_finalize(req, nonblocking ? 1 : 0, args->target);
    std::free(tlv);
    // With a target the send's result is final: no reply is decoded and no tear-down follows.
    if (args->target) return rc;
    if (rc == ZYM2_SUCCESS) rc = req->status;
    // The reply of a nonblocking call may not have arrived yet, so only a blocking call reads the
    // code in it.
    if (rc == ZYM2_SUCCESS && !nonblocking) rc = get_be32(out);
    if (rc == ZYM2_SUCCESS && args->teardown) {
        // A registration that another thread started meanwhile is not ours
        // to tear down.
        std::lock_guard<ReentrantLock> start(sdk_start_lock);
        // A build-only run never read the epoch and still holds 0, so it skips the comparison.
        if (ops.build_only || epoch == registration_epoch) ops.finalize_teardown(dev);
    }
    return rc;
}

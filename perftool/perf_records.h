// The records of one test run: a worker's TestThreadCtx, the four functions
// of a test type (TestOps), a non-blocking worker's RequestSlot, and the
// seam through which the worker loops reach the SDK. A worker writes only
// its own record; the main thread reads the counters and the finished flag
// (atomics) once a second.
#ifndef PERFTOOL_PERF_RECORDS_H
#define PERFTOOL_PERF_RECORDS_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "zym2_msg.h"
#include "zym2_status.h"

namespace perftool {

constexpr int kMaxOutputs = 32;
constexpr int kSlotsPerWorker = 30;  // nb_pending_per_thrd
constexpr StatusCode kPending = 0x40000080;
constexpr StatusCode kInvalidInput = 0x4000021c;

struct RequestSlot {
    uint32_t request_id = 0;
    uint8_t *outputs[kMaxOutputs] = {};
    RequestSlot *next = nullptr;
};

struct TestThreadCtx {
    pthread_t thread{};
    uint32_t session = 0;
    std::atomic<uint64_t> successes{0};
    std::atomic<uint64_t> rejections{0};
    std::atomic<uint32_t> finished{0};
    uint32_t packet_size = 0;
    uint32_t key_size = 0;
    uint32_t modulus_size = 0;
    uint32_t nonce_length = 0;
    uint32_t aad_length = 0;
    uint32_t tag_length = 0;
    uint32_t hash_length = 0;
    uint64_t public_key = 0;
    uint64_t private_key = 0;
    uint64_t sym_key = 0;
    uint32_t record_cipher = 0;
    uint32_t curve = 0;
    uint32_t cipher_mode = 0;
    uint32_t mac_operation = 0;
    uint32_t index = 0;
    void *state = nullptr;
    uint32_t non_blocking = 0;
    uint32_t type = 0;
    int32_t key_type = -1;
    uint32_t hash_type = 0;
    uint8_t token = 0;
    uint32_t service_number = 0;
    uint8_t audit_data = 0;
    int32_t run_word = 1;
    uint8_t verify = 0;
    uint8_t output_count = 0;
    RequestSlot *request_slots = nullptr;
    uint32_t output_lengths[kMaxOutputs] = {};
    uint8_t **outputs = nullptr;
};

using InitFn = int (*)(TestThreadCtx *);
using RunFn = StatusCode (*)(TestThreadCtx *, uint32_t non_blocking, uint32_t *request_id);
using FinalizeFn = void (*)(TestThreadCtx *);
using VerifyFn = void (*)(TestThreadCtx *, uint8_t **outputs, const uint32_t *lengths);

struct TestOps {
    InitFn init = nullptr;
    RunFn run = nullptr;
    FinalizeFn finalize = nullptr;
    VerifyFn verify = nullptr;
};

// What the worker loops and the report loop call outside themselves; the
// program's seam is the SDK and the monotonic clock, tests script it.
struct HarnessSeam {
    void (*get_ops)(uint32_t type, TestOps *ops);
    StatusCode (*collect)(uint32_t dev, ResultEntry *entries, uint32_t byte_len,
                          uint32_t *completed);
    void (*unregister_thread)();
    // Sleeps until the absolute CLOCK_MONOTONIC deadline (the report loop's
    // rounds).
    void (*sleep_until)(const timespec &deadline);
    // Starts a worker thread (pthread_create).
    int (*start_thread)(pthread_t *thread, const pthread_attr_t *attr, void *(*run)(void *),
                        void *arg);
};

HarnessSeam &seam();
// The seam of the program: get_test_func, Zym2GetAllResults,
// kxm_amberward_cli_unregister_thread, clock_nanosleep.
HarnessSeam sdk_seam();

}  // namespace perftool

#endif

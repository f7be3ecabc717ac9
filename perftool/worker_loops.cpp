// Worker loops. Counters and the finished flag are atomics the main thread
// reads without locks; `global_shutdown` is set with release and read with
// acquire, so a worker that sees it also sees what the setter wrote.
#include "worker_loops.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "perf_settings.h"
#include "perf_util.h"
#include "zym2_api.h"

namespace perftool {

namespace {

// Takes a benchmark worker from thread start to its finished flag. test_thread optionally labels
// the thread for auditing and hands over to the blocking or non-blocking loop. blocking_thread
// sets up its operation, meets the other parties at this barrier so that measuring starts
// together, and then repeats the operation until the shared shutdown flag is set, its samples are
// full or a call fails. A worker that cannot start still has to pass the barrier once.
StartBarrier g_barrier;

void mark_finished(TestThreadCtx *t) {
    t->finished.store(1, std::memory_order_release);
}

// A worker that ends before its work: stops the run and passes the barrier
// once, so that neither the other workers nor the main thread wait for it.
void end_before_barrier(TestThreadCtx *t) {
    // The flag is set before the barrier is passed, so workers released by it find stopping() true
    // and do not start an operation.
    stop_run();
    sync_barrier().wait();
    mark_finished(t);
}

// run is required, while init is optional. A failed init must have released its own resources,
// since the caller does not call finalize then.
bool init_worker(TestThreadCtx *t, TestOps *ops) {
    seam().get_ops(t->type, ops);
    if (!ops->run) {
        line("unable to initialize operation ");
        return false;
    }
    if (ops->init && ops->init(t) != 0) {
        line("unable to initialize operation ");
        return false;
    }
    return true;
}

uint64_t micros_since(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
}

}  // namespace

void StartBarrier::init(uint32_t parties) {
    std::lock_guard<std::mutex> lock(m_);
    waiting_for_ = parties;
}

// With 3 parties the first two lower the count to 2 and then 1 and sleep; the third finds 1,
// starts a new round and wakes them. Comparing rounds guards against spurious wake-ups. Once the
// barrier is open the count is 0, so a late caller passes at once.
void StartBarrier::wait() {
    std::unique_lock<std::mutex> lock(m_);
    const uint64_t round = round_;
    if (waiting_for_ <= 1) {
        waiting_for_ = 0;
        ++round_;
        open_.notify_all();
        return;
    }
    --waiting_for_;
    open_.wait(lock, [&] { return round_ != round; });
}

// For parties that will not arrive. With 4 expected and 2 already waiting the count is 2, so
// withdrawing 2 opens the barrier. The result is held at 0 because the count is unsigned.
void StartBarrier::withdraw(uint32_t parties) {
    std::lock_guard<std::mutex> lock(m_);
    waiting_for_ = parties < waiting_for_ ? waiting_for_ - parties : 0;
    if (waiting_for_ == 0) {
        ++round_;
        open_.notify_all();
    }
}

StartBarrier &sync_barrier() {
    return g_barrier;
}

bool stopping() {
    return run_shared().global_shutdown.load(std::memory_order_acquire) != 0;
}

void stop_run() {
    run_shared().global_shutdown.store(1, std::memory_order_release);
}

void print_latency(const uint64_t *samples, uint32_t count) {
    // The first sample seeds both extremes, so this needs at least one; samples of 3, 5 and 10
    // give 3, 10 and 6.00.
    if (count) {
        uint64_t lo = samples[0], hi = samples[0], sum = 0;
        for (uint32_t i = 0; i < count; ++i) {
            lo = samples[i] < lo ? samples[i] : lo;
            hi = samples[i] > hi ? samples[i] : hi;
            sum += samples[i];
        }
        say("\nMIN: %luus, MAX %luus, AVG = %.2lfus\n", static_cast<unsigned long>(lo),
            static_cast<unsigned long>(hi), static_cast<double>(sum) / count);
    }
    line("\n-------- Latency Test Completed. --------");
}

void *test_thread(void *record) {
    auto *t = static_cast<TestThreadCtx *>(record);
    if (t->audit_data) {
        AuditUddRecord udd{};
        int n = std::snprintf(
            reinterpret_cast<char *>(udd.data), sizeof udd.data, "PACERATE_%s_THREAD_%d",
            t->non_blocking ? "NON_BLOCKING" : "BLOCKING", static_cast<int>(t->index + 1));
        // snprintf returns the full length even if it had to cut the text. Non-blocking thread
        // 1000 needs 33 characters, so the length is held to 32.
        udd.length = static_cast<uint32_t>(n < 32 ? n : 32);
        if (StatusCode rc = Zym2SetAuditUDD(&udd)) {
            say("\n\tZym2SetAuditUDD returned: 0x%02x : %s\n", rc, Zym2ResultAsString(rc));
            end_before_barrier(t);
            seam().unregister_thread();
            return nullptr;
        }
    }
    if (t->non_blocking)
        non_blocking_thread(t);
    else
        blocking_thread(t);
    return nullptr;
}

StatusCode blocking_thread(TestThreadCtx *t) {
    TestOps ops;
    // This array lives on the worker's stack and t->outputs points into it, so finalize has to run
    // before the function returns.
    uint8_t *outputs[kMaxOutputs] = {};
    t->outputs = outputs;
    const bool latency = settings().latency_test != 0;
    // Room for every sample before the first operation: none is allocated
    // while the worker measures.
    std::vector<uint64_t> samples(latency ? settings().num_iter : 0);
    uint32_t taken = 0;
    if (!init_worker(t, &ops)) {
        end_before_barrier(t);
        seam().unregister_thread();
        return 1;
    }
    sync_barrier().wait();
    StatusCode result = 0;
    while (!stopping()) {
        auto start = std::chrono::steady_clock::now();
        StatusCode rc = ops.run(t, 0, nullptr);
        if (rc == 0) {
            // Taken before verify runs, so checking the output does not count towards the latency.
            uint64_t took = latency ? micros_since(start) : 0;
            t->successes.fetch_add(1, std::memory_order_relaxed);
            if (ops.verify) ops.verify(t, t->outputs, t->output_lengths);
            if (latency) {
                samples[taken++] = took;
                if (taken >= samples.size()) break;
            }
        } else if (check_return_value(rc, 1) == 0) {
            // A zero from check_return_value marks a status the loop can go on after; another
            // failure stops all workers.
            t->rejections.fetch_add(1, std::memory_order_relaxed);
        } else {
            stop_run();
            result = rc;
            break;
        }
    }
    if (latency) print_latency(samples.data(), taken);
    // Resources are released before the finished flag is set, so whoever sees the flag knows
    // finalize is over.
    if (ops.finalize) ops.finalize(t);
    mark_finished(t);
    // A latency run ends for all workers as soon as one has its samples.
    if (latency) stop_run();
    seam().unregister_thread();
    return result;
}

// Links the slots into a list and gives each its own buffers. The operation's init must already
// have set output_count and output_lengths. Output pointers not yet reached must be null, because
// the clean-up after a failure walks all slots.
int init_request_ids(TestThreadCtx *t) {
    for (int i = 0; i < kSlotsPerWorker; ++i) {
        RequestSlot &s = t->request_slots[i];
        s.next = i + 1 < kSlotsPerWorker ? &t->request_slots[i + 1] : nullptr;
        for (int o = 0; o < t->output_count; ++o) {
            // An output of length 0 gets no buffer and is treated as a failure.
            s.outputs[o] = t->output_lengths[o]
                               ? static_cast<uint8_t *>(std::calloc(1, t->output_lengths[o]))
                               : nullptr;
            if (!s.outputs[o]) {
                line("Failed to allocate request_ids memory");
                free_request_ids(t);
                return 1;
            }
        }
    }
    return 0;
}

void free_request_ids(TestThreadCtx *t) {
    if (t->request_slots)
        for (int i = 0; i < kSlotsPerWorker; ++i)
            for (uint8_t *&o : t->request_slots[i].outputs) {
                std::free(o);
                o = nullptr;
            }
    // Resetting the count and the array pointer leaves t with no outputs for later code to touch.
    t->output_count = 0;
    t->outputs = nullptr;
}

}  // namespace perftool

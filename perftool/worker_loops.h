// The workers of a test run: start routine, the blocking loop (with the
// latency samples of latency mode) and the non-blocking loop with up to 30
// requests in flight, and the request slots' output buffers. Each worker
// owns its record; the start barrier counts the workers and the main
// thread.
#ifndef PERFTOOL_WORKER_LOOPS_H
#define PERFTOOL_WORKER_LOOPS_H

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "perf_records.h"

namespace perftool {

// The start barrier of a run: the workers and the main thread pass it
// together. Unlike a plain barrier, the harness can withdraw the places of
// workers that were never started, so the others are not held forever.
class StartBarrier {
  public:
    void init(uint32_t parties);
    void wait();
    void withdraw(uint32_t parties);

  private:
    std::mutex m_;
    std::condition_variable open_;
    uint32_t waiting_for_ = 0;
    uint64_t round_ = 0;
};

StartBarrier &sync_barrier();

// True once any thread has stopped the run.
bool stopping();
void stop_run();

void *test_thread(void *record);
StatusCode blocking_thread(TestThreadCtx *t);
StatusCode non_blocking_thread(TestThreadCtx *t);

// Gives every request slot its own output buffers (output count buffers of
// the listed lengths): 0, or 1 after a message.
int init_request_ids(TestThreadCtx *t);
void free_request_ids(TestThreadCtx *t);

// Latency statistics over `count` samples in microseconds: the line of
// minimum, maximum and average, or nothing without samples; then the
// completion line.
void print_latency(const uint64_t *samples, uint32_t count);

}  // namespace perftool

#endif

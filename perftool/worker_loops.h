// The workers of a test run: start routine, the blocking loop (with the
// latency samples of latency mode) and the non-blocking loop with up to 30
// requests in flight, and the request slots' output buffers. Each worker
// owns its record; the start barrier counts the workers and the main
// thread.
#ifndef PERFTOOL_WORKER_LOOPS_H
#define PERFTOOL_WORKER_LOOPS_H

#include <pthread.h>

#include <cstdint>

#include "perf_records.h"

namespace perftool {

pthread_barrier_t &sync_barrier();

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

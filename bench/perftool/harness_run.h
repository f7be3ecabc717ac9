// The harness's workers for a fixed time, as a run starts them (records
// filled by fill_worker_record, released together behind the barrier,
// stopped by the shared word), counting the operations that succeeded;
// wall and process CPU time over the run. The run's keys must be made.
#ifndef AW_BENCH_PERFTOOL_HARNESS_RUN_H
#define AW_BENCH_PERFTOOL_HARNESS_RUN_H

#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "harness.h"
#include "perf_settings.h"
#include "worker_loops.h"

namespace benchrun {

inline double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
    uint64_t requests = 0;
    double wall = 0, cpu = 0;
};

inline Result harness(uint32_t type, uint32_t workers, bool nb, const perftool::RunParams &p,
                      std::chrono::milliseconds run) {
    using namespace perftool;
    std::unique_ptr<TestThreadCtx[]> records(new TestThreadCtx[workers]);
    run_shared().global_shutdown.store(0);
    sync_barrier().init(workers + 1);
    for (uint32_t i = 0; i < workers; ++i) {
        fill_worker_record(&records[i], i, type, nb ? 1 : 0, 0, p);
        pthread_create(&records[i].thread, nullptr, test_thread, &records[i]);
    }
    sync_barrier().wait();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(run);
    stop_run();
    for (uint32_t i = 0; i < workers; ++i) pthread_join(records[i].thread, nullptr);
    Result r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;
    for (uint32_t i = 0; i < workers; ++i) r.requests += records[i].successes.load();
    return r;
}

}  // namespace benchrun

#endif

// One test run from the menu: defaults, prompts, key set-up, workers,
// clean-up. Whatever way the run ends (a refused answer, a failed set-up,
// the end of input), the keys it made are deleted.
#include "harness.h"
#include "perf_settings.h"
#include "prompt_reader.h"
#include "run_setup.h"
#include "tests_tls.h"
#include "worker_loops.h"

namespace perftool {

namespace {
constexpr uint32_t kManagementThreads = 4;
}

void local_spawn_thread(uint32_t workers, uint32_t type, uint32_t non_blocking,
                        uint8_t audit_data) {
    RunParams p;
    if (settings().testVerify) {
        if (type == 25 || (type >= 32 && type <= 37))
            line("\nWARNING: --verifyOutput option is not supported");
        else
            p.verify = 1;
    }
    if ((type == 32 || type == 33 || type == 37) && workers > kManagementThreads) {
        say("\nWARNING: Limiting to %d threads for managment commands\n", kManagementThreads);
        workers = kManagementThreads;
    }
    say("\nRunning %d threads for %d sec\n\n", static_cast<int>(workers),
        static_cast<int>(settings().RunTime));
    run_shared().global_shutdown.store(0, std::memory_order_release);
    try {
        if (!ask_run_params(type, non_blocking, &p)) return;
        if (!set_up_keys(type, &p) || (type == 15 && allocate_ssl_contexts(workers) != 0)) {
            clean_up_run(type);
            return;
        }
    } catch (...) {
        clean_up_run(type);
        throw;
    }
    run_workers(workers, type, non_blocking, audit_data, p);
    clean_up_run(type);
}

}  // namespace perftool

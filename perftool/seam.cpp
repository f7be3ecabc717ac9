// The worker loops' seam in the program: the SDK's collect and thread
// release, the type dispatch and the monotonic clock.
#include <cerrno>
#include <ctime>

#include "perf_records.h"
#include "test_common.h"
#include "zym2_client.h"
#include "zym2_sessions.h"

namespace perftool {

namespace {

void sleep_until_monotonic(const timespec &deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace

HarnessSeam sdk_seam() {
    return HarnessSeam{get_test_func, Zym2GetAllResults, kxm_amberward_cli_unregister_thread,
                       sleep_until_monotonic, pthread_create};
}

HarnessSeam &seam() {
    static HarnessSeam s = sdk_seam();
    return s;
}

}  // namespace perftool

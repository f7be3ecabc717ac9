// What a run of requests cost each party: CPU time read from the kernel's
// per-thread run-time counters, and system calls counted by strace
// attached for a fixed number of requests (when strace is installed).
#ifndef AW_BENCH_ROAD_PROBE_H
#define AW_BENCH_ROAD_PROBE_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace road {

// The threads of process `pid` (this process for 0).
std::vector<pid_t> threads_of(pid_t pid);
// CPU time, in ns, that the given threads of `pid` have run so far.
uint64_t cpu_ns(pid_t pid, const std::vector<pid_t> &tids);
// CPU time of every thread of `pid` (threads that ended are lost: keep
// samples short and thread sets stable).
uint64_t cpu_ns_all(pid_t pid);

// strace attached to a set of threads or (with follow) a whole process.
class SyscallCount {
  public:
    static bool available();
    // Starts strace -c on `tids` (or -f on the process when follow); false
    // when it could not attach within a few seconds.
    bool start(const std::vector<pid_t> &tids, bool follow, const std::string &out_path);
    // Stops strace and reads its summary: calls per system call and the
    // total (key "total").
    std::map<std::string, uint64_t> stop();
    ~SyscallCount();

  private:
    pid_t strace_ = -1;
    std::string out_;
    std::vector<pid_t> tids_;
};

}  // namespace road

#endif

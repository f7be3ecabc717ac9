/*
 * Measures what chosen threads cost, by reading their run time from /proc and by running strace on
 * them as a child process. The CPU functions return running totals, so a caller samples before and
 * after the work and subtracts. SyscallCount is used as a pair: start returns once the threads are
 * traced, and stop ends strace and parses the summary it wrote.
 */
#include "road_probe.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace road {
namespace {

std::string proc_dir(pid_t pid) {
    return pid ? "/proc/" + std::to_string(pid) : "/proc/self";
}

uint64_t thread_ns(pid_t pid, pid_t tid) {
    std::ifstream in(proc_dir(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    // Stays 0 if the file can't be opened, so a thread that has ended adds nothing to the sum.
    uint64_t ns = 0;
    in >> ns;  // first field: time spent running
    return ns;
}

bool traced(pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    // The prefix is 10 characters long, so atoi starts at the number after it: 0 means no tracer,
    // while a value such as 4242 is the tracer's process id.
    while (std::getline(in, line))
        if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
    return false;
}

}  // namespace

std::vector<pid_t> threads_of(pid_t pid) {
    std::vector<pid_t> out;
    DIR *d = opendir((proc_dir(pid) + "/task").c_str());
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
    return out;
}

uint64_t cpu_ns(pid_t pid, const std::vector<pid_t> &tids) {
    uint64_t sum = 0;
    for (pid_t t : tids) sum += thread_ns(pid, t);
    return sum;
}

uint64_t cpu_ns_all(pid_t pid) {
    return cpu_ns(pid, threads_of(pid));
}

bool SyscallCount::available() {
    return access("/usr/bin/strace", X_OK) == 0 || access("/bin/strace", X_OK) == 0;
}

bool SyscallCount::start(const std::vector<pid_t> &tids, bool follow, const std::string &out_path) {
    if (!available() || tids.empty()) return false;
    out_ = out_path;
    tids_ = tids;
    std::vector<std::string> args = {"strace", "-q", "-c", "-o", out_path};
    if (follow) args.push_back("-f");
    for (pid_t t : tids) {
        args.push_back("-p");
        args.push_back(std::to_string(t));
    }
    strace_ = fork();
    if (strace_ == 0) {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("strace", argv.data());
        _exit(127);
    }
    if (strace_ < 0) return false;
    // The fork returns before strace has attached, so poll until each listed thread shows a
    // tracer; work begun earlier would be missing from the counts. If exec failed, this runs to
    // the deadline and returns false, and strace_ stays set so that stop or the destructor still
    // reaps the child.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool all = true;
        for (pid_t t : tids) all = all && traced(t);
        if (all) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::map<std::string, uint64_t> SyscallCount::stop() {
    std::map<std::string, uint64_t> calls;
    if (strace_ <= 0) return calls;
    // SIGINT makes strace detach and write its summary. The wait has to come before the file is
    // read, or the table could be missing or incomplete.
    kill(strace_, SIGINT);
    waitpid(strace_, nullptr, 0);
    strace_ = -1;
    // Lines: % time, seconds, usecs/call, calls, [errors,] name.
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> w;
        for (std::string t; f >> t;) w.push_back(t);
        // Skips the heading, the dashed rules and short lines. The errors column may be absent, so
        // the name is taken from the end: "50.00 0.000100 2 50 3 futex" stores 50 under futex,
        // with or without the 3.
        if (w.size() < 5 || w[0].find('%') != std::string::npos || w[0][0] == '-') continue;
        calls[w.back()] = std::strtoull(w[3].c_str(), nullptr, 10);
    }
    return calls;
}

SyscallCount::~SyscallCount() {
    if (strace_ > 0) {
        kill(strace_, SIGINT);
        waitpid(strace_, nullptr, 0);
    }
}

}  // namespace road

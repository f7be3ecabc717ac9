// Runs the real kst_client_daemon binary for process-level tests: a child
// with chosen arguments, environment, working directory and open-file limit,
// its standard output and error in a file (read back for a failure
// message), and waits that poll a condition with a generous deadline. A
// child still running when its handle goes away is killed and reaped.
#ifndef AW_TESTS_DAEMON_PROCESS_UTIL_H
#define AW_TESTS_DAEMON_PROCESS_UTIL_H

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon_test_util.h"

namespace awtest {

constexpr auto kWaitLimit = std::chrono::seconds(30);

// Polls `cond` until it holds or the deadline passes.
inline bool wait_until(const std::function<bool()> &cond,
                       std::chrono::milliseconds limit = kWaitLimit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct ChildOptions {
    std::vector<std::string> args;           // after the program name
    std::map<std::string, std::string> env;  // set in the child
    std::string cwd;                         // working directory
    std::string stdout_path;                 // standard output (and error)
    rlim_t nofile_hard = 0;                  // 0: inherited; else soft = hard = this
};

class DaemonProcess {
  public:
    explicit DaemonProcess(const ChildOptions &o) : output_path_(o.stdout_path) {
        pid_ = fork();
        if (pid_ != 0) return;
        for (const auto &[k, v] : o.env) setenv(k.c_str(), v.c_str(), 1);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(120);
        if (!o.stdout_path.empty()) {
            FILE *out = freopen(o.stdout_path.c_str(), "w", stdout);
            if (!out || dup2(fileno(stdout), 2) < 0) _exit(121);
        }
        if (o.nofile_hard) {
            struct rlimit lim = {o.nofile_hard, o.nofile_hard};
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(122);
        }
        std::vector<char *> argv;
        std::string prog = AW_DAEMON_BIN;
        argv.push_back(prog.data());
        std::vector<std::string> args = o.args;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(123);
    }
    ~DaemonProcess() { kill_and_reap(); }
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    pid_t pid() const { return pid_; }

    // What it wrote to standard output and error (a sanitizer's report
    // among it), for a failure message; "" when not kept.
    std::string output() const {
        if (output_path_.empty()) return "";
        std::ifstream in(output_path_);
        std::ostringstream text;
        text << in.rdbuf();
        return "daemon output:\n" + text.str();
    }

    // The exit status, or -1 when it did not end in time (or was signalled).
    int wait_exit(std::chrono::milliseconds limit = kWaitLimit) {
        int status = 0;
        bool ended =
            wait_until([&] { return pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) return -1;
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void kill_and_reap() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

  private:
    std::string output_path_;
    pid_t pid_ = -1;
};

// Kills and reaps every process whose parent is this one: the test is the
// reaper of detached daemons, so none outlives the test even on a failure.
inline void kill_own_children() {
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid()) {
            pid_t pid = std::stoi(name);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

}  // namespace awtest

#endif

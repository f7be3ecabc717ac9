// A program run as a child process by a test: its standard input, output
// and error on pipes, extra environment variables, lines of its output read
// with a time limit, and its exit status. A child still running when its
// handle goes away is killed and reaped. Header only; one thread uses an
// object.
#ifndef AW_TESTS_CHILD_PROCESS_H
#define AW_TESTS_CHILD_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace aw {

class ChildProcess {
  public:
    using Ms = std::chrono::milliseconds;

    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() { kill_and_reap(); }

    // Starts `prog` with `args`; `env` ("NAME=value") comes before the
    // test's own environment.
    bool start(const std::string &prog, const std::vector<std::string> &args,
               const std::vector<std::string> &env = {}) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<std::string> argv_s{prog};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s(env);
        for (char **e = environ; *e; ++e) env_s.emplace_back(*e);
        std::vector<char *> envp;
        for (auto &e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        for (int fd : {in[0], out[1], err[1]}) close(fd);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // The next line of standard output, or "" at its end or after `limit`.
    std::string line(Ms limit = Ms(10000)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            if (!read_some(out_, &buf_, deadline)) return "";
        }
    }

    // What was read of standard output and not yet taken by line().
    std::string rest() { return std::exchange(buf_, std::string()); }

    // Writes to its standard input; false when not all was taken.
    bool say(const std::string &text) {
        return in_ >= 0 &&
               write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Closes its standard input: it reads the end of input next.
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // Waits for the exit (end of both outputs): the exit status, 128 + the
    // signal, or -1 after `limit`. `err_text` gets its standard error.
    int wait(std::string *err_text = nullptr, Ms limit = Ms(10000)) {
        if (pid_ <= 0) return -1;  // reaped already: waitpid(-1) would take any child
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::string err_sink;
        while (read_some(out_, &buf_, deadline)) {
        }
        while (read_some(err_, err_text ? err_text : &err_sink, deadline)) {
        }
        int status = -1;
        if (std::chrono::steady_clock::now() < deadline && waitpid(pid_, &status, 0) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return -1;
    }

    pid_t pid() const { return pid_; }
    void signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }

    void kill_and_reap() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        for (int *fd : {&in_, &out_, &err_}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

  private:
    static bool read_some(int fd, std::string *to, std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
            return false;
        char chunk[512];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        to->append(chunk, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string buf_;
};

}  // namespace aw

#endif

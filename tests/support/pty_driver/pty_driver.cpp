// The forkpty driver: a child on a pseudo-terminal, typed into step by step.
// The parent owns the master side and the child's process id until it has
// waited for the child.
#include "pty_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace awtest {
namespace {

using Clock = std::chrono::steady_clock;

enum class Got { kData, kClosed, kTimeout };

Got read_some(int fd, std::string *into, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Got::kTimeout;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return Got::kTimeout;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return Got::kClosed;  // EIO once the child has closed the terminal
    into->append(buf, static_cast<size_t>(n));
    return Got::kData;
}

// Waits until the child's line editor has the terminal out of line mode.
bool wait_editing(int master, Clock::time_point deadline) {
    termios t{};
    while (tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON)) {
        if (Clock::now() >= deadline) return false;
        usleep(1000);
    }
    return true;
}

// Plays the script against a started child, then reads to the end and
// waits for the child.
void drive(PtyRun *run, pid_t pid, int master, const std::vector<PtyStep> &script,
           std::chrono::milliseconds wait) {
    size_t seen = 0;
    auto deadline = Clock::now() + wait;
    Got got = Got::kData;
    size_t done = 0;
    for (const PtyStep &s : script) {
        while (got == Got::kData && run->screen.find(s.wait_for, seen) == std::string::npos)
            got = read_some(master, &run->screen, deadline);
        if (got != Got::kData) break;
        seen = run->screen.find(s.wait_for, seen) + s.wait_for.size();
        if (s.once_editing && !wait_editing(master, deadline)) {
            got = Got::kTimeout;
            break;
        }
        const std::string typed = s.compose ? s.compose(run->screen) : s.send;
        if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
            got = Got::kTimeout;
            break;
        }
        ++done;
    }
    run->all_steps = done == script.size();
    while (got == Got::kData) got = read_some(master, &run->screen, deadline);
    // The child closes the terminal only by exiting; a child that is still
    // there at the deadline is ended, never left behind.
    if (got == Got::kTimeout) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    run->closed = got == Got::kClosed;
    run->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PtyRun run_on_pty(const std::function<std::string()> &body, const std::vector<PtyStep> &script,
                  std::chrono::milliseconds wait) {
    PtyRun run;
    int report_pipe[2];
    if (pipe(report_pipe) != 0) return run;
    int master = -1;
    std::fflush(stdout);
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        close(report_pipe[0]);
        std::string r = body();
        std::fflush(stdout);
        if (write(report_pipe[1], r.data(), r.size()) < 0) _exit(2);
        _exit(0);
    }
    close(report_pipe[1]);
    if (pid < 0) {
        close(report_pipe[0]);
        return run;
    }
    drive(&run, pid, master, script, wait);
    char buf[512];
    ssize_t n;
    while ((n = read(report_pipe[0], buf, sizeof buf)) > 0) run.report.append(buf, n);
    close(report_pipe[0]);
    close(master);
    return run;
}

PtyRun run_program_on_pty(const PtyProgram &program, const std::vector<PtyStep> &script,
                          std::chrono::milliseconds wait) {
    PtyRun run;
    // Everything the child needs is built before fork: after it the child
    // only changes folder and calls exec.
    std::vector<std::string> argv_text{program.path};
    argv_text.insert(argv_text.end(), program.args.begin(), program.args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto &kv : program.env)
            if (std::strncmp(*e, (kv.first + "=").c_str(), kv.first.size() + 1) == 0)
                replaced = true;
        if (!replaced) env_text.emplace_back(*e);
    }
    for (const auto &kv : program.env) env_text.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp;
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = program.columns;
    int master = -1;
    std::fflush(stdout);
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        if (!program.cwd.empty() && chdir(program.cwd.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) return run;
    drive(&run, pid, master, script, wait);
    close(master);
    return run;
}

}  // namespace awtest

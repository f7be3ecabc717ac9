// A forkpty driver for tests: the child's standard input, output and error
// are one pseudo-terminal; each step waits until its text has appeared on
// the terminal and only then types its input, since hidden-input readers
// flush what was typed ahead. Every child is waited for; one still running
// at the deadline is killed, never left behind.
#ifndef AW_PTY_DRIVER_H
#define AW_PTY_DRIVER_H

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace awtest {

struct PtyStep {
    using Compose = std::function<std::string(const std::string &screen)>;
    PtyStep(std::string w, std::string s, Compose c = {})
        : wait_for(std::move(w)), send(std::move(s)), compose(std::move(c)) {}

    std::string wait_for;  // text the terminal must show first
    std::string send;      // then typed
    // When set, what is typed is made from the screen so far (for input
    // that depends on what the program printed).
    Compose compose;
    // Typed only once the terminal has left line mode: a line editor may
    // print its prompt before it takes the terminal, and a key the line
    // discipline acts on (Ctrl-D) typed in between never reaches it.
    bool once_editing = false;
};

// A step whose input is for the program's line editor itself.
inline PtyStep editing_step(std::string wait_for, std::string send) {
    PtyStep s(std::move(wait_for), std::move(send));
    s.once_editing = true;
    return s;
}

struct PtyRun {
    std::string screen;      // everything the terminal showed
    std::string report;      // what a function child wrote back
    bool closed = false;     // the child closed the terminal by exiting
    bool all_steps = false;  // every step's text arrived and its input was typed
    int exit_code = -1;      // the exit status; -1 when killed or never started

    bool finished() const { return closed && exit_code == 0; }
};

// A program to run: path, arguments after the path, variables added to (or
// replacing in) this process's environment, and the working folder.
struct PtyProgram {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd;
    unsigned short columns = 400;  // wide, so line editors do not wrap
};

constexpr std::chrono::milliseconds kPtyWait{20000};

// Runs body in a forked child; its returned text comes back in report.
// Only for single-threaded test programs: the child runs code after fork.
PtyRun run_on_pty(const std::function<std::string()> &body, const std::vector<PtyStep> &script,
                  std::chrono::milliseconds wait = kPtyWait);

// Runs a program on the terminal; safe in threaded test programs, since the
// child only calls exec.
PtyRun run_program_on_pty(const PtyProgram &program, const std::vector<PtyStep> &script,
                          std::chrono::milliseconds wait = kPtyWait);

}  // namespace awtest

#endif

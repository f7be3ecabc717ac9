// The shell's run flag, the keepalive thread's event base and the stop
// that a signal handler calls. The shell itself (cli_start) lives in the
// shell library; the program hands it to mgmt_main.
#ifndef AMBERW_SHELL_RUN_H
#define AMBERW_SHELL_RUN_H

#include <atomic>
#include <csignal>

struct event_base;

namespace amberw {

extern volatile sig_atomic_t global_run;
// The keepalive thread's event base, published once it exists.
extern std::atomic<event_base *> main_evbase;

// Async-signal-safe: clears global_run and closes standard input.
void cli_stop();

}  // namespace amberw

#endif

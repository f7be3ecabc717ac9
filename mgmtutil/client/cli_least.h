// The shell's least form until the command shell lands: it waits for
// cli_stop (a signal) or the end of standard input, then breaks the
// keepalive thread's loop. Main thread; cli_stop runs in a signal handler.
#ifndef AMBERW_CLI_LEAST_H
#define AMBERW_CLI_LEAST_H

#include <atomic>
#include <csignal>

struct event_base;

namespace amberw {

extern volatile sig_atomic_t global_run;
// The keepalive thread's event base, published once it exists.
extern std::atomic<event_base *> main_evbase;

int cli_start();
// Async-signal-safe: clears global_run and closes standard input.
void cli_stop();

}  // namespace amberw

#endif

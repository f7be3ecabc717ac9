/* start_daemon: signals, TLS contexts, listener descriptions and the hand-over
 * to the connection layer; and the seam through which start-up and shut-down
 * reach subsystems that live outside this library. Everything here runs on
 * the main thread, except sighandler (any thread, async-signal-safe). */
#ifndef AW_DAEMON_START_H
#define AW_DAEMON_START_H

#include <cstdint>

#include "daemon_conf.h"
#include "run_plan.h"

/* The program's subsystems; the program fills run and request_exit (the
 * routing library's install_server_subsystems). */
extern DaemonSubsystems daemon_subsystems;

/* Sets bit 1 << sig in gSignal; every signal but SIGUSR1 also asks the
 * connection layer to stop. */
void sighandler(int sig);

/* Fills the listener block and the rest of the plan from `conf`; 0, or -1
 * after "Unsupported Listen socket type". */
int init_daemon(DaemonRunPlan *plan);

/* Runs the daemon until it stops: 0 after an orderly stop, -1 when start-up
 * failed (signals, TLS contexts, listeners, connection layer). */
int start_daemon(void);

#endif

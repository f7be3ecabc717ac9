/* Runs the daemon's server side: the connection layer's settings, the load
 * balancer, the primary server, the listeners and the nine callbacks, then
 * the layer itself until it stops. Main thread. */
#ifndef AW_SERVER_RUN_H
#define AW_SERVER_RUN_H

#include "run_plan.h"

/* daemon_subsystems.run: 0 after an orderly stop, -1 when the primary
 * server could not be added. */
int server_run(const DaemonRunPlan *plan);

/* Fills the program's subsystem table with this library's entries. */
void install_server_subsystems(DaemonSubsystems *subsystems);

#endif

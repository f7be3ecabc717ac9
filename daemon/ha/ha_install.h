/* Wires the cluster-wide operations into the daemon at start-up (main
 * thread, before the connection layer runs): the always-auth slots and the
 * stop-time clean-up through the subsystem table, and the audit lookup of
 * the e2e layer. */
#ifndef AW_HA_INSTALL_H
#define AW_HA_INSTALL_H

#include "run_plan.h"

void install_ha_subsystems(DaemonSubsystems *subsystems);

#endif

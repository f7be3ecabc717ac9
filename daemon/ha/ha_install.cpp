// Start-up wiring of the cluster-wide operations (see ha_install.h).
#include "ha_install.h"

#include "always_auth.h"
#include "e2e_handle.h"
#include "op_context.h"

void install_ha_subsystems(DaemonSubsystems *subsystems) {
    subsystems->init_always_auth = init_always_auth;
    subsystems->cleanup_ha_ops_list = cleanup_ha_ops_list;
    e2e_set_op_audit_lookup(ha_op_audit_lookup);
}

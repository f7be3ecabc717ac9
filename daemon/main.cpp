// kst_client_daemon: the client daemon program. The start sequence lives in
// the daemon libraries; this file only chooses the program's subsystems.
#include "daemon_main.h"
#include "daemon_start.h"
#include "ha_install.h"
#include "server_run.h"
#include "wiping_alloc.h"

int main(int argc, char **argv) {
    install_wiping_libevent_alloc();
    install_server_subsystems(&daemon_subsystems);
    install_ha_subsystems(&daemon_subsystems);
    return kst_client_daemon_main(argc, argv);
}

// amberw_mgmt_util: the management utility (see client/startup.h), its
// shell on top (shell/cli_shell.h).
#include "cli_shell.h"
#include "startup.h"

int main(int argc, char **argv) {
    return amberw::mgmt_main(argc, argv, amberw::cli_start);
}

// amberw_mgmt_util: the management utility (see client/startup.h).
#include "startup.h"

int main(int argc, char **argv) {
    return amberw::mgmt_main(argc, argv);
}

// pacerate: the performance test tool of the HSM cluster.
#include "driver.h"

int main(int argc, char **argv) {
    return perftool::pacerate_main(argc, argv);
}

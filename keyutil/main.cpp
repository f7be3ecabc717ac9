// Zym3Util: the key management shell.
#include "modes.h"

int main(int argc, char **argv) {
    return keyutil::keyutil_main(argc, argv);
}

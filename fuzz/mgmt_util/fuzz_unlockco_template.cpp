// Fuzz target: the unlockCO template reader on any text, for every server
// id; a path it returns is terminated and shorter than its 256 bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = memfd_create("unlockco", 0);
    static FILE *quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    for (uint32_t id = 0; id <= 32; ++id) {
        char *p = amberw::get_unlockCO_sign_path_for_node(path, id);
        if (!p) continue;
        size_t n = strnlen(p, 256);
        if (n == 0 || n >= 256) std::abort();
        std::free(p);
    }
    return 0;
}

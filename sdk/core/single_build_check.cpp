// Load-time check of the shared SDK libraries: a program that loads two SDK
// builds (say libzym2_client.so and libzym2_direct.so) would run requests
// through whichever defined a symbol first. It stops with a message
// instead. Runs once per loaded library, before main.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

__attribute__((constructor)) void zym2_check_single_build() {
    static const char *const kBuilds[] = {"client", "daemon", "direct"};
    std::string found;
    int count = 0;
    for (const char *build : kBuilds) {
        std::string marker = std::string("zym2_sdk_build_") + build;
        if (!dlsym(RTLD_DEFAULT, marker.c_str())) continue;
        found += count++ ? std::string(" and ") + build : std::string(build);
    }
    if (count < 2) return;
    std::fprintf(stderr,
                 "libzym2: this program loads more than one SDK build (%s); link exactly one "
                 "of zym2-client, zym2-daemon and zym2-direct\n",
                 found.c_str());
    _exit(1);
}

}  // namespace

// Fuzz target: the configuration reader on any text. A file is accepted
// whole or not at all; an accepted one holds only terminated texts within
// their fields and ports, nonce sizes and counts within their ranges.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mgmt_config.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool terminated(const char *field, size_t size) {
    return std::memchr(field, 0, size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = memfd_create("mgmt-conf", 0);
    static FILE *quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    using amberw::conf;
    if (amberw::parse_config(path) != 0) {
        check(conf.count == 0);
        return 0;
    }
    check(conf.count >= 0 && conf.count <= amberw::kMaxServers);
    for (int i = 0; i < conf.count; ++i) {
        const amberw::ServerConfig &s = conf.servers[i];
        if (!s.enable) continue;
        check(terminated(s.hostname, sizeof s.hostname) && terminated(s.CApath, sizeof s.CApath) &&
              terminated(s.owner_cert_path, sizeof s.owner_cert_path) &&
              terminated(s.e2e_mutual_auth_pkey, sizeof s.e2e_mutual_auth_pkey));
        check(s.port >= 1 && s.port <= 65535);
        check(s.nonce_size == 4 ||
              (s.nonce_size >= 8 && s.nonce_size <= 128 && s.nonce_size % 8 == 0));
        check(std::strlen(s.hostname) < sizeof s.name);
        check((s.e2e_mutual_auth_cert_path[0] != 0) == (s.e2e_mutual_auth_pkey[0] != 0));
    }
    return 0;
}

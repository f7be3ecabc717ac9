// A TCP port on 127.0.0.1 that nothing listens on right now, for servers
// under test that take no port 0 (the daemon's application listener).
//
// The port is only known free when picked; the server binds it later. A
// port from the range the system hands out for port 0 and for the source
// side of outgoing connections would be taken in between now and then by
// one of the many connections of test programs running at once (seen as
// the daemon's "Port [...] is in use" exit). So the port comes from outside
// that range, from a random start that keeps parallel programs apart.
#ifndef AW_LOOPBACK_PORT_H
#define AW_LOOPBACK_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace aw {

namespace loopback_detail {

// True when a listener could bind `port` on 127.0.0.1 now; `port` 0 binds
// any and returns it in `*bound`.
inline bool bindable(uint16_t port, uint16_t *bound = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;  // as the servers under test bind: a closing connection's port is usable
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (ok && bound)
        ok = getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
             (*bound = ntohs(a.sin_port)) != 0;
    close(fd);
    return ok;
}

}  // namespace loopback_detail

inline uint16_t free_loopback_port() {
    uint32_t lo = 32768, hi = 60999;  // the usual range, when the system does not say
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> lo >> hi) || lo > hi || hi > 65535) lo = 32768, hi = 60999;
    // Candidates: [1024, lo) and (hi, 65535].
    const uint32_t below = lo > 1024 ? lo - 1024 : 0, above = 65535 - hi;
    const uint32_t count = below + above;
    if (count > 0) {
        std::random_device seed;
        std::mt19937 pick(seed() ^ static_cast<uint32_t>(getpid()));
        uint32_t at = std::uniform_int_distribution<uint32_t>(0, count - 1)(pick);
        for (uint32_t tried = 0; tried < count && tried < 2000; ++tried, at = (at + 1) % count) {
            uint32_t port = at < below ? 1024 + at : hi + 1 + (at - below);
            if (loopback_detail::bindable(static_cast<uint16_t>(port)))
                return static_cast<uint16_t>(port);
        }
    }
    uint16_t port = 0;  // nothing free outside the range: any free port
    return loopback_detail::bindable(0, &port) ? port : 0;
}

}  // namespace aw

#endif

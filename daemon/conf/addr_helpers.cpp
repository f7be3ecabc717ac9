// IP literal parsing and printing (see addr_helpers.h). The daemon's log is
// referenced weakly: a program without that log (the management utility)
// links these helpers and gets no error lines from them.
#include "addr_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "log.h"

#pragma weak aw_log

// LOG_ERR when the program has the daemon's log.
#define ADDR_LOG_ERR(...)                  \
    do {                                   \
        if (&aw_log) LOG_ERR(__VA_ARGS__); \
    } while (0)

// Converts between address text and binary form with inet_pton and inet_ntop, trying IPv4 first
// and IPv6 second. Numeric literals alone are accepted: a host name gives 0 and nothing is looked
// up. The functions keep no state of their own and hand results back through the caller's buffers.
int get_addr_fam(const char *addr, uint16_t *family) {
    unsigned char bin[16];
    if (!addr) return 0;
    if (inet_pton(AF_INET, addr, bin) == 1) {
        *family = AF_INET;
        return 1;
    }
    if (inet_pton(AF_INET6, addr, bin) == 1) {
        *family = AF_INET6;
        return 1;
    }
    return 0;
}

int validate_ip_and_get_addr_fam(char *addr, size_t size, uint16_t *family) {
    unsigned char bin[16];
    if (!addr) return 0;
    if (inet_pton(AF_INET, addr, bin) == 1) {
        if (family) *family = AF_INET;
        return 1;
    }
    if (inet_pton(AF_INET6, addr, bin) != 1) return 0;
    // Written to a local buffer first, so addr keeps its old text when the canonical form does not
    // fit in size with its terminator.
    char canon[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, bin, canon, sizeof canon) || std::strlen(canon) >= size) {
        ADDR_LOG_ERR("inet_ntop error failed, err: %s", std::strerror(errno ? errno : ENOSPC));
        return 0;
    }
    std::memcpy(addr, canon, std::strlen(canon) + 1);
    if (family) *family = AF_INET6;
    return 1;
}

int compare_ip(const char *a, const char *b, uint16_t family_a, uint16_t family_b) {
    if (!a || !b || family_a != family_b) return 0;
    // Zeroed because an IPv4 address fills 4 of the 16 bytes and the comparison covers all of
    // them. "0:0:0:0:0:0:0:1" and "::1" give the same bytes and so compare equal.
    unsigned char bin_a[16] = {0}, bin_b[16] = {0};
    if (inet_pton(family_a, a, bin_a) != 1 || inet_pton(family_a, b, bin_b) != 1) return 0;
    return std::memcmp(bin_a, bin_b, sizeof bin_a) == 0;
}

char *get_port_and_hostname(const struct sockaddr *sa, char *buf, uint16_t *port, size_t size,
                            uint16_t family) {
    // Stays null for a family other than these two; that skips inet_ntop, leaves the port unset
    // and reports EAFNOSUPPORT.
    const void *src = nullptr;
    if (family == AF_INET) {
        auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        *port = ntohs(in->sin_port);
        src = &in->sin_addr;
    } else if (family == AF_INET6) {
        auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        *port = ntohs(in6->sin6_port);
        src = &in6->sin6_addr;
    }
    if (!src || !inet_ntop(family, src, buf, static_cast<socklen_t>(size))) {
        ADDR_LOG_ERR("inet_ntop error failed, err: %s", std::strerror(src ? errno : EAFNOSUPPORT));
        return nullptr;
    }
    return buf;
}

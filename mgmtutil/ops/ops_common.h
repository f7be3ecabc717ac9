// What every per-server operation shares: selecting the server for the
// SDK's request hook, the short and per-server forms of its messages, and
// big-endian words of the bodies it builds. Shell thread.
#ifndef AMBERW_OPS_COMMON_H
#define AMBERW_OPS_COMMON_H

#include <cstddef>
#include <cstdint>

#include "server_conn.h"

namespace amberw {

constexpr uint32_t kNoMemory = 0x40000101, kBadBuffers = 0x40000102, kOutOfBounds = 0x44400085;
constexpr uint32_t kHandleMask = 0x3fffffff;
constexpr int kOpTimeoutMs = 120000;

// Points the SDK's request hook at the server, end to end when it is.
void select_server(ServerConn *s);
const char *server_host(const ServerConn *s);

// "<op> failed: <text>\n", or "<op> failed on server <id>(<host>): <text>\n"
// when not single.
void print_failed(int single, const ServerConn *s, const char *op, const char *text);
// "<op> success\n", or "<op> success on server <id>(<host>)\n".
void print_success(int single, const ServerConn *s, const char *op);

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline uint32_t get_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint16_t get_be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace amberw

#endif

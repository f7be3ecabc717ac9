// What every per-server operation shares: selecting the server for the
// SDK's request hook, the short and per-server forms of its messages, and
// big-endian words of the bodies it builds. Shell thread.
#ifndef AMBERW_OPS_COMMON_H
#define AMBERW_OPS_COMMON_H

#include <cstddef>
#include <cstdio>
#include <cstdint>

#include "request_channel.h"
#include "server_conn.h"

namespace amberw {

constexpr uint32_t kNoMemory = 0x40000101, kBadBuffers = 0x40000102, kOutOfBounds = 0x44400085;
constexpr uint32_t kHandleMask = 0x3fffffff;
constexpr int kOpTimeoutMs = 120000;

// The closer of a FILE held but not owned (stdout).
inline int no_close(FILE *) {
    return 0;
}

inline bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Points the SDK's request hook at the server, end to end when it is.
void select_server(ServerConn *s);
const char *server_host(const ServerConn *s);

// "<op> failed: <text>\n", or "<op> failed on server <id>(<host>): <text>\n"
// when not single.
void print_failed(int single, const ServerConn *s, const char *op, const char *text);
// The failure (with the HSM's status text) or the success line; rc.
int report_result(int single, const ServerConn *s, const char *op, uint32_t rc);
// "<op> success\n", or "<op> success on server <id>(<host>)\n".
void print_success(int single, const ServerConn *s, const char *op);

// One request this utility builds itself: class 'V', the body as the one
// input, one answer buffer of `answer_len`, 120 s, the session handle in
// the record, with the server's end-to-end choice. The transport's result;
// *answer holds what came (from the status word on).
int own_request(ServerConn *s, uint16_t opcode, const Bytes &body, uint32_t answer_len,
                Bytes *answer);

// The verdict on an own request's answer: the transport's code after
// `transport_fmt` (with result_to_string), -1 for an answer shorter than
// `min` after `short_line`, else the big-endian status after `status_fmt`
// (with Zym2ResultAsString) when it is not 0.
struct AnswerLines {
    const char *transport_fmt;
    const char *short_line;
    const char *status_fmt;
};
int answer_verdict(int rc, const Bytes &answer, size_t min, const AnswerLines &lines);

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

// Sending and receiving whole messages on a thread connection, with the
// transport's time limits. Every function runs under the connection's mutex.
#ifndef ZYM2_SOCKET_IO_H
#define ZYM2_SOCKET_IO_H

#include <cstddef>
#include <cstdint>

#include "thread_conn.h"

// Time limits are given in seconds; a second lasts this many milliseconds
// (1000; tests shorten it to reach the limits quickly).
uint32_t transport_second_ms();
void transport_set_second_ms(uint32_t ms);

constexpr uint32_t kBlockingFloorSeconds = 60;
constexpr uint32_t kServiceWaitSeconds = 60;
constexpr uint32_t kReplyMarginSeconds = 30;
constexpr uint32_t kClusterExtraSeconds = 300;

// Writes the whole message within `limit_s` seconds of no progress.
// 0, 0x40000041 time-out, 0x40000042 failed, 0x40000043 peer down.
StatusCode send_timeout(int fd, const uint8_t *msg, size_t len, uint32_t limit_s);

// One received message: header and payload (malloc'ed, caller frees).
struct ReceivedMsg {
    DaemonMsgHeader header{};
    uint8_t *payload = nullptr;
    uint32_t payload_len = 0;
};

// Reads until the message with req_id `awaited` arrives, storing answers of
// this thread's non-blocking requests and dropping others. `nonblocking`
// exchanges wait only for what is already there.
StatusCode socket_recv(ThreadConn *c, uint32_t awaited, uint32_t limit_s, bool nonblocking,
                       ReceivedMsg *out);

// Stores an answer in its pending record: outputs in order, bounded by the
// recorded sizes and the payload; the record's status becomes the answer's.
void pending_store_answer(PendingRequest *p, const DaemonMsgHeader &h, const uint8_t *payload,
                          uint32_t len);

#endif

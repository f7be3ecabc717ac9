// Sending and receiving whole messages on a thread connection, with the
// transport's time limits. Every function runs under the connection's mutex.
#ifndef ZYM2_SOCKET_IO_H
#define ZYM2_SOCKET_IO_H

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "thread_conn.h"

// The calls the transport's I/O goes through. Tests replace entries to
// inject short writes, sockets that stay full and failed allocations;
// nothing else changes them.
struct TransportCalls {
    ssize_t (*send)(int fd, const void *buf, size_t len, int flags);
    int (*poll)(pollfd *fds, nfds_t nfds, int timeout_ms);
    void *(*calloc)(size_t count, size_t size);
};
extern TransportCalls transport_calls;

// Time limits are given in seconds; a second lasts this many milliseconds
// (1000; tests shorten it to reach the limits quickly).
uint32_t transport_second_ms();
void transport_set_second_ms(uint32_t ms);

constexpr uint32_t kBlockingFloorSeconds = 60;
constexpr uint32_t kServiceWaitSeconds = 60;
constexpr uint32_t kReplyMarginSeconds = 30;
constexpr uint32_t kClusterExtraSeconds = 300;

// Writes the whole message within `limit_s` seconds of no progress; *sent
// counts the bytes written, also on failure.
// 0, 0x40000041 time-out, 0x40000042 failed, 0x40000043 peer down.
StatusCode send_timeout(int fd, const uint8_t *msg, size_t len, uint32_t limit_s, size_t *sent);

// Sends one whole message (header first) on the connection. Part of a
// message left at the daemon would make it read the next one as its rest:
// a failure after some bytes went out closes the connection.
StatusCode send_message(ThreadConn *c, const uint8_t *msg, size_t len, uint32_t limit_s);

// Closes a connection whose stream is out of step; the exchange's caller
// drops the record, so the thread's next call connects again.
void break_stream(ThreadConn *c);

// One received message: header and payload (malloc'ed, caller releases).
struct ReceivedMsg {
    DaemonMsgHeader header{};
    uint8_t *payload = nullptr;
    uint32_t payload_len = 0;
};

// Messages and answers carry passwords and key material: every buffer that
// held one is wiped before it is freed.
void free_wiped(void *p, size_t len);
void release_payload(ReceivedMsg &m);
// The payload a connection's receive state holds (a message cut so far).
void release_recv_payload(RecvState &rs);

// The answer an exchange waits for. A service call that names an earlier
// request's id also matches on class and call type, so that a late answer
// of that request is not taken for the service's; a poll takes only an
// answer marked non-blocking, so that a late answer of such a service call
// is not taken for the request's.
struct Awaited {
    uint32_t req_id;
    uint32_t reply_len = 0;  // payload length the request asked for
    int msg_type = -1;       // -1: any
    int operation = -1;      // -1: any
    int nonblocking = -1;    // -1: any
};

// Reads until the awaited answer arrives, storing answers of this thread's
// non-blocking requests and dropping others. `nonblocking` exchanges wait
// only for what is already there. An answer announcing more payload than
// its request can have is refused (0x4000004b) and the stream closed.
StatusCode socket_recv(ThreadConn *c, const Awaited &w, uint32_t limit_s, bool nonblocking,
                       ReceivedMsg *out);

// Stores an answer in its pending record: outputs in order, bounded by the
// recorded sizes and the payload; the record's status becomes the answer's.
void pending_store_answer(PendingRequest *p, const DaemonMsgHeader &h, const uint8_t *payload,
                          uint32_t len);

#endif

// A thread's connection to the daemon and the process-wide table that holds
// them. Lock order: the SDK start-up lock, sync_free_cli_th_tbl_lock,
// cli_th_tbl_lock, a bucket's mutex; and sync_free_cli_th_tbl_lock, then a
// ThreadConn's mutex, which is held for one whole exchange with nothing else
// locked while it is held. A bucket is locked only under
// sync_free_cli_th_tbl_lock or cli_th_tbl_lock.
#ifndef ZYM2_THREAD_CONN_H
#define ZYM2_THREAD_CONN_H

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>

#include "zym2_api.h"
#include "zym2_client.h"

constexpr uint32_t kPendingBuckets = 100;
constexpr uint32_t kThreadBuckets = 1000;
constexpr uint32_t kFirstBlockingId = 0x40000000;
constexpr uint32_t kLastBlockingId = 0xFFFFFFFE;
constexpr uint32_t kLastNonblockingId = 0x3FFFFFFF;

// Lets the next exchange finish a message that a time-out cut.
struct RecvState {
    uint8_t partial = 0;
    uint8_t in_header = 0;
    // Unsigned: a payload may announce up to 4 GiB - 1 bytes.
    uint32_t remaining = 0;
    uint32_t received = 0;
    DaemonMsgHeader header{};
    uint8_t *payload = nullptr;
};

// One per thread and process. The mutex guards every other field once the
// record is in the table. When the thread that registered the application
// ends, the whole record (socket, id counters, receive state, requests
// still unanswered) is kept for the next thread, since the daemon may still
// be sending on that stream.
struct ThreadConn {
    pthread_t thread{};
    pid_t pid = 0;
    uint32_t blocking_id = kFirstBlockingId;
    uint32_t nonblocking_id = 0;
    int fd = -1;
    PendingRequest *pending_head[kPendingBuckets] = {};
    PendingRequest *pending_tail[kPendingBuckets] = {};
    std::mutex mutex;
    ThreadConn *next = nullptr;
    RecvState recv_state;
    ClientUniqueInfo cli_unique{};
    uint8_t is_master = 0;
    int64_t rcv_timeout_us = -1;  // what SO_RCVTIMEO is set to now
    // Largest reply payload any request on this stream asked for: no answer
    // can announce more (plus one header's worth of slack).
    uint32_t max_reply_len = 0;
    // The stream is out of step with the daemon (half a request sent, or an
    // answer not read whole): the connection is closed after the exchange.
    uint8_t broken = 0;
};

struct CliThreadsTable {
    struct Bucket {
        std::mutex mutex;
        ThreadConn *head = nullptr;
    } buckets[kThreadBuckets];
};

// Request ids: blocking 0x40000000..0xFFFFFFFE, non-blocking 0..0x3FFFFFFF,
// each range wrapping to its start. Caller holds the connection's mutex.
inline uint32_t next_blocking_id(ThreadConn *c) {
    uint32_t id = c->blocking_id;
    c->blocking_id = id == kLastBlockingId ? kFirstBlockingId : id + 1;
    return id;
}
inline uint32_t next_nonblocking_id(ThreadConn *c) {
    uint32_t id = c->nonblocking_id;
    c->nonblocking_id = id == kLastNonblockingId ? 0 : id + 1;
    return id;
}
// Moves the non-blocking counter past ids that a pending record still holds
// (a request never polled keeps its record, and its answer may yet come).
void skip_held_nonblocking_ids(ThreadConn *c);

extern std::mutex sync_free_cli_th_tbl_lock;
extern std::mutex cli_th_tbl_lock;

// Finds or connects the calling thread's record; 0, 0x40000040 or -1.
// Caller holds sync_free_cli_th_tbl_lock.
StatusCode get_thread_info_and_create(ThreadConn **out);

// Drops the records a parent process left behind in a forked child.
void fork_cleanup_if_needed();
// This process's id, kept up to date across fork() without a system call
// on every request.
pid_t current_pid();

// The process's unique info as a thread connection should send it: the
// registered info, or none while no registration has been answered. Read
// under sync_free_cli_th_tbl_lock, it belongs to the table a look-up finds.
ClientUniqueInfo registered_cli_unique();
// Stores the info a registration answer brought.
void publish_cli_unique(const ClientUniqueInfo &info);

// Registration claim on the process's unique info.
StatusCode claim_registration();
void release_claim();

// True while a thread table exists.
bool threads_table_exists();
// Resolves the endpoint for a table just made: 0, 0x4000004a no table,
// 0x40000040 no endpoint.
StatusCode resolve_endpoint_for_table();

// Frees one record: its socket, pending requests and received payload.
void free_thread_conn(ThreadConn *c);

// The current table (none: null). Stable while the caller holds
// sync_free_cli_th_tbl_lock or cli_th_tbl_lock.
CliThreadsTable *current_threads_table();

// Pending requests of one connection; caller holds its mutex.
PendingRequest *pending_find(ThreadConn *c, uint32_t id);
// As pending_find, but never a request of a thread that ended.
PendingRequest *pending_find_live(ThreadConn *c, uint32_t id);
void pending_append(ThreadConn *c, PendingRequest *p);
void pending_remove(ThreadConn *c, PendingRequest *p);
void pending_free_all(ThreadConn *c);
// The thread that sent these requests ended: answered records go, the
// others keep only their id, so that their answers are dropped when they
// come and the id is not given out again meanwhile.
void pending_abandon_all(ThreadConn *c);
bool pending_abandoned(const PendingRequest *p);

#endif

/* State and helpers shared by the connection layer's own files (and its
 * tests); the daemon uses libevmulti.h, connection.h and loadbalancer.h.
 * Locks: sysResourcesLock (registry), zombieConnsLock (closed-connection
 * list, before a connection's lock), cls.mutex (connected lists, alone or
 * before a connection's lock), relLock (bufferevent release; before
 * listenon_conn_lock, cls.mutex, a pool's mutex and wrr_lock), a pool's
 * mutex (before a connection's lock and wrr_lock). */
#ifndef AW_NET_INTERNAL_H
#define AW_NET_INTERNAL_H

#include <event2/util.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "connection.h"
#include "libevmulti.h"
#include "loadbalancer.h"
#include "registry.h"
#include "workqueue.h"

struct EventThread {
    SysResource rsrc; /* registered with kind RSRC_THREAD */
    Worker *worker;
    struct event_base *evbase;   /* NULL for the server-state thread */
    LbPool pool;                 /* server connections assigned to this thread */
    uint8_t in_pool;             /* an element of threadPool */
    std::atomic<uint8_t> exited; /* set last by the job's clean-up */
};

/* Every connection that has connected, and the TLS ones among them; and
 * the accepted connections not yet announced to the daemon, whose set-up
 * (a TLS handshake) has a time limit. */
struct ConnectedLists {
    pthread_mutex_t mutex;
    DListNode *all;
    DListNode *ssl;
    DListNode *accepting;
};

extern LibevMultiConfig initConfig;
extern struct event_base *main_evbase;
// The layer's stop request. A stop asked after a run ended belongs to that
// run: it is dropped, so it cannot end the next run at its start. One atomic,
// set from signal handlers too.
class StopFlag {
  public:
    bool load() const { return phase_.load() == kAsked; }
    void ask() {  // a stop of a run that is over is no stop of the next
        int idle = kIdle;
        phase_.compare_exchange_strong(idle, kAsked);
    }
    void run_ended() { phase_.store(kOver); }
    void run_starts() {  // keeps a stop asked before the run
        int over = kOver;
        phase_.compare_exchange_strong(over, kIdle);
    }

  private:
    enum : int { kIdle, kAsked, kOver };
    std::atomic<int> phase_{kIdle};
    static_assert(std::atomic<int>::is_always_lock_free, "asked from signal handlers");
};
extern StopFlag gExit;
extern EventThread *serverStateHandlerTh;
extern LbPool threadPool;
extern Worker *workqueue;
extern pthread_mutex_t relLock;
extern pthread_mutex_t zombieConnsLock;
extern DListNode *zombieConns;
/* Released connections of the closed-connection list, waiting out their
 * 900 s (zombieConnsLock). */
extern DListNode *releasedConns;
extern ConnectedLists cls;

/* Fatal start-up or allocation failure: logs the condition, releases every
 * registered resource, prints "[site] " and exits with status -1. */
[[noreturn]] void net_assert_fail(int site, const char *condition);

/* Threads and shut-down. */
EventThread *createEventThread(Worker *worker, bool add_to_pool);
void stop_event_thread(EventThread *th);
void releaseAllSysResources();
void on_timeout(evutil_socket_t fd, short what, void *arg);

/* Connection records. */
Connection *conn_alloc();             /* zeroed, fd -1, locks made; not registered */
void conn_register(Connection *conn); /* kind RSRC_CONN */
void conn_free_record(Connection *conn);
bool conn_hold(Connection *conn); /* refused while exiting or neither open nor 0/96 */
void conn_unhold(Connection *conn);
/* Runs the event path with `what` (deferred, on the connection's event
 * thread) under a busy hold; nothing for a connection neither open nor
 * connecting. */
void conn_trigger_event(Connection *conn, short what);
ConnState conn_state(Connection *conn);
/* The thread index that asks for the next thread by round robin. */
constexpr int kAnyThread = 32;
int initConnection(Connection *conn, int thread_index); /* kAnyThread or a thread */
int newConnection(Connection *conn);
struct bufferevent *create_new_bev(Connection *conn);
struct bufferevent *conn_make_bev(Connection *conn, int fd); /* callbacks set */
void conn_set_read_timeout(struct bufferevent *bev, uint32_t ms);
socklen_t sockaddr_length(uint16_t family);
void set_cloexec(int fd);
void set_tcp_nodelay(int fd, uint16_t family); /* TCP sockets only */

/* Writes the whole of buf (left empty) to the bufferevent's socket: at once
 * when nothing is queued, the rest through the bufferevent. 0, or -1 when
 * the rest could not be queued. */
int conn_write(struct bufferevent *bev, struct evbuffer *buf);

/* Closed-connection list; the caller holds zombieConnsLock. */
void zombie_push(Connection *conn);
void zombie_remove(Connection *conn);

/* Closing and release. */
void destroy_conn(Connection *conn); /* zombieConnsLock held */
void releaseConnection(Connection *conn);
void shutdown_ssl_socket(Connection *conn, struct bufferevent *bev);
void conn_close_path(Connection *conn);

/* Read and event callbacks. */
void buffered_on_read(struct bufferevent *bev, void *ctx);
void buffered_on_event(struct bufferevent *bev, short what, void *ctx);
/* The first n bytes of input: in place when contiguous, else a zeroed copy in
 * *copy (the caller frees it). NULL for n == 0 or, with *failed set, when the
 * copy could not be allocated. */
const uint8_t *conn_first_bytes(struct evbuffer *input, size_t n, uint8_t **copy, bool *failed);

/* Listeners. */
int listenon(Connection *conn, uint16_t family, SockAddrArea *addr);
int add_listener_entry(Connection *conn);
void update_listener_conns_list(int enable);
/* A released connection's bufferevent is about to be freed: libevent closes
 * its socket later, on the event thread; closed listeners wait for that. */
void listener_socket_releasing(struct bufferevent *bev);
/* Periodic: reopens closed listeners once a released socket is closed. */
void reopen_listeners_when_closed();
/* Periodic: closes accepted connections whose set-up outlasted its limit. */
void expire_unannounced(const timespec &now);
void del_listenon_conns_list();
Connection *listener_connection(int index); /* in the order they were opened */

/* The load balancer's table, for the pools (a pool's mutex held). */
void wrr_register_conn(int node, int worker, LbElem *elem, bool same_zone);
void wrr_reloadbalance_rem(int worker, const LbElem *elem);
LbElem *wrr_masked_rr_locked(int worker, uint32_t node_mask, int cls, int node_type);

#endif

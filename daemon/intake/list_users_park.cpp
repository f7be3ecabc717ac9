// List-users requests that arrive while no preferred server exists wait
// here (at most one per connection, the message left in the connection's
// input) until a server becomes ready, until 60 s have passed, or until
// their connection goes. listusers_pending_lock is released before a read
// is triggered on a connection.
#include <event2/buffer.h>

#include <cstdlib>
#include <vector>

#include "app_intake.h"
#include "clock.h"
#include "connection.h"
#include "daemon_globals.h"
#include "intake_internal.h"
#include "log.h"
#include "net_settings.h"
#include "pending_reqs.h"
#include "rsrc_tables.h"
#include "server_ctx.h"

namespace {

constexpr int kParkLimitSec = 60;

struct ListUsersPendingEntry {
    ListUsersPendingEntry *prev, *next;
    Connection *conn;
    DaemonMsgHeader header;
    struct timespec parked_at;
    bool expired; /* found by the tick; answered on the connection's thread */
};

pthread_mutex_t listusers_pending_lock = PTHREAD_MUTEX_INITIALIZER;
ListUsersPendingEntry *listusers_pending_head = nullptr;

void unlink_entry(ListUsersPendingEntry *e) {
    if (e->prev)
        e->prev->next = e->next;
    else
        listusers_pending_head = e->next;
    if (e->next) e->next->prev = e->prev;
    e->prev = e->next = nullptr;
}

ListUsersPendingEntry *find_nolock(Connection *conn) {
    for (ListUsersPendingEntry *e = listusers_pending_head; e; e = e->next)
        if (e->conn == conn) return e;
    return nullptr;
}

bool still_open(const ListUsersPendingEntry *e) {
    return is_app_connection_open(e->header.sess_handle, e->conn, &e->parked_at);
}

}  // namespace

ParkState take_parked_if_due(Connection *conn, bool server_ready, DaemonMsgHeader *parked) {
    pthread_mutex_lock(&listusers_pending_lock);
    ListUsersPendingEntry *e = find_nolock(conn);
    ParkState st = PARK_NONE;
    if (e) {
        st = e->expired ? PARK_EXPIRED : PARK_PARKED;
        if (e->expired || server_ready) {
            *parked = e->header;
            unlink_entry(e);
            free(e);
            if (st == PARK_PARKED) st = PARK_NONE;  // dispatched now
        }
    }
    pthread_mutex_unlock(&listusers_pending_lock);
    return st;
}

bool intake_park_list_users(IntakeMsg &m) {
    const char *fn = "add_connid_to_pending_listusers";
    auto *e = static_cast<ListUsersPendingEntry *>(calloc(1, sizeof(ListUsersPendingEntry)));
    if (!e) {
        LOG_ERR_AS(fn, "failed to allocate memory");
        intake_refuse(m, 0x4000004c);
        return true;
    }
    if (aw_clock_monotonic(&e->parked_at) != 0) {
        LOG_ERR_AS(fn, "Failed to get time.");
        free(e);
        intake_refuse(m, 0x4000004c);
        return true;
    }
    e->conn = m.conn;
    e->header = *m.hdr;
    pthread_mutex_lock(&listusers_pending_lock);
    e->next = listusers_pending_head;
    if (e->next) e->next->prev = e;
    listusers_pending_head = e;
    pthread_mutex_unlock(&listusers_pending_lock);
    // A server that became ready since the caller looked has run its pass
    // already: the request would wait for the expiry. Taken back here unless
    // that pass took it (it then reads the connection again).
    pthread_mutex_lock(&preferred_srv_lock);
    const bool ready = preferred_srv != nullptr;
    pthread_mutex_unlock(&preferred_srv_lock);
    if (!ready) return true;
    pthread_mutex_lock(&listusers_pending_lock);
    const bool still_here = find_nolock(m.conn) == e;
    if (still_here) unlink_entry(e);
    pthread_mutex_unlock(&listusers_pending_lock);
    if (!still_here) return true;
    free(e);
    return false;
}

bool pending_list_user_handling(Connection *conn, int flag) {
    if (conn) {
        pthread_mutex_lock(&listusers_pending_lock);
        const bool parked = find_nolock(conn) != nullptr;
        pthread_mutex_unlock(&listusers_pending_lock);
        return parked;
    }
    if (flag == 0) {
        // A server is ready: every parked request is dispatched again on its
        // own connection; entries of connections that are gone are dropped
        // and the pass goes on to the ones behind them.
        for (;;) {
            pthread_mutex_lock(&listusers_pending_lock);
            ListUsersPendingEntry *e = listusers_pending_head;
            if (e) unlink_entry(e);
            pthread_mutex_unlock(&listusers_pending_lock);
            if (!e) return false;
            if (still_open(e)) read_event_on_connid(e->conn);
            free(e);
        }
    }
    timespec now{};
    if (aw_clock_monotonic(&now) != 0) {
        LOG_ERR("Failed to get time");
        return false;
    }
    std::vector<Connection *> due;
    pthread_mutex_lock(&listusers_pending_lock);
    for (ListUsersPendingEntry *e = listusers_pending_head, *next; e; e = next) {
        next = e->next;
        if (e->expired || elapsed_whole_seconds(e->parked_at, now) < kParkLimitSec) continue;
        e->expired = true;
        due.push_back(e->conn);
    }
    pthread_mutex_unlock(&listusers_pending_lock);
    for (Connection *c : due) {
        pthread_mutex_lock(&listusers_pending_lock);
        ListUsersPendingEntry *e = find_nolock(c);
        const DaemonMsgHeader h = e ? e->header : DaemonMsgHeader{};
        const timespec at = e ? e->parked_at : timespec{};
        pthread_mutex_unlock(&listusers_pending_lock);
        if (!e) continue;
        if (is_app_connection_open(h.sess_handle, c, &at)) {
            read_event_on_connid(c);  // drained and answered on its own thread
        } else {
            forget_parked_list_users(c);
        }
    }
    return false;
}

void forget_parked_list_users(Connection *conn) {
    pthread_mutex_lock(&listusers_pending_lock);
    if (ListUsersPendingEntry *e = find_nolock(conn)) {
        unlink_entry(e);
        free(e);
    }
    pthread_mutex_unlock(&listusers_pending_lock);
}

size_t parked_list_users_count(void) {
    size_t n = 0;
    pthread_mutex_lock(&listusers_pending_lock);
    for (ListUsersPendingEntry *e = listusers_pending_head; e; e = e->next) ++n;
    pthread_mutex_unlock(&listusers_pending_lock);
    return n;
}

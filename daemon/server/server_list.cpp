// The server list: creating a record (add_new_server), lookups by node id,
// the worker-connection accessors, closing a server, reconnect requests, the
// load-balancer marks and the release at exit. Any thread; list walks hold
// clust_srv_lock, every record field named in server_ctx.h its mutex.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "addr_helpers.h"
#include "connection.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "loadbalancer.h"
#include "log.h"
#include "pending_reqs.h"
#include "server_ctx.h"

// Keeps each server record on one path. add_new_server fills in a whole record and links it into
// clust_list, and connect_server_record opens its connections as a separate step.
// unlink_server_nolock moves the record to retired_list, and free_server releases it once it is in
// no list. The `linked` mark of clust_link is what tells a listed record from a retired one.
// Closing and reconnecting change the state under the server's mutex, while the load balancer is
// marked per node id, so a replaced record must first ask whether its node now belongs to another
// record.
DListNode *clust_list = nullptr;
namespace {
DListNode *retired_list = nullptr; /* unlinked records not yet released; clust_srv_lock */
}  // namespace
ServerCtx *preferred_srv = nullptr;
pthread_mutex_t ontimeout_pending_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint8_t> pending_servers_to_reconnect{0};
uint8_t handshakes_pending = 0;
uint32_t srv_pending_crypto_bitfield = 0;
uint8_t server_state_thread_active = 0;
std::atomic<uint64_t> sm_cluster_version{0};

namespace {

constexpr const char *kConnType = "daemontoserver";

/* Records a membership update disabled hold no place: the update adds its
 * new servers before it removes them, in the same run. */
int enabled_servers_nolock() {
    int n = 0;
    // The limit applies to this count, not to the list's length: 32 enabled and 2 disabled records
    // count as 32.
    for (DListNode *it = clust_list; it; it = it->next) n += server_of(it)->enabled ? 1 : 0;
    return n;
}

// Stores the port in network byte order, which get_port_number undoes. inet_pton gives 1 only for
// a numeric address of the requested family, so a DNS name makes this return false. Every family
// other than AF_INET6 is parsed as IPv4.
bool fill_sockaddr(ServerCtx *s, const ServerEntry *e) {
    ServerConnConfig &c = s->conn_config;
    c.family = static_cast<uint16_t>(e->address_family);
    if (e->address_family == AF_INET6) {
        c.addr.in6.sin6_family = AF_INET6;
        c.addr.in6.sin6_port = htons(e->port);
        return inet_pton(AF_INET6, e->hostname, &c.addr.in6.sin6_addr) == 1;
    }
    c.addr.in4.sin_family = AF_INET;
    c.addr.in4.sin_port = htons(e->port);
    return inet_pton(AF_INET, e->hostname, &c.addr.in4.sin_addr) == 1;
}

// Two servers on one IP address with different ports are different servers. The address is
// compared only when the ports match.
bool same_address(ServerCtx *s, const char *host, uint16_t family, uint16_t port) {
    return get_port_number(s) == port &&
           compare_ip(s->hostname, host, s->conn_config.family, family);
}

/* Step 6 of the creation: a record of the same address and port. 0 go on,
 * 1 refuse (the old record is disabled). Caller holds clust_srv_lock. */
int replace_same_address(const ServerEntry *e) {
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *old = server_of(it);
        if (!same_address(old, e->hostname, static_cast<uint16_t>(e->address_family), e->port))
            continue;
        if (old->enabled) {
            old->enabled = 0;
            LOG_INF_AS("add_new_server_in_cluster",
                       "Updating exiting server[%s : %d] in the cluster list", e->hostname,
                       e->port);
            // The old record leaves the list before the caller counts, so a replacement fits even
            // in a full list: of 32 enabled records 31 remain, and the new one makes 32.
            unlink_server_nolock(old);  // it lives on for its connections
            return 0;
        }
        LOG_ERR_AS("add_new_server_in_cluster",
                   "Server[%s : %d] is in disabled state in the cluster", e->hostname, e->port);
        return 1;
    }
    return 0;
}

}  // namespace

// Returns 0 with the listed record in `out`, or 1 with `out` null. A caller that passes take_lock
// as 0 must already hold clust_srv_lock. No connection is opened here.
int add_new_server(ServerCtx **out, const ServerEntry *entry, const char *conn_type,
                   int take_lock) {
    const char *fn = "add_new_server_in_cluster";
    *out = nullptr;
    // The zeroed memory matters: the worker list, pending tree and management connection start out
    // null, and both list links start out as not linked.
    auto *s = static_cast<ServerCtx *>(calloc(1, sizeof(ServerCtx)));
    if (!s) {
        LOG_ERR_AS(fn, "zt4k_calloc failed for size: %lu", static_cast<unsigned long>(sizeof *s));
        return 1;
    }
    LOG_INF_AS(fn, "Adding new server to list [%s : %d : %s]", entry->hostname, entry->port,
               conn_type ? conn_type : "");
    if (!conn_type || strcmp(conn_type, kConnType) != 0) {
        LOG_ERR_AS(fn, "Invalid connection type");
        // Plain free is right up to this stage, because free_server would destroy two mutexes that
        // are not initialised yet.
        free(s);
        return 1;
    }
    uint16_t family = 0;
    // The order of these tests counts: the terminator must be found inside the array before the
    // later calls read hostname as a string. A family that differs from the entry's own is
    // refused.
    if (strnlen(entry->hostname, sizeof entry->hostname) >= sizeof entry->hostname ||
        !get_addr_fam(entry->hostname, &family) || family != entry->address_family ||
        !fill_sockaddr(s, entry)) {
        LOG_ERR_AS(fn, "Invalid host name ");
        free(s);
        return 1;
    }
    memcpy(s->hostname, entry->hostname, strlen(entry->hostname) + 1);
    pthread_mutex_init(&s->mutex, nullptr);
    pthread_mutex_init(&s->stats_mutex, nullptr);
    pthread_mutex_lock(&s->mutex);
    // Zero is no ServerState value, so the record needs a real one before others can see it.
    // SRV_DOWN also keeps node_taken_over from counting it as a replacement.
    s->state = SRV_DOWN;
    pthread_mutex_unlock(&s->mutex);
    // A signed -1 in the entry becomes 0xFFFFFFFF here, which equals NODE_ID_UNKNOWN.
    s->nodeid = static_cast<uint32_t>(entry->nodeid);
    s->zoneid = static_cast<uint32_t>(entry->zoneid);
    s->enabled = entry->enabled;
    // List walks get from a node back to its record through `owner`. Each list has its own node,
    // so that moving a record between them needs no allocation.
    s->clust_link.owner = s;
    s->retired_link.owner = s;
    // Complete before the record is listed: other threads walk the list.
    ServerConnConfig &c = s->conn_config;
    c.conn_type = 0;
    c.ssl_ctx = conf.server_ssl ? conf.server_ssl_ctx : nullptr;
    strcpy(c.name, kConnType);
    c.owner = s;
    c.nconns = 1;

    // Replacing, counting and linking happen under one hold of the lock, so no other thread can
    // add a server between the count and the link.
    if (take_lock) pthread_mutex_lock(&clust_srv_lock);
    int rc = replace_same_address(entry);
    // A 33rd enabled record could never be walked by the collecting walks,
    // which keep 32; records the running membership update has disabled
    // leave in the same run.
    if (rc == 0 && enabled_servers_nolock() >= MAX_CLUSTER_SERVERS) {
        LOG_ERR_AS(fn, "Server list is full, not adding [%s : %d]", entry->hostname, entry->port);
        rc = 1;
    }
    if (rc == 0) double_link(&clust_list, &s->clust_link);
    if (take_lock) pthread_mutex_unlock(&clust_srv_lock);
    if (rc != 0) {
        // The mutexes exist by now, so free_server must do the release. If the caller holds
        // clust_srv_lock, this still fits the lock order, as free_server takes preferred_srv_lock
        // after it.
        free_server(s);
        return 1;
    }
    *out = s;
    return 0;
}

int connect_server_record(ServerCtx *server, bool management, bool later) {
    pthread_mutex_lock(&server->mutex);
    ServerConnConfig config = server->conn_config;
    // Neither connection call below runs with the server's mutex held.
    pthread_mutex_unlock(&server->mutex);
    return later ? reconnect_to_server(&config, server, management)
                 : connect_to_server(&config, server, management);
}

// A second call for the same record returns false and changes nothing, so a record cannot enter
// retired_list twice.
bool unlink_server_nolock(ServerCtx *server) {
    if (!server->clust_link.linked) return false;
    delink(&clust_list, &server->clust_link);
    double_link(&retired_list, &server->retired_link);
    return true;
}

bool node_taken_over(ServerCtx *server) {
    bool taken = false;
    pthread_mutex_lock(&clust_srv_lock);
    // A record that is still listed owns its node, so the answer is false without looking at the
    // others.
    if (!server->clust_link.linked) {
        pthread_mutex_lock(&server->mutex);
        uint32_t node = server->nodeid;
        // Released before the walk locks other records, so two server mutexes are never held at
        // once.
        pthread_mutex_unlock(&server->mutex);
        for (DListNode *it = clust_list; it && !taken; it = it->next) {
            ServerCtx *other = server_of(it);
            pthread_mutex_lock(&other->mutex);
            uint32_t st = other->state;
            // SRV_DOWN, SRV_RECONNECT_NOW and SRV_RECONNECT_PENDING lie above SRV_READY in number
            // and must be excluded by name. With the same node id, state 8 gives true, 3 fails the
            // range test, and 9 passes it but is excluded.
            taken = other->nodeid == node && st >= SRV_READY && st != SRV_DOWN &&
                    st != SRV_RECONNECT_NOW && st != SRV_RECONNECT_PENDING;
            pthread_mutex_unlock(&other->mutex);
        }
    }
    pthread_mutex_unlock(&clust_srv_lock);
    return taken;
}

// Only unlinks; the record's memory stays until free_server is called.
void forget_retired_nolock(ServerCtx *server) {
    delink(&retired_list, &server->retired_link);
}

// Null is accepted. Nobody may hold or wait for the record's mutexes, since they are destroyed
// here.
void free_server(ServerCtx *server) {
    if (!server) return;
    pthread_mutex_lock(&preferred_srv_lock);
    // Cleared under its lock before the memory goes, so a reader holding preferred_srv_lock never
    // finds a freed record.
    if (preferred_srv == server) preferred_srv = nullptr;
    pthread_mutex_unlock(&preferred_srv_lock);
    for (DListNode *n = server->workers, *next; n; n = next) {
        // The list node lies inside the block freed next, so its successor has to be read first.
        next = n->next;
        free(n->owner);
    }
    // Requests still pending at exit: their retry copies go with them.
    traverse_tree(
        server->pending_root,
        [](AvlNode *n, void *) { free(reinterpret_cast<ServerPendingReq *>(n)->request); }, nullptr);
    // Must follow the walk above, which reaches the request copies through these nodes.
    free_tree(server->pending_root);
    pthread_mutex_destroy(&server->mutex);
    pthread_mutex_destroy(&server->stats_mutex);
    // What the server gave for the partition's login and the daemon's
    // registration does not stay behind in freed memory.
    OPENSSL_cleanse(server->pek, sizeof server->pek);
    OPENSSL_cleanse(server->nonce, sizeof server->nonce);
    OPENSSL_cleanse(&server->daemon_token, sizeof server->daemon_token);
    free(server);
}

// The newest record is at the head, so it wins when two listed records share a node id. Retired
// records are not found; null means no match.
ServerCtx *get_server_by_nodeid(uint32_t nodeid) {
    ServerCtx *found = nullptr;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it && !found; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        if (s->nodeid == nodeid) found = s;
        pthread_mutex_unlock(&s->mutex);
    }
    pthread_mutex_unlock(&clust_srv_lock);
    return found;
}

uint32_t get_server_nodeid(const ServerCtx *server) {
    return server ? server->nodeid : NODE_ID_UNKNOWN;
}

// Matches on the connection's worker_id, not on the position in the list, and skips nodes without
// a connection.
Connection *get_worker_connid_for_server(ServerCtx *server, int worker) {
    Connection *conn = nullptr;
    pthread_mutex_lock(&server->mutex);
    for (DListNode *n = server->workers; n && !conn; n = n->next) {
        auto *w = static_cast<WorkerConnNode *>(n->owner);
        if (w->conn && w->conn->worker_id == worker) conn = w->conn;
    }
    // Copied under the mutex so that the log call can run after the unlock.
    uint32_t node = server->nodeid;
    pthread_mutex_unlock(&server->mutex);
    if (!conn)
        LOG_ERR_AS("get_worker_connid_for_server_nolock",
                   "Failed to get connid of worker for Server: %u, worker: %d", node, worker);
    return conn;
}

// An unknown node gives null without a log line here; a known node lacking that worker is logged
// by the call below.
Connection *get_worker_connid_from_nodeid(uint32_t nodeid, int worker) {
    ServerCtx *s = get_server_by_nodeid(nodeid);
    return s ? get_worker_connid_for_server(s, worker) : nullptr;
}

// Answers whether the record is still in clust_list. Neither its state nor its connections are
// looked at, so a retired record gives 0.
int is_valid_connected_conn(ServerCtx *server) {
    pthread_mutex_lock(&clust_srv_lock);
    int linked = server->clust_link.linked ? 1 : 0;
    pthread_mutex_unlock(&clust_srv_lock);
    return linked;
}

uint16_t get_port_number(const ServerCtx *server) {
    const SockAddrArea &a = server->conn_config.addr;
    return ntohs(server->conn_config.family == AF_INET6 ? a.in6.sin6_port : a.in4.sin_port);
}

// Without a preferred server `state` is left untouched, so the caller must set it beforehand.
void get_server_fips_state(uint8_t *state) {
    pthread_mutex_lock(&preferred_srv_lock);
    if (preferred_srv) {
        pthread_mutex_lock(&preferred_srv->mutex);
        *state = preferred_srv->fips_state;
        pthread_mutex_unlock(&preferred_srv->mutex);
    }
    pthread_mutex_unlock(&preferred_srv_lock);
}

// The node_taken_over check comes before the mutex is locked, because it takes clust_srv_lock and
// this server's mutex itself.
void close_conn_with_server(ServerCtx *server, uint32_t new_state) {
    // A replaced record's node is its replacement's to mark.
    if (!node_taken_over(server))
        set_wrr_flags(static_cast<int>(server->nodeid), WRR_DISABLED,
                      static_cast<int>(server->zoneid));
    pthread_mutex_lock(&server->mutex);
    server->state = new_state;
    if (server->mgmt_conn) closeConnection(server->mgmt_conn);
    for (DListNode *n = server->workers, *next; n; n = next) {
        // Read before the node is unlinked and its block freed. The worker list is empty when the
        // loop ends.
        next = n->next;
        auto *w = static_cast<WorkerConnNode *>(n->owner);
        if (w->conn) closeConnection(w->conn);
        delink(&server->workers, n);
        free(w);
    }
    pthread_mutex_unlock(&server->mutex);
}

// Closes and opens nothing itself; it marks the server and leaves the work to the periodic duties.
void set_server_reconnect(ServerCtx *server) {
    pthread_mutex_lock(&server->mutex);
    server->state = SRV_RECONNECT_PENDING;
    pthread_mutex_unlock(&server->mutex);
    // The caller may be walking the server list (a send that failed there):
    // the list lock is taken again, and ontimeout_pending_lock, which comes
    // before it, is not taken at all.
    check_preferred_srv_status_clock(nullptr, PREFER_RECHOOSE);
    // Raised last, so whoever sees the flag finds the server's state already set.
    pending_servers_to_reconnect = 1;
}

void release_server_list(void) {
    pthread_mutex_lock(&clust_srv_lock);
    // Each pass takes the current head off the list before freeing it, so no link to freed memory
    // is followed.
    while (clust_list) {
        ServerCtx *s = server_of(clust_list);
        delink(&clust_list, &s->clust_link);
        LOG_DBG("Removing server %p from cluster list", static_cast<void *>(s));
        free_server(s);
    }
    while (retired_list) {
        ServerCtx *s = static_cast<ServerCtx *>(retired_list->owner);
        delink(&retired_list, &s->retired_link);
        free_server(s);
    }
    pthread_mutex_unlock(&clust_srv_lock);
    pthread_mutex_lock(&preferred_srv_lock);
    preferred_srv = nullptr;
    pthread_mutex_unlock(&preferred_srv_lock);
}

void add_server_conns_to_lb(ServerCtx *server) {
    // The record's zone is unsigned, so it is cast to compare with a signed setting: 0xFFFFFFFF
    // compares as -1.
    bool same_zone = static_cast<int32_t>(server->zoneid) == conf.zoneid;
    pthread_mutex_lock(&server->mutex);
    for (DListNode *n = server->workers; n; n = n->next) {
        auto *w = static_cast<WorkerConnNode *>(n->owner);
        if (w->conn) add_server_to_lb(static_cast<int>(server->nodeid), w->conn, same_zone);
    }
    pthread_mutex_unlock(&server->mutex);
}

// The loop only logs. What takes effect is the WRR_LOGGED_IN flag, set once for the whole node
// after the mutex is released; add_server_conns_to_lb is what hands over connections.
void set_server_wrr_login_status(ServerCtx *server) {
    LOG_INF("Added server connections to LB list");
    pthread_mutex_lock(&server->mutex);
    for (DListNode *n = server->workers; n; n = n->next) {
        auto *w = static_cast<WorkerConnNode *>(n->owner);
        LOG_INF("Adding connection to LB-- [%lu] ",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w->conn)));
    }
    pthread_mutex_unlock(&server->mutex);
    set_wrr_flags(static_cast<int>(server->nodeid), WRR_LOGGED_IN,
                  static_cast<int>(server->zoneid));
}

// Clears the node's WRR_LOGGED_IN flag only; the loop logs the connections and removes none of
// them.
void unset_server_wrr_login_status(ServerCtx *server) {
    LOG_INF("Remove server connections from LB list");
    pthread_mutex_lock(&server->mutex);
    for (DListNode *n = server->workers; n; n = n->next) {
        auto *w = static_cast<WorkerConnNode *>(n->owner);
        LOG_INF("Removing connection from LB-- [%lu] ",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w->conn)));
    }
    pthread_mutex_unlock(&server->mutex);
    clear_wrr_flags(static_cast<int>(server->nodeid), WRR_LOGGED_IN,
                    static_cast<int>(server->zoneid));
}

// Statistics are passed on per node id, not per connection, and any nonzero `success` or
// `no_count` counts as true.
void handle_server_result(ServerCtx *server, uint16_t idleness, uint8_t success, uint8_t no_count,
                          int cls) {
    LOG_DBG("Handle server result");
    wrr_update_server_stats(static_cast<int>(server->nodeid), idleness, success != 0, no_count != 0,
                            cls);
}

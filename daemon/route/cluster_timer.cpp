// Applying a taken membership 5 seconds later (the one-shot cluster-info
// timer, main thread): servers the table enables are kept or added and
// connected, every other record is disconnected and removed, and its
// waiting reconnect is cancelled. Holds clust_conf_lock throughout.
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <arpa/inet.h>

#include <cstring>

#include "addr_helpers.h"
#include "cluster_info.h"
#include "connection.h"
#include "daemon_globals.h"
#include "log.h"
#include "net_internal.h"
#include "net_settings.h"
#include "server_callbacks.h"
#include "server_ctx.h"

// Matches port and address but not the node id, so a record is still found after its id has
// changed in the table. It takes no lock: the caller must keep `clust_list` from changing, as the
// timer does with clust_srv_lock.
ServerCtx *find_server_by_address_nolock(const ServerEntry &e) {
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        if (get_port_number(s) == e.port &&
            compare_ip(s->hostname, e.hostname, s->conn_config.family,
                       static_cast<uint16_t>(e.address_family)))
            return s;
    }
    return nullptr;
}

namespace {

// An id outside the range adds no bit to a mask, and the shift stays within the word.
uint32_t node_bit(int32_t node) {
    return node >= 0 && node < MAX_CLUSTER_SERVERS ? 1u << node : 0;
}

void log_entry(const ServerEntry &e, const char *state) {
    LOG_INF("Cluster Info: server[%s], port[%d], nodeid[%d], zoneid[%d], state[%s]", e.hostname,
            e.port, e.nodeid, e.zoneid, state);
}

/* Step 4 for one enabled entry; a new record goes to `added`. */
void verify_server_with_local_servers(const ServerEntry &e, ServerCtx **added, int *n_added) {
    ServerCtx *s = find_server_by_address_nolock(e);
    // An entry with the id CLUSTER_NODE_ADD gets a new record even when its address is already
    // known; the existing record is kept as well.
    bool add = !s || e.nodeid == static_cast<int32_t>(CLUSTER_NODE_ADD);
    if (s) {
        // Undoes the clearing by disable_all_server_nodes; without it remove_disabled would take
        // the record out.
        s->enabled = e.enabled;
        pthread_mutex_lock(&s->mutex);
        uint32_t state = s->state;
        if (static_cast<int32_t>(s->nodeid) == e.nodeid &&
            static_cast<int32_t>(s->zoneid) == e.zoneid) {
            LOG_INF_AS("verify_server_with_local_servers",
                       "Server[%s:%d], partition name:%s already present in cluster with "
                       "nodeid:%u, zoneid:%u, state:%d",
                       e.hostname, e.port, s->partition_name, s->nodeid, s->zoneid,
                       static_cast<int>(state));
        } else {
            LOG_INF_AS("verify_server_with_local_servers",
                       "Server[%s:%d], partition name:%s already present in cluster list with "
                       "different nodeid:%u, zoneid:%u, state:%d (received nodeid:%u, zoneid:%u "
                       "from cluster info message)",
                       e.hostname, e.port, s->partition_name, s->nodeid, s->zoneid,
                       static_cast<int>(state), static_cast<unsigned>(e.nodeid),
                       static_cast<unsigned>(e.zoneid));
            // Only a record that is down takes over the new ids. One in another state keeps its
            // old ids, and the enabled mask then gets the bit of the old node id, not of the
            // received one.
            if (state == SRV_DOWN) {
                s->nodeid = static_cast<uint32_t>(e.nodeid);
                s->zoneid = static_cast<uint32_t>(e.zoneid);
            }
        }
        pthread_mutex_unlock(&s->mutex);
        enabled_node_id_mask |= node_bit(static_cast<int32_t>(s->nodeid));
    } else {
        enabled_node_id_mask |= node_bit(e.nodeid);
    }
    // The mask bit is set by now, so it stays even when there is no room for another record or
    // adding one fails.
    if (!add || *n_added >= MAX_CLUSTER_SERVERS) return;
    ServerCtx *fresh = nullptr;
    if (add_new_server(&fresh, &e, "daemontoserver", 0) == 0) added[(*n_added)++] = fresh;
}

/* Cancels the record's connection that waits to reconnect, so that its
 * release frees the record. Chosen by its owner: records of one address
 * (one replaced while still connected) may each have connections there. */
void remove_server_from_zombielist(ServerCtx *s) {
    Connection *found = nullptr;
    uint16_t port = get_port_number(s);
    pthread_mutex_lock(&zombieConnsLock);
    for (DListNode *n = zombieConns; n && !found; n = n->next) {
        auto *c = static_cast<Connection *>(n->owner);
        char host[INET6_ADDRSTRLEN] = "";
        uint16_t cport = 0;
        pthread_mutex_lock(&c->lock);
        // The owner and state are read under the connection's own lock, which is taken inside
        // zombieConnsLock; keep that order. Address and port are compared as a further condition
        // below.
        bool idle = c->state == ConnState::Idle && c->owner == s;
        pthread_mutex_unlock(&c->lock);
        if (!idle || !get_port_and_hostname(&c->addr.sa, host, &cport, sizeof host, c->family))
            continue;
        LOG_DBG_AS("compare_server", "INET %s:%d", host, cport);
        if (cport != port || !compare_ip(host, s->hostname, c->family, s->conn_config.family))
            continue;
        pthread_mutex_lock(&c->lock);
        // The connection is only marked closed, stamped with the time and silenced. It stays in
        // the list, and nothing is freed here.
        c->state = ConnState::Closed;
        c->zombie_time = monotonic_now();
        if (c->buf_ev) bufferevent_disable(c->buf_ev, EV_READ | EV_WRITE);
        pthread_mutex_unlock(&c->lock);
        LOG_INF("Setting conn %p for cleanup", static_cast<void *>(c));
        found = c;
    }
    pthread_mutex_unlock(&zombieConnsLock);
    if (!found) return;
    // Reached after zombieConnsLock has been released, so the record's mutex is not taken inside
    // it. Without a waiting connection `n_conn_down` keeps its value.
    pthread_mutex_lock(&s->mutex);
    LOG_INF("Server %lu current n_conn_down:%u, updating to 1",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s)),
            static_cast<unsigned>(s->n_conn_down));
    s->n_conn_down = 1;
    pthread_mutex_unlock(&s->mutex);
}

/* Steps 1 and 2 of the removal; the removed records go to `gone`. */
int remove_disabled(ServerCtx **gone) {
    // Works in two passes: the first marks every disabled record down and collects it, the second
    // unlinks and closes them one by one. Unlinking during the first walk would change the list
    // under the iterator.
    int n = 0;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it && n < MAX_CLUSTER_SERVERS; it = it->next) {
        ServerCtx *s = server_of(it);
        if (s->enabled) continue;
        LOG_INF("Disconnecting with node:%u", s->nodeid);
        pthread_mutex_lock(&s->mutex);
        s->state = SRV_DOWN;
        pthread_mutex_unlock(&s->mutex);
        gone[n++] = s;
    }
    pthread_mutex_unlock(&clust_srv_lock);
    for (int i = 0; i < n; ++i) {
        ServerCtx *s = gone[i];
        pthread_mutex_lock(&clust_srv_lock);
        pthread_mutex_lock(&s->mutex);
        // clust_srv_lock was free between the passes, so the record may have left the list since;
        // it is then not unlinked again, but its connections are still closed.
        if (s->clust_link.linked) {
            LOG_INF_AS("remove_server", "Removing Server[%s : %u] from Servers list, state: %u",
                       s->hostname, get_port_number(s), s->state);
            pthread_mutex_unlock(&s->mutex);
            unlink_server_nolock(s);
            LOG_DBG_AS("remove_server", "Removed Server[%s] from Servers list", s->hostname);
            pthread_mutex_lock(&s->mutex);
            s->state = SRV_DOWN;
        } else {
            LOG_DBG_AS("remove_server", "Server[%p] context not found", static_cast<void *>(s));
        }
        pthread_mutex_unlock(&s->mutex);
        pthread_mutex_unlock(&clust_srv_lock);
        // Called with neither clust_srv_lock nor the record's mutex held.
        close_conn_with_server(s, SRV_DOWN);
    }
    return n;
}

}  // namespace

// Meant to be followed by setting the flag again on the records to keep: whatever is still 0 when
// remove_disabled runs is removed. The list must be locked by the caller.
void disable_all_server_nodes(void) {
    for (DListNode *it = clust_list; it; it = it->next) server_of(it)->enabled = 0;
}

void disconnect_disabled_server_nodes(void) {
    ServerCtx *gone[MAX_CLUSTER_SERVERS];
    int n = remove_disabled(gone);
    for (int i = 0; i < n; ++i) remove_server_from_zombielist(gone[i]);
}

void kxm_amberward_cluster_info_timeout(int, long, long, void *) {
    ServerEntry enabled[MAX_CLUSTER_SERVERS];
    int n_enabled = 0;
    pthread_mutex_lock(&clust_conf_lock);
    disabled_node_id_mask = 0;
    for (uint32_t z = 0; z < conf.nzones && conf.zones; ++z) {
        const ZoneEntry &zone = conf.zones[z];
        for (uint32_t i = 0; i < zone.nservers; ++i) {
            const ServerEntry &e = zone.servers[i];
            // Disabled entries leave only their bit in the mask; enabled ones are copied, up to
            // the capacity of the array.
            if (!e.enabled)
                disabled_node_id_mask |= node_bit(e.nodeid);
            else if (n_enabled < MAX_CLUSTER_SERVERS)
                enabled[n_enabled++] = e;
        }
    }
    cluster_timer_flag = 0;
    LOG_INF("Updating cluster to server version: %d Disabled node id mask: %0X",
            conf.cluster_version, disabled_node_id_mask);
    for (uint32_t z = 0; z < conf.nzones && conf.zones; ++z)
        for (uint32_t i = 0; i < conf.zones[z].nservers; ++i)
            if (!conf.zones[z].servers[i].enabled) log_entry(conf.zones[z].servers[i], "disabled");

    ServerCtx *added[MAX_CLUSTER_SERVERS];
    int n_added = 0;
    pthread_mutex_lock(&clust_srv_lock);
    // With records A and B in the list and a table that enables B and C, all flags go to 0, B is
    // set again, C is added, and A is left for removal.
    disable_all_server_nodes();
    enabled_node_id_mask = 0;
    for (int i = 0; i < n_enabled; ++i) {
        log_entry(enabled[i], "enabled");
        verify_server_with_local_servers(enabled[i], added, &n_added);
    }
    // Must be released here, because remove_disabled takes clust_srv_lock itself.
    pthread_mutex_unlock(&clust_srv_lock);
    ServerCtx *gone[MAX_CLUSTER_SERVERS];
    int n_gone = remove_disabled(gone);
    // New servers are connected only after the old ones are closed. A failure is logged and the
    // remaining ones are still tried.
    for (int i = 0; i < n_added; ++i)
        if (!connect_server_record(added[i], true, false))
            LOG_ERR("Init conn with server failed");
    pthread_mutex_unlock(&clust_conf_lock);
    // The close callbacks take clust_conf_lock under the layer's
    // zombieConnsLock, so the waiting reconnects are cancelled only now.
    for (int i = 0; i < n_gone; ++i) remove_server_from_zombielist(gone[i]);
    // Raised last, so a reader that sees the new value finds the membership already applied.
    sm_cluster_version.fetch_add(1);
}

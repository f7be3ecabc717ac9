// A server connection that closed: the server's loss (its resources, the
// requests it owed, the preferred-server choice) and its reconnection by a
// new record; and the first connect that failed, which falls back to the
// cluster info file. Runs where the layer closes the connection (its event
// thread, or the main thread for the reconnect list and at exit).
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "addr_helpers.h"
#include "connection.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "des3_mitigation.h"
#include "e2e_handle.h"
#include "ha_hooks.h"
#include "loadbalancer.h"
#include "log.h"
#include "pending_reqs.h"
#include "server_callbacks.h"
#include "server_ctx.h"
#include "sess_keys.h"

namespace {

// The cast works only while the tree node sits at the very start of ServerPendingReq.
void reply_cb(AvlNode *node, void *) {
    reply_to_pending_apps(reinterpret_cast<ServerPendingReq *>(node));
}

/* The configured entry for this address, for the ids a reconnect keeps. */
void ids_from_configuration(ServerEntry *e, const ServerCtx *s) {
    // The record's own ids are the fallback. They stand when no configured server matches, or when
    // cluster_timer_flag is set and the search is skipped.
    e->nodeid = static_cast<int32_t>(s->nodeid);
    e->zoneid = static_cast<int32_t>(s->zoneid);
    pthread_mutex_lock(&clust_conf_lock);
    if (!cluster_timer_flag) {
        for (uint32_t z = 0; z < conf.nzones && conf.zones; ++z) {
            const ZoneEntry &zone = conf.zones[z];
            for (uint32_t i = 0; i < zone.nservers; ++i) {
                const ServerEntry &c = zone.servers[i];
                // The port must match as well as the address. The search does not stop at a hit,
                // so with duplicate entries the last one gives the ids.
                if (c.port == e->port &&
                    compare_ip(c.hostname, e->hostname, static_cast<uint16_t>(c.address_family),
                               static_cast<uint16_t>(e->address_family))) {
                    e->nodeid = c.nodeid;
                    e->zoneid = c.zoneid;
                }
            }
        }
    }
    pthread_mutex_unlock(&clust_conf_lock);
}

// Makes a new record for the same address and starts connecting it, while the old record s is left
// to be released by its own connections. last_state is the state the server had before lost() set
// it to SRV_DOWN.
void reconnect_server(ServerCtx *s, uint32_t last_state, int reason) {
    const char *fn = "kxm_reconnect_to_server";
    ServerEntry e{};
    // A length equal to the array size means there is no terminator, and the strcpy below would
    // run past the end.
    if (strnlen(s->hostname, sizeof s->hostname) >= sizeof s->hostname) {
        LOG_ERR_AS(fn, "Hostname exceedes the limit");
        return;
    }
    strcpy(e.hostname, s->hostname);
    e.port = get_port_number(s);
    e.address_family = s->conn_config.family;
    e.enabled = s->enabled;
    ids_from_configuration(&e, s);
    pthread_mutex_lock(&s->stats_mutex);
    // This node's commands no longer count as outstanding, so its bit is cleared and the
    // server-state thread may be suspended. Taking server_state_thread_check_lock inside
    // stats_mutex follows the lock order of the server-state job.
    check_and_suspend_server_state_thread(s->nodeid);
    if (s->pending_sess_keygen != 0)
        LOG_ERR_AS(fn,
                   "Closing connection with Server %p [%s : %d] with %u pending session key "
                   "generation commands.",
                   static_cast<void *>(s), s->hostname, e.port,
                   static_cast<unsigned>(s->pending_sess_keygen));
    pthread_mutex_unlock(&s->stats_mutex);
    // At exit the bookkeeping above is still done, but no new record is made.
    if (reason == CLOSE_REASON_EXIT) return;
    // A record that membership took out of the list stays out: reconnecting
    // it would bring back a server the cluster no longer lists.
    if (!is_valid_connected_conn(s)) {
        LOG_INF_AS(fn, "Server[%s : %d] left the cluster, not reconnecting", e.hostname, e.port);
        return;
    }
    ServerCtx *fresh = nullptr;
    if (add_new_server(&fresh, &e, "daemontoserver", 1) != 0) {
        LOG_ERR_AS(fn, "Adding new server failed: [%s : %d]", e.hostname, e.port);
        return;
    }
    int started;
    // Only a server left in SRV_RECONNECT_NOW is connected at once. Any other last state passes
    // true as the last argument, which puts the new record on the zombie list for a later attempt.
    if (last_state == SRV_RECONNECT_NOW) {
        LOG_INF_AS(fn, "Connecting to server[%s : %d]", e.hostname, e.port);
        started = connect_server_record(fresh, true, false);
    } else {
        LOG_INF_AS(fn, "Trying to add server[%s : %d] into zombie list", e.hostname, e.port);
        started = connect_server_record(fresh, true, true);
    }
    if (!started) LOG_ERR_AS(fn, "Init conn with server failed: [%s : %d]", e.hostname, e.port);
}

/* Reasons 0 (exit) and 1 (closed). */
void lost(Connection *conn, ServerCtx *s, int reason) {
    LOG_INF("Connection lost with Server [%s : %d] conn: %p", s->hostname, get_port_number(s),
            static_cast<void *>(conn));
    e2e_install(conn, nullptr);

    pthread_mutex_lock(&s->mutex);
    if (s->n_conn) s->n_conn--;
    bool mgmt = s->mgmt_conn == conn;
    uint32_t last_state = SRV_DOWN;
    if (mgmt) {
        // Saved before it is overwritten, because reconnect_server chooses between connecting now
        // and later by it.
        last_state = s->state;
        s->state = SRV_DOWN;
        // The record may outlive this connection (its workers stay open, or
        // it stays listed when no replacement could be made), while the
        // connection is freed 900 s after its release: nothing may reach it
        // through the record from now on.
        s->mgmt_conn = nullptr;
        s->mgmt_bev = nullptr;
    }
    // Tested and set under the mutex, so that when connections close on different event threads
    // just one of them runs the block below.
    bool first = !s->loss_handled;
    s->loss_handled = 1;
    pthread_mutex_unlock(&s->mutex);
    if (first) {
        sm_cluster_version.fetch_add(1);
        // A record replaced while connected (a re-added server) leaves its
        // node, now served by the replacement, alone.
        bool own_node = !node_taken_over(s);
        // Resources are dropped only when the connection was closed in normal running. At exit, or
        // for a record already removed, they are left alone.
        if (own_node && !s->removed && reason == CLOSE_REASON_DESTROY)
            delete_server_rsrcs(s->nodeid);
        pthread_mutex_lock(&preferred_srv_lock);
        bool preferred = preferred_srv == s;
        pthread_mutex_unlock(&preferred_srv_lock);
        if (preferred) check_preferred_srv_status_clock(nullptr, PREFER_RECHOOSE);
        if (own_node) remove_server_conns_from_lb(static_cast<int>(s->nodeid));
    }
    pthread_mutex_lock(&s->mutex);
    // Read again because the mutex was released above and other connections may have closed
    // meanwhile.
    bool none_left = s->n_conn == 0;
    pthread_mutex_unlock(&s->mutex);
    if (none_left && !s->removed) {
        // Per node like the resources: a replacement's running refreshes stay.
        bool node_is_ours = !node_taken_over(s);
        cleanup_ha_ops_to_server(s);
        pthread_mutex_lock(&s->mutex);
        // Each waiting application is answered before the tree is freed, since reply_cb reads the
        // nodes. Root and count are then cleared under the same lock, so nobody can find a freed
        // entry.
        traverse_tree(s->pending_root, reply_cb, nullptr);
        free_tree(s->pending_root);
        s->pending_root = nullptr;
        s->pending_count = 0;
        pthread_mutex_unlock(&s->mutex);
        cleanup_server_always_auth_data(s->nodeid);
        if (conf.enable_3des_key_reuse && node_is_ours)
            del_server_3des_key_usage_mitigation_list(s->nodeid);
    } else if (!none_left && !s->removed) {
        // The server stays, but what was sent on this connection can no
        // longer be answered by it.
        answer_requests_sent_on(s, conn);
    }
    if (!mgmt) {
        pthread_mutex_lock(&s->mutex);
        // The node is found by its connection. The loop must stop right after free(w), because n
        // lives inside w and n->next would read freed memory. A worker whose node could not be
        // allocated is simply not found.
        for (DListNode *n = s->workers; n; n = n->next) {
            auto *w = static_cast<WorkerConnNode *>(n->owner);
            if (w->conn != conn) continue;
            delink(&s->workers, n);
            free(w);
            break;
        }
        pthread_mutex_unlock(&s->mutex);
        return;
    }
    // Reached by the management connection alone, so a server gets one replacement however many
    // workers close with it.
    reconnect_server(s, last_state, reason);
}

}  // namespace

// Sorts a close by its reason; only the exit and destroy reasons go through the full loss handling
// in lost().
void server_conn_lost(Connection *conn, int reason) {
    auto *s = static_cast<ServerCtx *>(conn_getpriv(conn));
    if (!s) return;
    switch (reason) {
        case CLOSE_REASON_MGMT_RETRY:
            // A listed server needs nothing here. One that has left the cluster is given up below.
            if (is_valid_connected_conn(s)) return;
            LOG_INF("Server %p not in cluster. Marking conn %p as closed", static_cast<void *>(s),
                    static_cast<void *>(conn));
            pthread_mutex_lock(&s->mutex);
            // A connection that never came up was not counted by the new-connection callback.
            // Setting 1 lets the release callback count down to 0 and free the record; at 0 it
            // would return early.
            s->n_conn_down = 1;
            pthread_mutex_unlock(&s->mutex);
            mark_connection_close(conn);
            return;
        case CLOSE_REASON_INIT_FAILED:
            connect_to_servers_in_cluster(conn);
            return;
        case CLOSE_REASON_SERVER_LOST:
            pthread_mutex_lock(&s->mutex);
            // SRV_RECONNECT_NOW is kept because a later lost() hands it on as last_state, and
            // overwriting it would turn an immediate reconnect into a delayed one.
            if (s->state != SRV_RECONNECT_NOW) s->state = SRV_DOWN;
            pthread_mutex_unlock(&s->mutex);
            return;
        case CLOSE_REASON_EXIT:
        case CLOSE_REASON_DESTROY:
            lost(conn, s, reason);
            return;
        default:
            return;
    }
}

// Reads the saved cluster file after the first connect failed and tries the enabled servers in it.
// clust_conf_lock is held throughout, with server mutexes and clust_srv_lock taken inside it. If
// the file is missing or bad, the failed record stays as it was.
void connect_to_servers_in_cluster(Connection *conn) {
    const char *fn = "connect_to_servers_in_cluster";
    auto *failed = static_cast<ServerCtx *>(conn_getpriv(conn));
    if (!failed) return;
    pthread_mutex_lock(&clust_conf_lock);
    if (access(cluster_info_file, R_OK) != 0) {
        LOG_ERR_AS(fn, "No cluster_info file at: %s", cluster_info_file);
        pthread_mutex_unlock(&clust_conf_lock);
        return;
    }
    LOG_INF_AS(fn, "Reading cluster_info file at: %s", cluster_info_file);
    if (get_cluster_conf(cluster_info_file) != 0) {
        LOG_ERR_AS(fn, "Cluster info file error !");
        pthread_mutex_unlock(&clust_conf_lock);
        return;
    }
    conf.cluster_version = 0;
    // The first server of the first configured zone stands for the one that failed; it is NULL
    // when the configuration has none.
    const ServerEntry *p =
        conf.nzones && conf.zones[0].nservers ? &conf.zones[0].servers[0] : nullptr;
    bool found = false;
    for (uint32_t z = 0; z < c_config.nzones; ++z) {
        const ZoneEntry &zone = c_config.zones[z];
        for (uint32_t i = 0; i < zone.nservers; ++i) {
            const ServerEntry &e = zone.servers[i];
            // This test comes before the match below, so a primary listed as disabled counts as
            // not found and is removed further down.
            if (!e.enabled) continue;
            if (p && e.port == p->port && strcmp(e.hostname, p->hostname) == 0) {
                // The primary already has a record, so it only takes its ids from the file instead
                // of getting a second record.
                pthread_mutex_lock(&failed->mutex);
                failed->nodeid = static_cast<uint32_t>(e.nodeid);
                failed->zoneid = static_cast<uint32_t>(e.zoneid);
                pthread_mutex_unlock(&failed->mutex);
                found = true;
                continue;
            }
            ServerCtx *s = nullptr;
            // A server that cannot be added or connected is logged and the loop goes on, so one
            // bad entry does not cost the others.
            if (add_new_server(&s, &e, "daemontoserver", 1) != 0) {
                LOG_ERR_AS("kst_client_add_server", "Failed to add Primary server");
                LOG_ERR_AS(fn, "Failed to add new server [%s : %d]", e.hostname, e.port);
            } else if (s->enabled && !connect_server_record(s, true, false)) {
                LOG_ERR_AS("kst_client_add_server", "Init conn with server failed");
            }
        }
    }
    // The file does not list the primary as enabled, so its record leaves the cluster list and its
    // connection is closed.
    if (!found && p) {
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            if (get_port_number(s) == p->port &&
                compare_ip(s->hostname, p->hostname, s->conn_config.family,
                           static_cast<uint16_t>(p->address_family))) {
                LOG_INF_AS(fn, "Removing server [%s : %d] from cluster", s->hostname, p->port);
                unlink_server_nolock(s);
                // Stop here: the entry just unlinked must not be used to step on.
                break;
            }
        }
        pthread_mutex_unlock(&clust_srv_lock);
        pthread_mutex_lock(&failed->mutex);
        // As for a failed retry, the count of 1 makes the release callback treat this as the last
        // connection and free the record. It must be set before the close is marked.
        failed->n_conn_down = 1;
        pthread_mutex_unlock(&failed->mutex);
        mark_connection_close(conn);
    }
    // Freed only now, because the entries used in the loop point into c_config.
    del_daemon_conf(&c_config);
    pthread_mutex_unlock(&clust_conf_lock);
}

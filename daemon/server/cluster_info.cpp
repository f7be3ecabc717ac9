// CLUSTER_INFO messages: checks, the rebuilt zone table and the cluster info
// file (see cluster_info.h). Runs on the reporting server's event thread
// under clust_conf_lock.
#include "cluster_info.h"

#include <json-c/json.h>

#include <cstdlib>
#include <cstring>

#include "addr_helpers.h"
#include "connection.h"
#include "daemon_globals.h"
#include "handshake.h"
#include "libevmulti.h"
#include "log.h"
#include "server_ctx.h"

// Takes a server's report of the cluster's members and, if it is newer than the table held,
// rebuilds the zone table and writes it to a file. handle_cluster_info_msg checks length and
// entries before taking clust_conf_lock, then under that lock compares versions, adds the
// reporting server as one more entry, groups everything into zones and dumps the result. The dump
// can take clust_srv_lock and then a server's mutex inside clust_conf_lock, so these must not be
// taken in the reverse order.
pthread_mutex_t clust_conf_lock = PTHREAD_MUTEX_INITIALIZER;
// Set when an accepted report arms the timer; while it is nonzero, later reports arm no second
// one.
uint8_t cluster_timer_flag = 0;
uint32_t disabled_node_id_mask = 0;
uint32_t enabled_node_id_mask = 0;

namespace {

constexpr uint32_t kMaxZones = 32;
constexpr uint32_t kZoneCap = 32;

struct WorkZone {
    uint32_t n;
    int32_t zoneid;
    ServerEntry servers[kZoneCap];
};

/* Refuses entries the fixed tables cannot take: false after the log line. */
bool entries_acceptable(const uint8_t *entries, uint32_t n) {
    if (n > CLUSTER_INFO_MAX_ENTRIES) {
        LOG_ERR("Invalid cluster_info message: %u servers, at most %u", n,
                static_cast<unsigned>(CLUSTER_INFO_MAX_ENTRIES));
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        ServerEntry e;
        // Copied out because the entries sit at arbitrary offsets in the message and may be
        // misaligned.
        memcpy(&e, entries + i * sizeof e, sizeof e);
        // Later code treats the name as a C string, so a NUL must lie inside the array.
        if (memchr(e.hostname, '\0', sizeof e.hostname) == nullptr) {
            LOG_ERR("Invalid cluster_info message: host name of entry %u has no end", i);
            return false;
        }
        // CLUSTER_NODE_ADD is the one value allowed outside the range; node_to_write later looks
        // for a real id by address.
        if ((e.nodeid < 0 || e.nodeid >= MAX_CLUSTER_SERVERS) &&
            e.nodeid != static_cast<int32_t>(CLUSTER_NODE_ADD)) {
            LOG_ERR("Invalid cluster_info message: node id %d of entry %u", e.nodeid, i);
            return false;
        }
        if (e.zoneid < 0) {
            LOG_ERR("Invalid cluster_info message: zone id %d of entry %u", e.zoneid, i);
            return false;
        }
    }
    return true;
}

/* Step 3 of the rebuild: the entries grouped into zones. */
uint32_t group_zones(uint32_t n, const ServerEntry *entries, const ServerEntry *own,
                     WorkZone *zones) {
    uint32_t nz = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Only neighbours are compared, so zone ids 1, 1, 2, 1 make three zones, not two. A 33rd
        // zone ends the grouping, and entries beyond a zone's 32nd are left out.
        if (nz == 0 || entries[i].zoneid != entries[i - 1].zoneid) {
            if (nz == kMaxZones) break;
            zones[nz].zoneid = entries[i].zoneid;
            zones[nz++].n = 0;
        }
        WorkZone &z = zones[nz - 1];
        if (z.n < kZoneCap) z.servers[z.n++] = entries[i];
    }
    WorkZone *home = nullptr;
    for (uint32_t z = 0; z < nz && !home; ++z)
        if (zones[z].zoneid == own->zoneid) home = &zones[z];
    // The reporting server joins the first zone with its id. If none has it, a new zone is opened
    // while there is room: own zone 5 after zones 1 and 2 becomes the third.
    if (!home && nz < kMaxZones) {
        home = &zones[nz++];
        home->zoneid = own->zoneid;
        home->n = 0;
    }
    if (home && home->n < kZoneCap) home->servers[home->n++] = *own;
    return nz;
}

bool member_node(int32_t node) {
    return node >= 0 && node < MAX_CLUSTER_SERVERS;
}

/* The node id an entry is written with, or -1 to leave it out. */
int32_t node_to_write(const ServerEntry &e) {
    if (member_node(e.nodeid)) return e.nodeid;
    int32_t node = -1;
    // The _nolock lookup relies on the list lock taken here. Without a match, or with an id
    // outside the range, node stays -1 and the entry is not written.
    pthread_mutex_lock(&clust_srv_lock);
    if (ServerCtx *s = find_server_by_address_nolock(e)) {
        pthread_mutex_lock(&s->mutex);
        if (member_node(static_cast<int32_t>(s->nodeid))) node = static_cast<int32_t>(s->nodeid);
        pthread_mutex_unlock(&s->mutex);
    }
    pthread_mutex_unlock(&clust_srv_lock);
    return node;
}

/* The host name of the server's management connection, or NULL once that
 * connection is lost (the record forgets it, under its mutex). */
const char *mgmt_hostname(ServerCtx *server) {
    pthread_mutex_lock(&server->mutex);
    Connection *mgmt = server->mgmt_conn;
    pthread_mutex_unlock(&server->mutex);
    return mgmt ? conn_gethostname(mgmt) : nullptr;
}

json_object *server_object(const ServerEntry &e, int32_t node) {
    json_object *so = json_object_new_object();
    json_object_object_add(so, "hostname", json_object_new_string(e.hostname));
    json_object_object_add(so, "port", json_object_new_int(e.port));
    json_object_object_add(so, "nodeid", json_object_new_int(node));
    json_object_object_add(so, "enabled", json_object_new_string(e.enabled ? "yes" : "no"));
    return so;
}

}  // namespace

void update_local_cluster_info(uint32_t n, const ServerEntry *entries, const ServerEntry *own) {
    LOG_DBG("Deleting old cluster config");
    del_daemon_conf(&conf);
    // Zero until a zone is ready, so an early return leaves readers no zones to walk.
    conf.nzones = 0;
    auto *work = static_cast<WorkZone *>(calloc(kMaxZones, sizeof(WorkZone)));
    if (!work) {
        LOG_ERR("Unable to alloc memory for zone_inf");
        return;
    }
    LOG_DBG("Creating new cluster config");
    uint32_t nz = group_zones(n, entries, own, work);
    // The reporting server counts on top of its list: 3 entries give 4.
    conf.nservers = n + 1;
    LOG_DBG("nservers = %d and zone_cnt = %d", static_cast<int>(conf.nservers),
            static_cast<int>(nz));
    conf.zones = static_cast<ZoneEntry *>(calloc(nz ? nz : 1, sizeof(ZoneEntry)));
    if (!conf.zones) {
        LOG_ERR("Failed to allocate memory for cluster (zones)");
        free(work);
        return;
    }
    for (uint32_t z = 0; z < nz; ++z) {
        ZoneEntry &dst = conf.zones[z];
        dst.zoneid = work[z].zoneid;
        dst.servers =
            static_cast<ServerEntry *>(calloc(work[z].n ? work[z].n : 1, sizeof(ServerEntry)));
        if (!dst.servers) {
            LOG_ERR("Failed to allocate memory for cluster (servers)");
            break;
        }
        // Raised as soon as the zone has its server array, so a loop over nzones never meets a
        // zone without one. If the second server of the second of three zones has a bad address,
        // the table ends with two zones, the second holding one server.
        conf.nzones = z + 1;
        bool bad = false;
        for (uint32_t i = 0; i < work[z].n; ++i) {
            ServerEntry e = work[z].servers[i];
            uint16_t family = 0;
            if (!validate_ip_and_get_addr_fam(e.hostname, sizeof e.hostname, &family)) {
                LOG_ERR("Invalid hostname in  cluster (servers)");
                bad = true;
                break;
            }
            // The family follows from the host text and replaces the one in the report.
            e.address_family = family;
            dst.servers[dst.nservers++] = e;
        }
        if (bad) break;
    }
    free(work);
    LOG_INF("New Cluster Info: nservers[%d], zone_cnt[%d]", static_cast<int>(conf.nservers),
            static_cast<int>(conf.nzones));
}

void dump_clust_info_to_file(const DaemonConf *c, const char *path) {
    json_object *root = json_object_new_object();
    json_object_object_add(root, "version", json_object_new_int(c->cluster_version));
    json_object *servers = json_object_new_object();
    json_object *zones = json_object_new_array();
    // The file is the fall-back when the configured server is down at the
    // next start: an entry its reader refuses would lose the whole cluster.
    for (uint32_t z = 0; z < c->nzones && c->zones; ++z) {
        const ZoneEntry &zone = c->zones[z];
        if (zone.zoneid < 0) continue;
        json_object *list = json_object_new_array();
        for (uint32_t i = 0; i < zone.nservers; ++i) {
            int32_t node = node_to_write(zone.servers[i]);
            if (node >= 0) json_object_array_add(list, server_object(zone.servers[i], node));
        }
        // An empty zone is not written. Its list was never attached to the tree, so it must be
        // released here.
        if (json_object_array_length(list) == 0) {
            json_object_put(list);
            continue;
        }
        json_object *zo = json_object_new_object();
        json_object_object_add(zo, "Zoneid", json_object_new_int(zone.zoneid));
        json_object_object_add(zo, "server_list", list);
        json_object_array_add(zones, zo);
    }
    json_object_object_add(servers, "zones", zones);
    json_object_object_add(root, "servers", servers);
    int rc = json_object_to_file_ext(path, root, JSON_C_TO_STRING_PRETTY);
    if (rc != 0) LOG_ERR("Failed to write json file %s. Error code: %d", path, rc);
    // Frees the whole tree, as each add handed its child over. A failed write is only logged, and
    // the table in memory stays in force.
    json_object_put(root);
}

void handle_cluster_info_msg(const uint8_t *body, ServerCtx *server, uint32_t in_len) {
    if (!body || in_len < CLUSTER_INFO_HEAD) {
        LOG_ERR("Invalid cluster_info message length");
        return;
    }
    int32_t version;
    uint32_t n;
    memcpy(&version, body, 4);
    memcpy(&n, body + 4, 4);
    // Computed in 64 bits, as a large `n` could wrap a 32-bit product and pass. Bytes after the
    // last entry are tolerated.
    if (uint64_t{in_len} < CLUSTER_INFO_HEAD + uint64_t{sizeof(ServerEntry)} * n) {
        LOG_ERR("Invalid cluster_info message length");
        return;
    }
    const uint8_t *raw = body + CLUSTER_INFO_HEAD;
    // Runs before the allocations, so the count is already bounded when they are sized.
    if (!entries_acceptable(raw, n)) return;
    auto *own = static_cast<ServerEntry *>(calloc(1, sizeof(ServerEntry)));
    auto *entries = static_cast<ServerEntry *>(calloc(n ? n : 1, sizeof(ServerEntry)));
    if (!own || !entries) {
        LOG_ERR("memory allocation failed for size: %lu",
                static_cast<unsigned long>(sizeof(ServerEntry)));
        free(own);
        free(entries);
        return;
    }
    memcpy(entries, raw, sizeof(ServerEntry) * n);
    pthread_mutex_lock(&clust_conf_lock);
    const char *host = mgmt_hostname(server);
    // Compared under the lock, so when two servers report the same new version, the second is
    // refused once the first is taken. With 7 held, 7 is refused and 8 accepted.
    if (version <= conf.cluster_version) {
        LOG_ERR(
            "Received cluster version[%d] is less than or equal to the current cluster "
            "version[%d]",
            version, conf.cluster_version);
    } else if (!host || strnlen(host, sizeof own->hostname) >= sizeof own->hostname) {
        LOG_ERR("Failed to copy hostname");
    } else {
        // Fits with its NUL, since the length test above refused names that fill the array.
        strcpy(own->hostname, host);
        own->port = get_port_number(server);
        own->nodeid = static_cast<int32_t>(server->nodeid);
        own->zoneid = static_cast<int32_t>(server->zoneid);
        own->enabled = server->enabled;
        own->address_family = server->conn_config.family;
        LOG_INF("Received new cluster info with version: %d and nservers: %d", version,
                static_cast<int>(n));
        // Set before the dump, which writes this version into the file.
        conf.cluster_version = version;
        update_local_cluster_info(n, entries, own);
        dump_clust_info_to_file(&conf, cluster_info_file);
        if (!cluster_timer_flag) {
            cluster_timer_flag = 1;
            add_cluster_info_timer(5, 0);
        }
    }
    pthread_mutex_unlock(&clust_conf_lock);
    free(entries);
    free(own);
}

void cluster_info_from_server(const uint8_t *body, ServerCtx *server, uint32_t in_len) {
    // Used for the log line alone; handle_cluster_info_msg reads the name again and refuses the
    // report if the connection has gone by then.
    const char *host = mgmt_hostname(server);
    LOG_INF("CLUSTER_INFO message received from server: [%s : %d]", host ? host : server->hostname,
            get_port_number(server));
    handle_cluster_info_msg(body, server, in_len);
}

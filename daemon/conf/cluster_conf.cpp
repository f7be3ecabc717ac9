// The cluster info file reader (into `c_config`) and the release of a
// configuration's zone table. Callers hold clust_conf_lock around every use
// of c_config; the reader itself takes no lock.
#include <json-c/json.h>

#include <climits>
#include <cstdlib>

#include "addr_helpers.h"
#include "daemon_conf.h"
#include "log.h"

// Reads a JSON file into a table of zones, each owning an array of servers. get_cluster_conf
// parses the file and read_cluster_conf_json walks it down through read_cluster_cfg, read_zone_cfg
// and read_srv_cfg. The inner readers return -1 at the first fault and leave what they allocated
// in place; read_cluster_conf_json then frees the partly built table, so a failed read ends with
// no zones and zero counts.
DaemonConf c_config;

namespace {

constexpr uint32_t kMaxClusterServers = 32;

// A missing key and a value of the wrong type both give null. The result is borrowed from obj,
// which must stay alive while it is used.
json_object *get_typed(json_object *obj, const char *key, json_type type) {
    json_object *v = nullptr;
    if (!json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v) ||
        !json_object_is_type(v, type))
        return nullptr;
    return v;
}

int read_srv_cfg(json_object *srv, int32_t zoneid, const char *path, ServerEntry *e) {
    if (!cfg_readstring(srv, "hostname", e->hostname, sizeof e->hostname, "server_list", path))
        return -1;
    uint16_t family = 0;
    // An IP literal is required, and the entry keeps it in canonical form.
    if (!validate_ip_and_get_addr_fam(e->hostname, sizeof e->hostname, &family)) {
        LOG_ERR("Invalid ip in the config file");
        return -1;
    }
    e->address_family = family;
    if (cfg_readushort(srv, "port", &e->port, 0, 65535, "server", path, CFG_MANDATORY) != 0 ||
        cfg_readint(srv, "nodeid", &e->nodeid, 0, 31, "zones", path, CFG_MANDATORY) != 0)
        return -1;
    e->zoneid = zoneid;
    if (cfg_read_bool(srv, "enabled", &e->enabled, "zones", path) != 0) return -1;
    LOG_DBG("zone %d hostname %s port %d", zoneid, e->hostname, e->port);
    return 0;
}

int read_zone_cfg(json_object *zone, const char *path, DaemonConf *out, ZoneEntry *z) {
    if (cfg_readint(zone, "Zoneid", &z->zoneid, 0, INT_MAX, "zones", path, CFG_MANDATORY) != 0)
        return -1;
    json_object *list = get_typed(zone, "server_list", json_type_array);
    if (!list) {
        LOG_ERR("Failed to get servers_list cfg from config file");
        return -1;
    }
    // With 30 servers already counted, a zone of 3 makes 33 and is refused. n is tested alone
    // first so that a huge n cannot wrap the sum.
    size_t n = json_object_array_length(list);
    // Checked before anything is allocated for the zone.
    if (n > kMaxClusterServers || out->nservers + n > kMaxClusterServers) return -1;
    out->nservers += static_cast<uint32_t>(n);
    LOG_DBG(" %d servers in zone", static_cast<int>(n));
    LOG_DBG(" %d servers in cluster", static_cast<int>(out->nservers));
    // An empty server_list ends here as a failure too, since n of 0 leaves servers null; an empty
    // zones array, by contrast, is accepted by read_cluster_cfg.
    z->servers = n ? static_cast<ServerEntry *>(calloc(n, sizeof(ServerEntry))) : nullptr;
    if (!z->servers) {
        LOG_ERR("Failed to allocate memory for zone");
        return -1;
    }
    z->nservers = static_cast<uint32_t>(n);
    for (size_t i = 0; i < n; ++i)
        if (read_srv_cfg(json_object_array_get_idx(list, i), z->zoneid, path, &z->servers[i]) != 0)
            return -1;
    return 0;
}

int read_cluster_cfg(json_object *root, const char *path, DaemonConf *out) {
    json_object *servers = get_typed(root, "servers", json_type_object);
    if (!servers) {
        LOG_ERR(" Tag servers not found in cfg file");
        return -1;
    }
    json_object *zones = get_typed(servers, "zones", json_type_array);
    if (!zones) {
        LOG_ERR(" Tag zones not found in cfg file");
        return -1;
    }
    size_t n = json_object_array_length(zones);
    LOG_DBG("Found %d zones in cfg file", static_cast<int>(n));
    if (n == 0) return 0;
    out->zones = static_cast<ZoneEntry *>(calloc(n, sizeof(ZoneEntry)));
    if (!out->zones) {
        LOG_ERR("Failed to allocate memory for cluster");
        return -1;
    }
    // Set before the zones are read, so that a failure halfway frees the server arrays of the
    // zones reached so far; the rest are null from calloc, which free ignores.
    out->nzones = static_cast<uint32_t>(n);
    for (size_t i = 0; i < n; ++i)
        if (read_zone_cfg(json_object_array_get_idx(zones, i), path, out, &out->zones[i]) != 0)
            return -1;
    return 0;
}

}  // namespace

// Frees the server arrays before the table that points to them and nulls zones, so a second call
// does nothing. The counts are left as they were; drop_zone_table clears those.
void del_daemon_conf(DaemonConf *c) {
    if (c->zones) {
        for (uint32_t i = 0; i < c->nzones; ++i) free(c->zones[i].servers);
        free(c->zones);
    }
    c->zones = nullptr;
}

namespace {

// The zone table and its counts, released together.
void drop_zone_table(DaemonConf *c) {
    del_daemon_conf(c);
    c->nservers = 0;
    c->nzones = 0;
}

}  // namespace

int read_cluster_conf_json(json_object *root, const char *path, DaemonConf *out) {
    // Each read starts from nothing, so re-reading a file never accumulates.
    drop_zone_table(out);
    // The old table is already gone at this point, so a bad version leaves out without zones.
    if (cfg_readint(root, "version", &out->cluster_version, 0, INT_MAX, "version", path,
                    CFG_MANDATORY) != 0)
        return -1;
    if (read_cluster_cfg(root, path, out) != 0) {
        drop_zone_table(out);
        LOG_ERR_AS("get_cluster_conf", "Failed to read servers configuration");
        return -1;
    }
    LOG_INF_AS("get_cluster_conf", "Cluster info file contains: nservers[%d], zone_cnt[%d]",
               static_cast<int>(out->nservers), static_cast<int>(out->nzones));
    return 0;
}

int get_cluster_conf(const char *path) {
    json_object *root = path ? json_object_from_file(path) : nullptr;
    if (!root) {
        LOG_ERR("The JSON format of the file %s is got corrupted.", path ? path : "(null)");
        // As every other failure: no zone table of an earlier read survives.
        drop_zone_table(&c_config);
        return -1;
    }
    int rc = read_cluster_conf_json(root, path, &c_config);
    json_object_put(root);
    return rc;
}

/* The daemon's configuration record (global `conf`, filled once on the main
 * thread before any other thread exists), the cluster info record
 * (`c_config`, used under clust_conf_lock), the 148-byte ServerEntry shared
 * with the cluster info file and the CLUSTER_INFO message, and the readers. */
#ifndef AW_DAEMON_CONF_H
#define AW_DAEMON_CONF_H

#include <cstddef>
#include <cstdint>

struct json_object;
typedef struct ssl_ctx_st SSL_CTX;

/* One server, little-endian, identical in memory, in the cluster info reader
 * and inside CLUSTER_INFO. */
struct ServerEntry {
    char hostname[128]; /* IP literal; IPv6 in canonical text form */
    uint16_t port;
    uint16_t pad0;
    int32_t nodeid; /* 0-31 cluster member; -1 the configured server */
    int32_t zoneid; /* -1 for the configured server */
    uint8_t enabled;
    uint8_t pad1[3];
    uint32_t address_family; /* 2 or 10 */
};
static_assert(sizeof(ServerEntry) == 148, "ServerEntry is a 148-byte wire record");
static_assert(offsetof(ServerEntry, port) == 128, "ServerEntry layout");
static_assert(offsetof(ServerEntry, nodeid) == 132, "ServerEntry layout");
static_assert(offsetof(ServerEntry, zoneid) == 136, "ServerEntry layout");
static_assert(offsetof(ServerEntry, enabled) == 140, "ServerEntry layout");
static_assert(offsetof(ServerEntry, address_family) == 144, "ServerEntry layout");

struct ZoneEntry {
    uint32_t nservers;
    int32_t zoneid;
    ServerEntry *servers; /* owned by the zone */
};

/* Text fields hold a NUL-terminated string; the bound excludes the NUL. */
struct DaemonConf {
    char certificate[500];
    char pkey[500];
    char CApath[500];
    uint8_t server_ssl;
    char server_ch_ssl_ciphers[100];
    SSL_CTX *server_ssl_ctx;
    uint32_t workers;
    char socket_type[25];
    uint16_t tcp_port;
    int16_t log_level;
    int32_t reconnect_attempts;
    int32_t reconnect_interval;
    int32_t command_retry_attempt_count;
    int32_t command_retry_attempt_time;
    int32_t zoneid;
    int32_t daemon_id;
    char CriticalAlertScript[500];
    char e2e_owner_crt_path[500];
    int32_t create_object_minimum_nodes;
    char logfiles_location[1025];
    uint8_t enable_3des_key_reuse;
    char e2e_ciphers[100];
    int32_t e2e_named_curveid;
    char e2e_mutual_auth_cert_path[500];
    char e2e_mutual_auth_pkey[500];
    uint16_t nonce_size;
    uint8_t dualfactor_ssl;
    uint16_t dualfactor_port;
    SSL_CTX *dualfactor_ssl_ctx;
    uint8_t dualfactor_enable;
    char dualfactor_certificate[500];
    char dualfactor_pkey[500];
    char dualfactor_ch_ssl_ciphers[100];
    uint16_t dualfactor_address_family;
    uint8_t loadbalance_enable;
    uint8_t prefer_same_zone;
    uint16_t success_rate_weight;
    uint16_t relative_idleness_weight;
    int32_t cluster_version;
    uint32_t nservers;
    uint32_t nzones;
    ZoneEntry *zones; /* owned by the record */
};

extern DaemonConf conf;     /* the daemon's configuration */
extern DaemonConf c_config; /* from the cluster info file: version, counts, zones */
extern char cfg_file[500];  /* the configuration path, named in missing-key lines */

enum { CFG_MANDATORY = 0, CFG_OPTIONAL = 1 };

/* Fills `conf` from the JSON file; 0, or -1 after the log lines. The first
 * failure stops the reading and releases the zone table. */
int get_daemon_conf(const char *path);

/* The same reading on an already parsed document (path only names the file
 * in messages). */
int read_daemon_conf_json(json_object *root, DaemonConf *out);

/* Early reader, before the log exists: daemon id and logfiles_location (at
 * most 1023 characters) into a cleared 1024-byte buffer. 1, or 0 after a
 * line on standard output. */
int get_logfile_location_and_daemon_id(const char *path, int *daemon_id, char *log_dir);

/* Reads the cluster info file into `c_config` (its previous zone table is
 * released first); 0, or -1 without a zone table. */
int get_cluster_conf(const char *path);
int read_cluster_conf_json(json_object *root, const char *path, DaemonConf *out);

/* Releases every zone's server array and the zone table; counts stay. */
void del_daemon_conf(DaemonConf *c);

/* Typed value readers; each logs under its own name. */
char *cfg_readstring(json_object *obj, const char *key, char *buf, size_t n, const char *section,
                     const char *file);
int cfg_read_bool(json_object *obj, const char *key, uint8_t *out, const char *section,
                  const char *file);
int cfg_readint(json_object *obj, const char *key, int32_t *inout, int32_t min, int32_t max,
                const char *section, const char *file, int optional);
int cfg_readushort(json_object *obj, const char *key, uint16_t *inout, uint16_t min, uint16_t max,
                   const char *section, const char *file, int optional);

#endif

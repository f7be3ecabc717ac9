/* Cluster membership: CLUSTER_INFO messages from the servers rebuild the
 * configuration's zone table and the cluster info file; 5 seconds later the
 * one-shot timer brings the server list in line (new servers connected,
 * disabled or unlisted ones removed). Lock order: clust_conf_lock,
 * clust_srv_lock, a server's mutex; zombieConnsLock with neither list lock. */
#ifndef AW_SERVER_CLUSTER_INFO_H
#define AW_SERVER_CLUSTER_INFO_H

#include <cstdint>

#include "daemon_conf.h"

struct ServerCtx;

enum : uint32_t {
    CLUSTER_INFO_HEAD = 24,        /* version, nservers, 16 unread bytes */
    CLUSTER_INFO_MAX_ENTRIES = 31, /* with the reporting server's own: 32 */
    CLUSTER_NODE_ADD = 0xDEAD,     /* an entry always added as a new server */
};

/* A 'U' message from a server (any of its connections' event threads). */
void handle_cluster_info_msg(const uint8_t *body, ServerCtx *server, uint32_t in_len);
/* The same, after the line naming the reporting server. */
void cluster_info_from_server(const uint8_t *body, ServerCtx *server, uint32_t in_len);

/* Rebuilds conf's zone table from `n` message entries and the own entry;
 * caller holds clust_conf_lock. */
void update_local_cluster_info(uint32_t n, const ServerEntry *entries, const ServerEntry *own);

/* Writes the table as pretty JSON, replacing the file, as the cluster info
 * reader takes it back: an entry without a member's node id (0xDEAD, or the
 * reporting server's before its 0xF4 answer) carries the node id of the
 * listed record at its address, or is left out when that record has none;
 * a zone with a negative id, or left without entries, is left out. Takes
 * clust_srv_lock. */
void dump_clust_info_to_file(const DaemonConf *c, const char *path);

/* The listed record with the entry's address and port, or NULL (caller
 * holds clust_srv_lock). */
ServerCtx *find_server_by_address_nolock(const ServerEntry &e);

/* Timer step helpers: the caller holds clust_srv_lock / nothing. */
void disable_all_server_nodes(void);
void disconnect_disabled_server_nodes(void);

#endif

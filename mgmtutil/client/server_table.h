// The 32-slot server table whose index is the server id, server bring-up
// and disconnection, and cluster membership. Slots and clust_info change on
// the shell thread only, under table_lock; the keepalive thread only
// try-locks table_lock and a server's mutex (see server_conn.h).
#ifndef AMBERW_SERVER_TABLE_H
#define AMBERW_SERVER_TABLE_H

#include <atomic>
#include <cstddef>
#include <mutex>

#include "mgmt_config.h"
#include "server_conn.h"

namespace amberw {

extern ServerConn *kst_servers[kMaxServers];
extern std::mutex table_lock;
extern std::atomic<int> connected_servers_cnt;
extern ClusterInfo clust_info;
constexpr int kMembershipRefresh = 0x1234;

int connect_to_servers(MgmtUtilConfig *cfg);
int connect_server(ServerConn *s, ClusterInfo *info_out, ServerConfig *cfg_out);
ServerConn *connect_to_new_server(const ServerConfig *tmpl, const ClusterNodeEntry *member,
                                  uint16_t port, int slot);
int update_clust_info(ServerConn *source, const ClusterInfo *info);
int get_latest_cluster_info(int marker, bool info_cmd);
int serverHandShakeCommand(ServerConn *s);

// The link's socket as it stands, read under the server's mutex: the
// keepalive may close it at any time. The caller must not hold the mutex.
int server_link_fd(ServerConn *s);
int disconnect_server(ServerConn *s);
// Closes the link and marks the server disconnected; safe on either thread
// while the caller holds the server's mutex.
int disconnect_server_nolock(ServerConn *s);
void set_server_state_disconnected(ServerConn *s);
// Shell thread: frees what a disconnected server still holds (TLS objects,
// e2e handle, key handles) and clears its session fields.
void release_server_resources(ServerConn *s);
// Shell thread, before each command: release_server_resources on every
// slot the keepalive has dropped since, under the table lock.
void release_disconnected_servers();
void disconnect_servers();
// disconnect_servers without its notice (a failed start-up).
void free_all_servers();
void handle_server_connection_failure(ServerConn *s);

int server_read_timeout(ServerConn *s, void *buf, size_t size, int timeout_ms);
int server_write(ServerConn *s, const void *buf, size_t len);
int server_read(ServerConn *s, void *buf, size_t size);

int find_server_id(const char *hostname, int port);
ServerConn *get_server_by_id(uint32_t id);
int get_num_of_servers();
int is_connected_servers_cnt_zero();
void get_clust_info(ClusterInfo *out);
int set_cluster_info(const ClusterInfo *info);
int check_cluster_usertype_login(int n, const int *types);

// A new record with a private copy of `cfg` (hostname and port replaced
// when given), its name, id and a closed link; nullptr when the name does
// not fit.
ServerConn *new_server_conn(const ServerConfig &cfg, const char *hostname, int port, int slot);
// Frees a record the table no longer holds (its link closed first).
void free_server_conn(ServerConn *s);

}  // namespace amberw

#endif

/* The daemon's callbacks in the connection layer's LibevMultiCallbacks:
 * read watermark, new connection, closed connection, release, TLS
 * renegotiation and the connection-event dispatch; plus the periodic tick,
 * the cluster-info timer and the server-state job. Each runs on the thread
 * the layer names for it: a connection's own event thread, the main thread
 * (tick, timer, reconnect and release handling) or the server-state thread. */
#ifndef AW_SERVER_CALLBACKS_H
#define AW_SERVER_CALLBACKS_H

#include <atomic>
#include <cstdint>

struct Connection;
struct evbuffer;

uint64_t kxm_amberward_daemon_getwatermark(Connection *conn, short direction);
void *kxm_amberward_daemon_newconn(Connection *conn);
void kxm_amberward_daemon_closeconn(Connection *conn, int reason);
void kxm_amberward_daemon_connshutdown(Connection *conn, int freed);
void kxm_amberward_daemon_sslreneg(Connection *conn, int start, int done);
void kxm_amberward_daemon_connevcb(int code, Connection *conn, struct evbuffer *input,
                                   const uint8_t *first);
void kxm_amberward_daemon_timeout(int flag, long sec, long usec, void *arg);
void kxm_amberward_cluster_info_timeout(int flag, long sec, long usec, void *arg);
void kxm_amberward_server_state_timeout(void);

/* Test seam: called on a server connection's event thread between making
 * its e2e session and putting it on the connection. NULL outside tests. */
extern std::atomic<void (*)(Connection *)> server_newconn_seam;

/* Parts of the closed-connection callback (server_reconnect.cpp). */
void server_conn_lost(Connection *conn, int reason);
void connect_to_servers_in_cluster(Connection *conn);

#endif

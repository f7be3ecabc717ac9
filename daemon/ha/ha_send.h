/* How the cluster-wide operations reach the wire: plain writes (answers to
 * applications, notices to servers) and end-to-end requests to a server,
 * through one replaceable table (tests capture what would be sent), and the
 * choice of the connection a daemon-made request to a server leaves on.
 * Any thread; the table is set before threads run. */
#ifndef AW_HA_SEND_H
#define AW_HA_SEND_H

#include <cstddef>
#include <cstdint>

#include "zym2_msg.h"

struct Connection;
struct ServerCtx;
struct evbuffer;

struct HaWire {
    /* Moves the buffer's bytes to the connection: 1 written, 0 not. */
    int (*send_plain)(Connection *conn, struct evbuffer *buf);
    /* Encrypts and writes one request: 0, or a status. */
    uint32_t (*send_e2e)(Connection *conn, DaemonMsgHeader *hdr, const uint8_t *body,
                         uint16_t body_len, uint32_t e2e_handle);
    /* 0 with the connection's e2e session handle, -1 when it has none. */
    int (*e2e_handle)(Connection *conn, uint32_t *handle);
};

/* Tests: replaces the table; NULL restores the connection layer's own. */
void ha_set_wire(const HaWire *wire);
const HaWire &ha_wire(void);

/* Writes `len` bytes of `data` behind the 56-byte header as one buffer; 0,
 * or -1 after the log line. */
int ha_send_plain(Connection *conn, const DaemonMsgHeader *hdr, const uint8_t *data, size_t len);

/* Header-only answer with `status` (in_len, out_len and out_len2 zero). */
void ha_send_header_only(Connection *conn, const DaemonMsgHeader *hdr, uint32_t status);

/* The connection a daemon-made request to `server` leaves on: the server's
 * worker connection of this event thread when the caller runs on one, else
 * (the main thread's tick, the server-lost walk) its management connection,
 * with that connection's e2e session handle. */
struct HaServerLink {
    Connection *conn;
    uint32_t e2e_handle;
    bool management;
};
/* 0, or -1 after the log line (no connection, no e2e session). */
int ha_server_link(ServerCtx *server, HaServerLink *out);

/* The server's management connection with its e2e session handle, for
 * requests that must stay off the worker connections whatever thread asks.
 * 0, or -1 after the log line. */
int ha_mgmt_link(ServerCtx *server, HaServerLink *out);

/* Sends one request on the link (the caller completed the header). */
uint32_t ha_send_on_link(const HaServerLink &link, DaemonMsgHeader *hdr, const uint8_t *body,
                         uint16_t body_len);

#endif

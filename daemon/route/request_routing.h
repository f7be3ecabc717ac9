/* Routing one application request to one server: the node that holds a
 * resource the request names, the daemon's special rules, else the load
 * balancer or the preferred server with at most 32 further choices; then
 * the server leg's header, the cluster-wide operations' say, the pending
 * record and the end-to-end send on the chosen server's worker connection
 * of the caller's event thread. Every failure is answered here. Runs on
 * the application connection's event thread; no lock is held while the
 * request is written. */
#ifndef AW_SERVER_REQUEST_ROUTING_H
#define AW_SERVER_REQUEST_ROUTING_H

#include <cstdint>

#include "zym2_msg.h"

struct Connection;
struct ServerCtx;

/* Takes `message` (56 + in_len bytes) and, for a retry, the entry named by
 * hdr.cli_unique_value: each is sent on, kept by a pending entry, or freed.
 * hdr.inconn names the application connection. */
void send_to_server(Connection *conn, uint8_t *message, uint32_t in_len, DaemonMsgHeader hdr);

bool is_wrap_key_cmd(uint16_t opcode);

/* The server's 32-byte SM cookie into bytes 64-95 of a 96-byte SM request
 * header; the _nolock form for a caller holding the server's mutex. */
void copy_sm_cookie_to_req(ServerCtx *server, uint8_t *sm_request);
void copy_sm_cookie_to_req_nolock(ServerCtx *server, uint8_t *sm_request);

/* The first listed server in state 8 with its SM handshake done, or NULL
 * (*status 619 when usable servers exist but none has it done). */
ServerCtx *get_first_in_list_sm_hs_done_server(uint32_t *status);

/* False only when usable servers named by the request's node mask exist
 * and none of them has its SM handshake done. */
bool check_sm_hs_done_on_req_servers(const uint8_t *sm_header);

#endif

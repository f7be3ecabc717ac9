/* The server handshake: the management and worker stage machines that bring
 * each server connection from TCP to a usable end-to-end session, the reader
 * that feeds them, and their steps. Every message of a connection is handled
 * on that connection's event thread; stages change only there. A server's
 * `state`, hs_start_time, connected_ms and workers_done change under its
 * mutex; a handle under its connection's e2e_lock, never held while a
 * message is queued. */
#ifndef AW_SERVER_HANDSHAKE_H
#define AW_SERVER_HANDSHAKE_H

#include <cstdint>

#include "zym2_msg.h"

struct Connection;
struct ServerCtx;
struct evbuffer;

/* Management stages. */
enum : uint8_t {
    HS_M_SEND_VERSION = 1,
    HS_M_VERSION = 2,
    HS_M_DETAILS = 3,
    HS_M_APP_INIT = 6,
    HS_E2E_INIT = 8, /* e2e step: send 'K' */
    HS_E2E_J = 9,
    HS_E2E_D = 10,
    HS_E2E_G = 11,
    HS_M_AUTHORIZE = 12,
    HS_M_HSM_INFO = 13,
    HS_M_PARTITION = 14,
    HS_M_WORKER_AUTH = 15,
    HS_DONE = 16,
};
/* Worker stages. */
enum : uint8_t { HS_W_SEND_ID = 4, HS_W_INIT = 5, HS_W_PARTITION = 14 };

/* Results of a stage machine. */
enum { HS_OK = 0, HS_FAILED = 1, HS_UNEXPECTED = -1 };

bool do_server_handshake(ServerCtx *server, Connection *conn);
void daemon_init_ssl_readcb(Connection *conn, struct evbuffer *input, DaemonMsgHeader *hdr);
void process_e2e_hs_packets(ServerCtx *server, Connection *conn, DaemonMsgHeader *hdr,
                            const uint8_t *body, uint32_t len);
int client_server_e2e_mgmt_hs_sm(ServerCtx *server, Connection *conn, DaemonMsgHeader *hdr,
                                 const uint8_t *body, uint32_t len);
int client_server_e2e_worker_hs_sm(ServerCtx *server, Connection *conn, DaemonMsgHeader *hdr,
                                   const uint8_t *body, uint32_t len);
bool do_e2e_encryption_handshake(ServerCtx *server, Connection *conn, DaemonMsgHeader *hdr,
                                 const uint8_t *body, uint32_t len, int step);
bool send_daemon_id_to_server(ServerCtx *server, Connection *conn);
bool handle_authorize_response(ServerCtx *server, Connection *conn, DaemonMsgHeader *hdr,
                               const uint8_t *body, uint32_t len, int worker);
int get_partition_info(Connection *conn);
bool handle_partition_info_response(ServerCtx *server, Connection *conn, DaemonMsgHeader *hdr,
                                    const uint8_t *body, uint32_t len);

/* The checks every answer to the handshake's requests passes: a header; a
 * body of at least min_len bytes on a connection; class 'V' with `opcode`.
 * False after the log line under `fn`. */
bool answer_acceptable(const char *fn, const DaemonMsgHeader *hdr, const uint8_t *body,
                       uint32_t len, const Connection *conn, uint16_t opcode, uint32_t min_len);
/* The HSM status word at the start of an answer's data: true when 0, else
 * false after "<what> failed %d : %s". */
bool answer_status_ok(const char *fn, const uint8_t *body, const char *what);

/* Shared by the stage machines: a plain message (header fields as given,
 * in_len = len) queued on the connection; false after no buffer or no
 * append (the log lines are the caller's). */
enum class PlainSend { Ok, NoBuffer, AddHeader, AddData, Send };
PlainSend send_plain_message(Connection *conn, DaemonMsgHeader hdr, const uint8_t *body,
                             uint32_t len);

/* Little-endian words of the handshake bodies. */
inline uint32_t get_le32(const uint8_t *p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

/* The daemon's device index: bits 31-30 of every e2e session handle. */
constexpr uint32_t kDaemonDevId = 0;

#endif

/* The daemon's side of the smart-card (dual-factor) link: one utility at a
 * time connects to the "listendf" listener; the daemon sends its DfHello,
 * checks the utility's answer, then writes sign frames and hands each answer
 * frame to the cluster-wide operations. The daemon's connection callbacks
 * call the three scard_link_* entry points for accepted dual-factor connections,
 * on that connection's event thread. The link's registration is guarded by
 * one mutex (taken before a connection's lock, never the other way). */
#ifndef AW_SCARD_LINK_H
#define AW_SCARD_LINK_H

#include <cstdint>

#include "scard_codec.h"
#include "zym2_msg.h"

struct Connection;
struct evbuffer;

/* What the link hands on, installed at start-up before the connection layer
 * runs. link_up: the utility's hello was accepted (the daemon then starts
 * its cluster login). sm_reply: one answer frame as a reply to the
 * cluster-wide operation named by hdr->op_ctx (status = the frame's code,
 * serveridx = its index), with the 256 signature bytes when the code is 0;
 * returns the operations' result (-1 failed). A missing entry does nothing
 * (sm_reply then counts as failed). */
struct ScardLinkHooks {
    void (*link_up)(void);
    int (*sm_reply)(DaemonMsgHeader *hdr, const uint8_t *msg, uint32_t msg_len);
};
void scard_link_set_hooks(const ScardLinkHooks *hooks);

/* New accepted dual-factor connection: registers it and sends the hello, or
 * refuses it (new_connection_error) while another utility is registered or
 * when the hello cannot be sent. Returns the connection's owner (none). */
void *scard_link_newconn(Connection *conn);

/* Data on a dual-factor connection (whatever is buffered): the utility's
 * hello, then whole 8213-byte frames; partial ones stay in input. Data of a
 * connection that is not the registered one is dropped. */
void scard_link_data(Connection *conn, evbuffer *input);

/* A dual-factor connection closed: the registration ends only when it was
 * the registered connection. */
void scard_link_closed(Connection *conn);

/* The utility's connection once its hello was accepted, else NULL; and
 * whether a utility is registered (from its accept to its close). */
Connection *get_df_client_connid(void);
bool get_df_client_connected(void);

/* Writes one sign frame for the data's SHA-256 digest to the utility: 0, or
 * 1 with *status 247 (no utility connected, or it could not be written) or
 * 0x20000000 (no memory). */
int send_df_get_sign_req(uint32_t *status, const uint8_t *data, uint32_t len, uint64_t op_ctx,
                         uint8_t index);

#endif

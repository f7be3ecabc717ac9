/* Delivery of a decrypted server answer for the request it answers: to the
 * application only through the pending entry its cookie names, to the
 * cluster-wide operations when it carries their context; answers to the
 * daemon's own requests end here. Runs on the server connection's event
 * thread. */
#ifndef AW_SERVER_REPLY_DELIVERY_H
#define AW_SERVER_REPLY_DELIVERY_H

#include <cstdint>

#include "zym2_msg.h"

struct Connection;

/* Delivers one decrypted answer (hdr->status is the HSM status, or
 * 0x44400081): to the application only through its pending entry, to the
 * cluster-wide operations when op_ctx is set; daemon-made requests end here.
 * Takes ownership of payload. */
void process_e2e_decrypted_response(Connection *conn, DaemonMsgHeader *hdr, uint8_t *payload,
                                    uint32_t payload_len);

#endif

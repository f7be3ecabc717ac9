/* Sending a request an SDK builder prepared (mode 2) for a cluster-wide
 * operation: its header is completed (inconn all ones, the request id, the
 * context in op_ctx, serveridx bit 0 for a token object) and it leaves on
 * the link the one send helper chose (ha_send.h). Any event thread. */
#ifndef AW_HA_PREPARED_SEND_H
#define AW_HA_PREPARED_SEND_H

#include <cstdint>

#include "ha_send.h"
#include "op_context.h"

/* Takes and frees `msg`. 0, or the builder's status, or the sender's, or
 * 0x30000080 when the builder left no message. */
uint32_t ha_send_prepared(OpContext *ctx, const HaServerLink &link, StatusCode built, uint8_t *msg,
                          uint32_t req_id, bool token);

#endif

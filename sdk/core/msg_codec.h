/* The one serialiser (request record to message) and the one reply scatter
 * (answer payload to the caller's output buffers). Every side uses these:
 * the client transport, the daemon build, the direct build and the tests'
 * fake peers. Functions touch only their arguments and the calling thread's
 * token flags. */
#ifndef ZYM2_MSG_CODEC_H
#define ZYM2_MSG_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "zym2_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How one message is built; the three presets below cover every sender. */
typedef struct SerializeSpec {
    uint8_t call_type;
    uint8_t nonblocking;
    uint8_t serveridx;      /* base value; token flags are or-ed in */
    uint8_t apply_in_used;  /* copy only in_used bytes of an input */
    uint8_t token_flags;    /* set serveridx bits from the thread's flags */
    uint8_t sm_header;      /* class 0xA001 carries a ClusterSmHeader */
    uint8_t split_out_len2; /* reply length above 0xFFFF goes to out_len2 */
    uint8_t keep_attest;    /* attest travels (0 on key-handle requests) */
    uint32_t req_id;
    uint64_t inconn;
    uint64_t op_ctx;
    ClientUniqueInfo cli;
    const ClusterSmHeader *sm; /* for class 0xA001 when sm_header is set */
    uint32_t max_input_bytes;  /* 0 = no limit beyond the 16-bit in_len */
} SerializeSpec;

/* Client ordinary request (call types 0 and 1). */
SerializeSpec zym2_spec_client_request(uint8_t call_type, uint8_t nonblocking,
                                       const ClientUniqueInfo *cli, const ApiRequest *req,
                                       const void *aux);
/* Client key-handle request (serveridx = the key's node). */
SerializeSpec zym2_spec_key_handle(uint8_t node, const ClientUniqueInfo *cli,
                                   const ApiRequest *req);
/* Daemon build: the daemon's own request to a server. */
SerializeSpec zym2_spec_daemon(uint8_t nonblocking, uint8_t serveridx, const ApiRequest *req);

/* Builds the message for `req`. On success *msg is a calloc'ed block of
 * *msg_len bytes that the caller frees with free(); req_id is spec->req_id.
 * 0x44400085 too large, 0x4000004a no memory, 0x40000089 missing SM header,
 * 0x40000117 above max_input_bytes, 0x4000021c bad counts. */
StatusCode zym2_serialize_request(const ApiRequest *req, const SerializeSpec *spec, uint8_t **msg,
                                  size_t *msg_len);

/* Reply payload length announced by a header. */
uint32_t zym2_reply_payload_len(const DaemonMsgHeader *hdr);

/* Copies `payload` into the outputs in order, each at most its size, never
 * past the payload; stores the bytes delivered per output in `delivered`
 * (may alias `out_size`, or be NULL). n_out above 32 is cut to 32. */
void zym2_scatter_reply(const uint8_t *payload, size_t payload_len, void *const *out_ptr,
                        const uint32_t *out_size, uint32_t *delivered, uint32_t n_out);

/* Blocking ordinary request: status, req_id and cookie from the header,
 * payload scattered with out_size lowered to what was delivered (0 for an
 * empty successful answer; kept for a refusal without payload). */
void zym2_apply_reply(ApiRequest *req, const DaemonMsgHeader *hdr, const uint8_t *payload,
                      size_t payload_len);

/* Key-handle request: status and req_id, payload scattered, out_size lowered
 * to what came as by zym2_apply_reply; the cookie kept. */
void zym2_apply_key_handle_reply(ApiRequest *req, const DaemonMsgHeader *hdr,
                                 const uint8_t *payload, size_t payload_len);

/* True for the key-creating opcodes that carry token flags. */
int zym2_opcode_takes_token_flags(uint16_t opcode);

#ifdef __cplusplus
}
#endif

#endif

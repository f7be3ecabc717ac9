/* The requests the resource tracker makes on its own (delete a session key,
 * free a context, extract and insert a masked object) and the two ways it
 * sends (end to end, plain). Each kind is built in one place, by the SDK's
 * daemon build; the table lets tests watch what is built and sent. The
 * table is set before any thread runs and then only read. */
#ifndef AW_RSRC_DAEMON_REQUESTS_H
#define AW_RSRC_DAEMON_REQUESTS_H

#include <cstdint>

#include "zym2_msg.h"

struct Connection;
struct evbuffer;

/* The inconn of a request the daemon makes itself. */
constexpr uint64_t kDaemonMade = ~0ull;

/* The builders take the e2e session handle of the connection the request
 * goes on and return 0 with one whole message (header and body, one
 * malloc'd block the caller frees) in *msg, or a status and no message. */
struct DaemonRequestOps {
    uint32_t (*delete_key)(uint32_t sess_handle, uint64_t key_handle, uint32_t nodeid,
                           uint8_t **msg);
    uint32_t (*free_context)(uint32_t sess_handle, uint64_t ctx_handle, uint8_t **msg);
    uint32_t (*extract_masked_object)(uint32_t sess_handle, uint64_t key_handle, uint8_t **msg);
    uint32_t (*insert_masked_object)(uint32_t sess_handle, uint64_t key_handle,
                                     const uint8_t *object, uint32_t len, uint32_t flag,
                                     uint8_t **msg);
    /* e2e_encrypt_msg's contract. */
    uint32_t (*send_e2e)(Connection *conn, DaemonMsgHeader *hdr, const uint8_t *body,
                         uint16_t body_len, uint32_t e2e_sess_handle);
    /* sendToConn's contract: 1 written, 0 not. */
    int (*send_plain)(Connection *conn, struct evbuffer *buf);
};

const DaemonRequestOps &daemon_requests(void);
/* Replaces the table (tests); NULL restores the daemon's own. */
void set_daemon_requests(const DaemonRequestOps *ops);

/* The daemon's own builders and senders (the defaults of the table). */
uint32_t build_delete_key_request(uint32_t sess_handle, uint64_t key_handle, uint32_t nodeid,
                                  uint8_t **msg);
uint32_t build_free_context_request(uint32_t sess_handle, uint64_t ctx_handle, uint8_t **msg);
uint32_t build_extract_masked_object_request(uint32_t sess_handle, uint64_t key_handle,
                                             uint8_t **msg);
uint32_t build_insert_masked_object_request(uint32_t sess_handle, uint64_t key_handle,
                                            const uint8_t *object, uint32_t len, uint32_t flag,
                                            uint8_t **msg);

/* The built message's header, copied out (the message keeps its own). */
DaemonMsgHeader built_header(const uint8_t *msg);

#endif

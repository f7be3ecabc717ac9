/* The senders of answers to applications and the helpers every layer that
 * answers an application shares: header-only errors and replies, the taking
 * of a message off a connection's input, the parts of a request body, the
 * cached HSM and partition information, and debug names. Each sender runs
 * on the event thread of its connection; the cache has its own lock. */
#ifndef AW_DAEMON_APP_REPLY_H
#define AW_DAEMON_APP_REPLY_H

#include <cstddef>
#include <cstdint>

#include "app_conn.h"
#include "zym2_msg.h"

struct Connection;
struct evbuffer;

/* Header-only reply with `status` (in_len, out_len and out_len2 zero). */
void sendErrorToApp(Connection *conn, const DaemonMsgHeader *hdr, uint32_t status);

/* Writes the header and `len` bytes of data as one buffer through `send`
 * (sendToConn, or a stand-in the cluster operations' tests install); 0
 * queued, -1 not. The header goes as it is. */
int send_header_and_body(Connection *conn, const DaemonMsgHeader *hdr, const uint8_t *data,
                         size_t len, int (*send)(Connection *, struct evbuffer *));

/* Writes the header (out_len and out_len2 the low and high halves of len)
 * and `len` bytes of data as one buffer; 0 queued, -1 not. 'r' replies need
 * their block: see sendBuffer_with_header (pending_reqs.h). */
int send_app_reply(Connection *conn, const DaemonMsgHeader *hdr, const uint8_t *data, size_t len);

/* Takes `len` bytes off the input into a new block (NULL on failure; the
 * bytes then stay). */
uint8_t *recvevBuffer(struct evbuffer *input, size_t len);

/* The payload of a request body: behind the request part and its
 * descriptors (*length reduced by *offset), or the body itself for 'V' 18
 * and 21; NULL when a count exceeds 32. */
uint8_t *get_message_from_packet(uint8_t *body, uint32_t *length, const DaemonMsgHeader *hdr,
                                 uint32_t *offset);

/* The body length a request needs (40 + 6 x (inputs + outputs) + extra),
 * or -1 after its line: shorter than 40 bytes, more than 32 inputs or
 * outputs, or shorter than needed. */
int validate_request_from_app(const uint8_t *body, uint32_t len, uint32_t extra);

/* The input data of a request body: behind the 40-byte request part and
 * its descriptors (the caller has checked the body with
 * validate_request_from_app). */
const uint8_t *request_input_data(const uint8_t *body);

/* Equality of two strings up to their NULs within n characters, in n steps
 * whatever the strings hold (a pointer that reached its NUL stays on it). */
bool zt4k_const_time_strncmp(const char *a, const char *b, size_t n);

/* Debug dump of a header, and the display name of a cluster-wide operation. */
void print_header(const DaemonMsgHeader *hdr, const char *caller);
const char *optype_to_str(uint16_t opcode, uint8_t msg_type);

/* Cached HSM (732 bytes) and partition (264 bytes) information of the last
 * successful answers, for applications; under its own lock. */
void update_global_info_cache(const DaemonMsgHeader *hdr, const uint8_t *data, size_t len);
void send_cached_info_to_app(Connection *conn, const DaemonMsgHeader *hdr);
/* Test view of the cache: 1 when both parts are cached; copies them. */
int get_cached_info(uint8_t *hsm_info, uint8_t *partition_info);

#endif

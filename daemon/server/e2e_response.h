/* The reply path's e2e steps for one server connection: take an encrypted
 * answer off the input, decrypt it in sequence (an out-of-order record waits
 * in the handle's slots, a replay or a failure sets the server to reconnect),
 * reassemble the plaintext into a payload, and take the next record that has
 * become the expected one. Event thread of the server connection; each call
 * takes the connection's e2e_lock itself. */
#ifndef AW_E2E_RESPONSE_H
#define AW_E2E_RESPONSE_H

#include <cstdint>

#include "e2e_handle.h"

struct evbuffer;

/* Removes the 56-byte header and `length` record bytes from input into a new
 * work record (header = *hdr, the caller's copy). NULL on failure, after the
 * line; the whole message (56 + length bytes) is then drained. */
E2eWorkRecord *get_e2e_thread_info(evbuffer *input, Connection *conn, const DaemonMsgHeader *hdr,
                                   uint32_t length);

/* Decrypts rec (the caller gives it up). Returns the HSM status of the
 * answer with *payload (malloc'd, caller frees; NULL when empty) and its
 * length; or 0x44400081 after a decryption or reassembly failure, with the
 * server set to reconnect. *stop = 1 when nothing is to be handed on: the
 * record waits out of order (result 0), or was a replay, a number beyond the
 * 128 out-of-order slots or one already waiting (0x44400081, the server
 * reconnects). */
uint32_t get_e2e_decrypt_response_helper(E2eWorkRecord *rec, uint8_t **payload,
                                         uint32_t *payload_len, int *stop);

/* The waiting record whose sequence number is now the expected one, out of
 * its slot, or NULL. */
E2eWorkRecord *get_next_pending_e2e_response(Connection *conn);

/* Reassembles a response plaintext: *status = the HSM status, *payload a
 * new block (NULL when there is no data) of the fragments' data. Logs the
 * HSM's error trace for a failed command (node names the server in it).
 * 0, or 1 after the line (malformed plaintext, no memory). */
uint32_t get_response_buffer(const uint8_t *plain, uint32_t len, uint8_t **payload,
                             uint32_t *payload_len, uint32_t *status, const DaemonMsgHeader *hdr,
                             uint32_t node);

#endif

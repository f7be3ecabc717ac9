/* The end-to-end (e2e) session of one server connection: a TLS 1.2 client
 * whose bytes travel inside DaemonMsgHeader messages (two memory BIOs, never
 * a socket), its handshake steps, request records (e2e_encrypt_msg) and
 * response records with sequence checking and 128 out-of-order slots.
 * Ownership: the Connection's `e2e` points to the handle; every use of a
 * handle, the pointer included, happens under that connection's `e2e_lock`
 * (functions below that take a handle expect the caller to hold it, except
 * where noted). The handle owns its TLS objects and every queued record. */
#ifndef AW_E2E_HANDLE_H
#define AW_E2E_HANDLE_H

#include <openssl/ssl.h>

#include <cstdint>
#include <ctime>

#include "e2e_codec.h"
#include "zym2_msg.h"

struct Connection;

/* One encrypted response taken off a server connection (or, while a request
 * is being encrypted, that request). `link` comes first so a slot head and a
 * record share the list code. */
struct E2eLink {
    E2eLink *prev;
    E2eLink *next;
};

struct E2eWorkRecord {
    E2eLink link;           /* in an out-of-order slot of the connection's handle */
    uint64_t seq;           /* set when queued out of order */
    Connection *conn;       /* the server connection */
    DaemonMsgHeader header; /* the response header as received */
    uint8_t *data;          /* the record bytes (owned, malloc) */
    uint32_t size;          /* record length; what decryption reads */
    uint32_t size2;         /* the record length again (response reader) */
    uint32_t e2e_sess_handle;
};

enum { E2E_OOO_SLOTS = 128 };

struct E2eHandle {
    SSL *ssl;
    BIO *rbio; /* the HSM's bytes go in here (owned by ssl) */
    BIO *wbio; /* the session's output comes out here (owned by ssl) */
    SSL_CTX *ctx;
    uint32_t handshake_done;
    uint32_t client_started;
    uint64_t send_seq;         /* last request record produced; the first carries 1 */
    uint64_t recv_seq;         /* expected next from the HSM */
    struct timespec ooo_since; /* oldest waiting out-of-order response; zero: none */
    uint8_t master;            /* 1 on the management connection */
    uint32_t session_handle;   /* device index in bits 31-30 */
    E2eLink ooo_slots[E2E_OOO_SLOTS];
};

/* Results of e2e_decrypt_record_from_buffer. E2E_DEC_BEYOND_SLOTS: a
 * sequence number that no out-of-order slot can hold (recv_seq + 128 or
 * more), refused like a replay. */
enum {
    E2E_DEC_OK = 0,
    E2E_DEC_OUT_OF_ORDER = 2,
    E2E_DEC_REPLAY = 3,
    E2E_DEC_BEYOND_SLOTS = 4,
    E2E_DEC_FAIL = -1
};

/* A new handle configured from the e2e settings of `conf` (suite, curve,
 * owner CA file, optional client certificate and key), or NULL after logging
 * the cause. */
E2eHandle *setup_e2e_encryption(void);

/* Frees every queued record with its data, the session, its BIOs, the
 * context and the handle. NULL does nothing. The caller clears the
 * connection's pointer under e2e_lock. */
void e2e_encryption_cleanup_resources(E2eHandle *h);

/* Handles made and not yet freed (for the tests that check none is left). */
long e2e_handles_live(void);

/* Puts `h` on the connection under its e2e_lock, freeing the handle it
 * replaces (NULL: the connection keeps none). */
void e2e_install(Connection *conn, E2eHandle *h);

uint32_t is_bio_handshake_done(const E2eHandle *h);

/* 0 with *out = the connection's e2e session handle, or -1 when it has no
 * handle. Takes the connection's e2e_lock itself. */
int get_e2e_sess_handle(Connection *conn, uint32_t *out);

/* Drives the client side of the e2e handshake: the first call produces the
 * ClientHello (in is not used); later calls feed the HSM's flight. true when
 * the next flight is in out (*out_len bytes), or when the handshake completed
 * (then *out_len is left as it was); false on error. */
bool client_handshake(E2eHandle *h, const uint8_t *in, uint32_t in_len, uint8_t *out,
                      uint32_t out_cap, uint32_t *out_len);

/* Completes the handshake with the HSM's last flight: bytes 0-5
 * (ChangeCipherSpec) and 6-50 (Finished); more bytes are ignored, 50 or fewer
 * fail. true sets handshake_done. */
bool e2e_server_finish_msg(E2eHandle *h, const uint8_t *in, uint32_t len);

/* Encrypts one plaintext (at most 16384 bytes) into one record: a new
 * malloc'd buffer of envelope + record body, *record_len_out = body + 28.
 * 0, or -1 (nothing allocated remains). Advances send_seq. */
int e2e_encrypt_record_from_buffer(E2eHandle *h, const uint8_t *plain, uint32_t plain_len,
                                   uint8_t **record_out, uint16_t *record_len_out, uint32_t rlen1,
                                   uint32_t rlen2);

/* Decrypts one response record (TLS record body + big-endian sequence).
 * E2E_DEC_OK with a new malloc'd plaintext; E2E_DEC_OUT_OF_ORDER (sequence
 * above the expected one, within the slots; ooo_since set if it was zero);
 * E2E_DEC_BEYOND_SLOTS (128 or more above it); E2E_DEC_REPLAY (below it);
 * E2E_DEC_FAIL (also for a record of fewer than 33 bytes).
 * recv_seq advances only past a successful TLS read. */
int e2e_decrypt_record_from_buffer(E2eHandle *h, const uint8_t *src, uint32_t len,
                                   uint8_t **plain_out, uint32_t *plain_len_out);

/* Sends one request end to end on conn: the header (as the caller set it for
 * the server leg) with its hsm_req_data body of body_len bytes; the caller
 * keeps both; msg->in_len grows when an audit TLV is added. Returns 0 when
 * the record was queued; 1 when the work record or the body copy could not
 * be made (or body_len is 0); 0x40000101, 0x40000117, 0x44400083 or
 * 0x44400080 otherwise, after answering the application named by `inconn`
 * (or logging a daemon-made request). Every failure after the record was
 * encrypted also marks the server for reconnect, since its sequence number
 * is spent. Takes the connection's e2e_lock itself. Any thread. */
uint32_t e2e_encrypt_msg(Connection *conn, DaemonMsgHeader *msg, const uint8_t *body,
                         uint16_t body_len, uint32_t session_handle);

/* Out-of-order slots (caller holds e2e_lock): the record goes to the tail of
 * slot seq mod 128 (the handle owns it from then on), unless a record with
 * the same seq already waits: then false after the log line, and the caller
 * keeps it. The take returns the record whose seq is recv_seq, out of its
 * slot, or NULL. */
bool e2e_ooo_push(E2eHandle *h, E2eWorkRecord *rec, uint64_t seq);
E2eWorkRecord *e2e_ooo_take_expected(E2eHandle *h);

/* Frees a work record and its data. NULL does nothing. */
void e2e_free_work_record(E2eWorkRecord *rec);

/* Frees a buffer that held `len` bytes of a request's or an answer's
 * plaintext (keys, PINs, the HSM's secrets), wiped first. NULL does nothing. */
void e2e_free_plain(void *p, size_t len);

/* Audit data of a cluster-wide operation: the operations install their
 * lookup at start-up (before any thread sends). It copies the record of the
 * context op_ctx names into *out (a clear-on-use record is consumed in the
 * context) and returns 1, or 0 when no live context has any; the operations
 * do this under the context's own lock. */
typedef int (*E2eOpAuditLookup)(uint64_t op_ctx, AuditUddRecord *out);
void e2e_set_op_audit_lookup(E2eOpAuditLookup fn);

/* True for a 3DES encrypt or decrypt ('W', 14 in the opcode's low 7 bits, 4
 * or 5 in bits 8-11): the only requests that may carry an extra-info block. */
bool is_3des_key_operation(uint16_t opcode, uint8_t msg_type);

#endif

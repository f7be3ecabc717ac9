// The e2e TLS client of one server connection: creating and freeing the
// handle, the two handshake steps, one record in each direction and the
// out-of-order slots. Every function that takes a handle runs under the
// owning connection's e2e_lock (the caller holds it); the TLS error queue is
// read on the calling thread.
#include <openssl/err.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "connection.h"
#include "daemon_conf.h"
#include "e2e_handle.h"
#include "log.h"

namespace {

// The TLS library's own verdict stands; a refusal is logged with the reason.
int e2e_ssl_cert_verify_cb(int preverify_ok, X509_STORE_CTX *store) {
    // With no certificate to report on, the answer is 0, which makes the library refuse the peer.
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    if (!cert) return 0;
    int err = X509_STORE_CTX_get_error(store);
    if (err != X509_V_OK) {
        char subject[256];
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        LOG_ERR("Certificate ERROR: [ %s ] \nPlease check certificate [ %s ] depth : [ %d ] \n",
                X509_verify_cert_error_string(err), subject, X509_STORE_CTX_get_error_depth(store));
    }
    // Passing the library's verdict back unchanged keeps this callback a logger: returning 1 here
    // would accept a chain the library had refused.
    return preverify_ok;
}

// Client context from the e2e settings; NULL after the step's line.
SSL_CTX *create_new_ssl_ctx() {
    const char *fn = "create_new_ssl_ctx";
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        LOG_ERR_AS(fn, "Error: cannot create SSL_CTX.");
        return nullptr;
    }
    // The record arithmetic of the channel (5-byte header 17 03 03, body =
    // plaintext + 24, a 51-byte final server flight) is TLS 1.2 with GCM.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        !is_valid_e2e_cipher_suite(conf.e2e_ciphers) ||
        SSL_CTX_set_cipher_list(ctx, conf.e2e_ciphers) != 1) {
        LOG_ERR_AS(fn, "Error: cannot set the cipher list.");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (SSL_CTX_load_verify_locations(ctx, conf.e2e_owner_crt_path, nullptr) != 1) {
        LOG_ERR_AS(fn, "Could not load the certificate %s", conf.e2e_owner_crt_path);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // A client certificate is offered only when both paths are set; with either one empty the
    // context is still built, without a client identity.
    if (conf.e2e_mutual_auth_cert_path[0] && conf.e2e_mutual_auth_pkey[0] &&
        (SSL_CTX_use_certificate_chain_file(ctx, conf.e2e_mutual_auth_cert_path) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx, conf.e2e_mutual_auth_pkey, SSL_FILETYPE_PEM) != 1)) {
        LOG_ERR_AS(fn, "Could not load the certificate/key");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // On a client, SSL_VERIFY_PEER makes a refused server certificate end the handshake instead of
    // merely being recorded.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, e2e_ssl_cert_verify_cb);
    // The session's read buffer keeps each decrypted answer until the next
    // one overwrites it: wiped as soon as it has been read out.
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET |
                                 SSL_OP_CLEANSE_PLAINTEXT);
    return ctx;
}

// One handshake step: 0 finished, 1 the library wants more, -1 failed.
int bio_init_finished(E2eHandle *h) {
    // Once the handshake is finished, further calls return 0 without touching the BIOs, so callers
    // may use this as a plain state check.
    if (SSL_is_init_finished(h->ssl)) return 0;
    // SSL_get_error also looks at this thread's error queue; an entry left by an earlier call
    // could turn a harmless "want read" into a failure.
    ERR_clear_error();
    int rc = SSL_connect(h->ssl);
    if (rc == 1) return 0;
    int err = SSL_get_error(h->ssl, rc);
    // With memory BIOs there is no socket to wait on: "want read" means the bytes fed so far are
    // used up, the normal state after the ClientHello has been written.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        LOG_DBG("SSL handshake read more %d", err);
        return 1;
    }
    LOG_ERR("SSL handshake error %d", err);
    return -1;
}

// A memory BIO grows as needed, so a short count means the write failed, not that the rest should
// be sent again.
bool write_all_to_rbio(E2eHandle *h, const uint8_t *p, uint32_t n) {
    return BIO_write(h->rbio, p, static_cast<int>(n)) == static_cast<int>(n);
}

// An empty slot is a ring whose head points to itself, so insertion and removal need no NULL
// checks. A head whose next is still NULL was never initialised, which the clean-up relies on.
void slot_init(E2eLink *head) {
    head->prev = head->next = head;
}

// Counts handles between setup and clean-up. It is atomic because each connection has its own
// e2e_lock, so no single lock covers all handles.
std::atomic<long> g_live_handles{0};

}  // namespace

// Builds the handle step by step; the zeroed allocation lets the clean-up function take it back
// after any failed step. The caller owns the result until it installs or frees it.
E2eHandle *setup_e2e_encryption(void) {
    auto *h = static_cast<E2eHandle *>(std::calloc(1, sizeof(E2eHandle)));
    if (!h) {
        LOG_ERR("Failed to allocate memory");
        return nullptr;
    }
    // Counted before the first step that can fail, because the clean-up function subtracts one for
    // every handle it is given.
    g_live_handles.fetch_add(1);
    h->ctx = create_new_ssl_ctx();
    if (!h->ctx) {
        LOG_ERR("Failed to create client ssl ctx");
        e2e_encryption_cleanup_resources(h);
        return nullptr;
    }
    h->ssl = SSL_new(h->ctx);
    if (!h->ssl) {
        LOG_ERR("Failed to create new ssl");
        e2e_encryption_cleanup_resources(h);
        return nullptr;
    }
    // Only ECDHE suites use a curve; for other suites the configured curve id is not looked at.
    if (is_e2e_ecdhe_cipher(conf.e2e_ciphers) &&
        SSL_set1_groups(h->ssl, &conf.e2e_named_curveid, 1) != 1) {
        LOG_ERR("Failed to set the e2e curve %d", conf.e2e_named_curveid);
        e2e_encryption_cleanup_resources(h);
        return nullptr;
    }
    h->rbio = BIO_new(BIO_s_mem());
    if (!h->rbio) {
        LOG_ERR("Failed to create new BIO's for read");
        e2e_encryption_cleanup_resources(h);
        return nullptr;
    }
    h->wbio = BIO_new(BIO_s_mem());
    if (!h->wbio) {
        LOG_ERR("Failed to create new BIO's for write");
        // The SSL object does not own the read BIO until SSL_set_bio, so SSL_free would not
        // release it; here it has to be freed by hand.
        BIO_free(h->rbio);
        h->rbio = nullptr;
        e2e_encryption_cleanup_resources(h);
        return nullptr;
    }
    // From here on the SSL object owns both BIOs; h->rbio and h->wbio are only borrowed pointers
    // and must not be freed separately.
    SSL_set_bio(h->ssl, h->rbio, h->wbio);
    SSL_set_connect_state(h->ssl);
    for (E2eLink &slot : h->ooo_slots) slot_init(&slot);
    // The encrypted Finished message uses TLS sequence number 0 in each direction, so the first
    // application record is number 1. The encrypt path raises send_seq before using it, while the
    // decrypt path compares with recv_seq as it stands.
    h->send_seq = 0;
    h->recv_seq = 1;
    LOG_INF("client e2e encryption setup done !!");
    return h;
}

// Takes complete and half-built handles alike. Waiting records still in the slots belong to the
// handle and are freed with it.
void e2e_encryption_cleanup_resources(E2eHandle *h) {
    if (!h) return;
    LOG_DBG("Released e2e encryption resources enter hdl@%p", static_cast<void *>(h));
    for (E2eLink &slot : h->ooo_slots) {
        // A handle that failed during set-up has no slot heads yet.
        if (!slot.next) continue;
        // Only next is kept up to date while the ring is emptied; the prev pointers go stale,
        // which is harmless because nothing walks the ring again.
        while (slot.next != &slot) {
            // This cast holds only while link is the first member of E2eWorkRecord; the same goes
            // for the casts in the push and take functions.
            auto *rec = reinterpret_cast<E2eWorkRecord *>(slot.next);
            slot.next = rec->link.next;
            e2e_free_work_record(rec);
        }
    }
    SSL_free(h->ssl);  // frees both BIOs
    // Both free functions accept NULL, which is what a handle that failed early still has in these
    // fields.
    SSL_CTX_free(h->ctx);
    std::free(h);
    g_live_handles.fetch_sub(1);
    LOG_DBG("Released e2e encryption resources");
}

long e2e_handles_live(void) {
    return g_live_handles.load();
}

// The old handle is freed while the lock is still held, so no user that holds the lock can be
// working with it. Passing NULL just removes the current handle; h must not be the handle already
// installed, since that one is freed.
void e2e_install(Connection *conn, E2eHandle *h) {
    pthread_mutex_lock(&conn->e2e_lock);
    E2eHandle *old = conn->e2e;
    conn->e2e = h;
    e2e_encryption_cleanup_resources(old);
    pthread_mutex_unlock(&conn->e2e_lock);
}

uint32_t is_bio_handshake_done(const E2eHandle *h) {
    return h ? h->handshake_done : 0;
}

// Takes the lock itself, unlike the functions that are given a handle. Without an e2e session it
// returns -1 and leaves *out untouched.
int get_e2e_sess_handle(Connection *conn, uint32_t *out) {
    if (!conn || !out) return -1;
    int rc = -1;
    pthread_mutex_lock(&conn->e2e_lock);
    if (conn->e2e) {
        *out = conn->e2e->session_handle;
        rc = 0;
    }
    pthread_mutex_unlock(&conn->e2e_lock);
    return rc;
}

// One round of the handshake. The first call ignores `in` and produces the ClientHello; each later
// call needs bytes from the HSM and hands back whatever the client wants to send next. When the
// handshake turns out to be finished, it returns true without writing *out_len.
bool client_handshake(E2eHandle *h, const uint8_t *in, uint32_t in_len, uint8_t *out,
                      uint32_t out_cap, uint32_t *out_len) {
    if (!h || !out || !out_len) {
        LOG_ERR("Invalid arguments");
        return false;
    }
    if (!h->client_started) {
        if (bio_init_finished(h) == -1) {
            LOG_ERR("Handshake process failed");
            return false;
        }
    } else {
        if (!in || in_len == 0) {
            LOG_ERR("Invalid arguments");
            return false;
        }
        if (!write_all_to_rbio(h, in, in_len)) {
            LOG_ERR("Failed to write response to SSL");
            return false;
        }
    }
    // Reading drives the state machine over what the HSM sent.
    ERR_clear_error();
    // The call is made for its side effect of advancing the handshake; `out` is only lent as a
    // buffer and is overwritten below by the bytes to send.
    int n = SSL_read(h->ssl, out, static_cast<int>(out_cap));
    if (n <= 0 && SSL_get_error(h->ssl, n) == SSL_ERROR_WANT_READ)
        LOG_DBG("SSL_read wants more data");
    int r = bio_init_finished(h);
    if (r == 0) {
        LOG_DBG("\n\n handshake done!!\n\n");
        return true;
    }
    // Whatever the client wrote, be it a handshake flight or an alert after a failure, is now in
    // the write BIO and has to fit in one piece.
    size_t pending = BIO_ctrl_pending(h->wbio);
    if (pending > out_cap) {
        LOG_ERR("No space to write %d bytes in buffer", static_cast<int>(pending));
        return false;
    }
    // Reading an empty memory BIO returns -1 by default, so nothing pending is handled as a length
    // of 0 and not as an error.
    int got = pending ? BIO_read(h->wbio, out, static_cast<int>(pending)) : 0;
    if (got < 0 || static_cast<size_t>(got) != pending) {
        std::printf("Failed to read data from bio");
        return false;
    }
    *out_len = static_cast<uint32_t>(got);
    LOG_DBG("Read %d bytes from client bios", got);
    // Set only after the ClientHello has been read out; from then on a call without input is
    // refused.
    if (!h->client_started) {
        h->client_started = 1;
        LOG_DBG("client init done");
    }
    // Here r is 1 or -1: after a failed step the pending bytes have been copied out, but the
    // result is still false.
    return r == 1;
}

// Feeds the server's last flight and marks the channel usable. Decryption refuses to work until
// handshake_done has been set here.
bool e2e_server_finish_msg(E2eHandle *h, const uint8_t *in, uint32_t len) {
    if (!h || !in) {
        LOG_ERR("Invalid arguments");
        return false;
    }
    // The two records need 6 + 45 = 51 bytes. The 45 are a 5-byte record header, the 16-byte
    // Finished message and 24 bytes of GCM overhead.
    if (len <= 50) {
        LOG_ERR("[%s] : [%d] Mismatch in data length.", __func__, 115);
        return false;
    }
    // ChangeCipherSpec (6 bytes) then Finished (45 bytes); the rest is not ours.
    if (!write_all_to_rbio(h, in, 6) || !write_all_to_rbio(h, in + 6, 45)) {
        LOG_ERR("Failed to write response to SSL");
        return false;
    }
    // Wanting more data also counts as failure, since this flight must complete the handshake.
    if (bio_init_finished(h) != 0) {
        LOG_ERR("bio_init_finished failed");
        return false;
    }
    h->handshake_done = 1;
    LOG_INF("Handshake done, established SSL with firmware");
    return true;
}

// Encrypts one plaintext into a malloc'd block of envelope plus TLS record body, which the caller
// owns on 0. A plaintext of 100 bytes gives a body of 100 + 24 = 124 bytes.
int e2e_encrypt_record_from_buffer(E2eHandle *h, const uint8_t *plain, uint32_t plain_len,
                                   uint8_t **record_out, uint16_t *record_len_out, uint32_t rlen1,
                                   uint32_t rlen2) {
    const char *fn = "_encrypt_data";
    if (!h || !plain || plain_len == 0 || !record_out || !record_len_out) {
        LOG_ERR("Inavlid arguments");
        return -1;
    }
    // One plaintext must become exactly one record.
    if (plain_len > E2E_MAX_PLAINTEXT) {
        LOG_ERR_AS(fn, "Plaintext of %u bytes does not fit one record", plain_len);
        LOG_ERR("Failed to encrypt data");
        return -1;
    }
    const uint32_t body_len = plain_len + E2E_RECORD_OVERHEAD;
    // Everything is allocated before the write: once the session has
    // encrypted, the record's sequence number is spent.
    auto *rec = static_cast<uint8_t *>(std::malloc(body_len + E2E_ENVELOPE_SIZE));
    if (!rec) {
        LOG_ERR_AS(fn, "Failed to allocate buffer");
        return -1;
    }
    ERR_clear_error();
    int n = SSL_write(h->ssl, plain, static_cast<int>(plain_len));
    if (n != static_cast<int>(plain_len)) {
        LOG_ERR_AS(fn, "Failed to encrypt data %d", SSL_get_error(h->ssl, n));
        LOG_ERR("Failed to encrypt data");
        std::free(rec);
        return -1;
    }
    LOG_DBG_AS(fn, "Written %d bytes to ssl", n);
    // The 5-byte TLS header is read off separately and dropped: only the body goes behind the
    // envelope. The decrypt path likewise rebuilds the header for answers.
    uint8_t tls_header[E2E_TLS_HEADER_SIZE];
    int hdr = BIO_read(h->wbio, tls_header, sizeof tls_header);
    int body = hdr == static_cast<int>(sizeof tls_header)
                   ? BIO_read(h->wbio, rec + E2E_ENVELOPE_SIZE, static_cast<int>(body_len))
                   : -1;
    // Exactly one application-data record (type 0x17) must have come out. Bytes left in the BIO
    // would otherwise be taken for the start of the next record.
    if (body != static_cast<int>(body_len) || tls_header[0] != 0x17 ||
        BIO_ctrl_pending(h->wbio) != 0) {
        std::printf("Failed to read data from bio");
        std::free(rec);
        return -1;
    }
    LOG_DBG_AS(fn, "Read %d encrypted data from BIO...buf sized %d", body,
               static_cast<int>(body_len));
    h->send_seq += 1;
    e2e_put_envelope(rec, h->send_seq, plain_len, rlen1, rlen2);
    *record_out = rec;
    *record_len_out = static_cast<uint16_t>(body_len + E2E_ENVELOPE_SIZE);
    LOG_DBG("Size of outbuf len %d", static_cast<int>(*record_len_out));
    return 0;
}

// Checks the sequence number before the TLS session sees any byte, because TLS 1.2 authenticates
// each record under its own implicit counter and a record fed out of turn would break the session.
// src is only read; on success the caller owns *plain_out.
int e2e_decrypt_record_from_buffer(E2eHandle *h, const uint8_t *src, uint32_t len,
                                   uint8_t **plain_out, uint32_t *plain_len_out) {
    const char *fn = "_decrypt_data";
    if (!h || !src || !plain_out || !plain_len_out) {
        LOG_ERR("Invalid arguments");
        return E2E_DEC_FAIL;
    }
    if (!h->handshake_done) {
        LOG_ERR("SSL Bios is not ready...");
        return E2E_DEC_FAIL;
    }
    uint64_t s = 0;
    // Too short to hold a sequence, a nonce, a tag and one byte of data.
    if (!e2e_response_seq(src, len, &s)) {
        LOG_ERR("Invalid e2e record length %u", len);
        return E2E_DEC_FAIL;
    }
    // This test must come before the subtraction below, which is unsigned and would wrap for a
    // smaller number.
    if (s < h->recv_seq) {
        LOG_ERR("Received reply attack with seq no: %lu, expected seq no: %lu",
                static_cast<unsigned long>(s), static_cast<unsigned long>(h->recv_seq));
        return E2E_DEC_REPLAY;
    }
    // Each waiting record has a slot of its own (s mod 128): one that no slot
    // can hold would make the daemon keep whatever the peer sends.
    if (s - h->recv_seq >= E2E_OOO_SLOTS) {
        LOG_ERR(
            "Received out of order resp with seq no: %lu beyond the %d slots after expected "
            "seq no: %lu",
            static_cast<unsigned long>(s), static_cast<int>(E2E_OOO_SLOTS),
            static_cast<unsigned long>(h->recv_seq));
        return E2E_DEC_BEYOND_SLOTS;
    }
    if (s > h->recv_seq) {
        // Only the first early record starts the clock; later ones keep that time. Zero in both
        // fields means no gap is being timed, so a failed clock read puts it back to zero.
        if (h->ooo_since.tv_sec == 0 && h->ooo_since.tv_nsec == 0 &&
            aw_clock_monotonic(&h->ooo_since) != 0) {
            h->ooo_since = timespec{};
            LOG_ERR("Failed to get time");
            return E2E_DEC_FAIL;
        }
        LOG_DBG("Received out of order resp with seq no: %lu, expected seq no: %lu, Diff: %lu",
                static_cast<unsigned long>(s), static_cast<unsigned long>(h->recv_seq),
                static_cast<unsigned long>(s - h->recv_seq));
        return E2E_DEC_OUT_OF_ORDER;
    }
    h->ooo_since = timespec{};
    // The sequence number follows the record body, so cutting it off the end leaves the body.
    // Taking away the 24 bytes of overhead gives the exact plaintext size: a body of 124 bytes
    // yields 100.
    const uint32_t body_len = len - E2E_SEQ_SIZE;
    const uint32_t cap = len - E2E_SEQ_SIZE - E2E_RECORD_OVERHEAD;
    auto *tls = static_cast<uint8_t *>(std::malloc(E2E_TLS_HEADER_SIZE + body_len));
    auto *plain = static_cast<uint8_t *>(std::malloc(cap));
    int rc = E2E_DEC_FAIL;
    if (!tls || !plain) {
        LOG_ERR_AS(fn, "Failed to allocate buffer");
    } else {
        // The header is part of what GCM authenticates, through type, version and length, so a
        // wrong body length here would make decryption fail.
        e2e_put_tls_header(tls, static_cast<uint16_t>(body_len));
        std::memcpy(tls + E2E_TLS_HEADER_SIZE, src, body_len);
        ERR_clear_error();
        if (!write_all_to_rbio(h, tls, E2E_TLS_HEADER_SIZE + body_len)) {
            LOG_ERR_AS(fn, "Failed to write data to bio");
        } else {
            int n = SSL_read(h->ssl, plain, static_cast<int>(cap));
            if (n <= 0) {
                LOG_ERR_AS(fn, "Failed to read decrypted data %d", SSL_get_error(h->ssl, n));
            } else {
                LOG_DBG("Read %d decrypted data from BIO...", n);
                // Advances only after a successful decryption; a waiting record with the new
                // number can then be fetched with e2e_ooo_take_expected.
                h->recv_seq += 1;
                *plain_out = plain;
                *plain_len_out = static_cast<uint32_t>(n);
                // Ownership has moved to the caller; clearing the pointer keeps the common exit
                // below from wiping and freeing the answer.
                plain = nullptr;
                rc = E2E_DEC_OK;
            }
        }
    }
    if (rc != E2E_DEC_OK) LOG_ERR("Failed to decrypt the data");
    std::free(tls);
    e2e_free_plain(plain, plain ? cap : 0);
    return rc;
}

// Files a record that came too early. On true the handle owns it; on false, when the same number
// already waits, it stays with the caller.
bool e2e_ooo_push(E2eHandle *h, E2eWorkRecord *rec, uint64_t seq) {
    E2eLink *head = &h->ooo_slots[seq % E2E_OOO_SLOTS];
    for (E2eLink *l = head->next; l != head; l = l->next) {
        if (reinterpret_cast<E2eWorkRecord *>(l)->seq != seq) continue;
        LOG_ERR("Received out of order resp with seq no: %lu while one is waiting",
                static_cast<unsigned long>(seq));
        return false;
    }
    rec->seq = seq;
    // Appends at the tail, just before the head; this also works for an empty ring, where
    // head->prev is the head itself.
    rec->link.next = head;
    rec->link.prev = head->prev;
    head->prev->next = &rec->link;
    head->prev = &rec->link;
    return true;
}

// Unlinks the record that recv_seq now names and gives it to the caller. With recv_seq at 130 it
// looks in slot 2; the full number is still compared because 2, 130 and 258 share that slot.
E2eWorkRecord *e2e_ooo_take_expected(E2eHandle *h) {
    E2eLink *head = &h->ooo_slots[h->recv_seq % E2E_OOO_SLOTS];
    for (E2eLink *l = head->next; l != head; l = l->next) {
        auto *rec = reinterpret_cast<E2eWorkRecord *>(l);
        if (rec->seq != h->recv_seq) continue;
        l->prev->next = l->next;
        l->next->prev = l->prev;
        l->prev = l->next = nullptr;
        return rec;
    }
    return nullptr;
}

// The wipe uses OPENSSL_cleanse because a memset just before free may be optimised away. len must
// not exceed the block's size.
void e2e_free_plain(void *p, size_t len) {
    if (!p) return;
    OPENSSL_cleanse(p, len);
    std::free(p);
}

// Does not unlink: a record still in a slot ring must be taken out first, or the ring would point
// to freed memory.
void e2e_free_work_record(E2eWorkRecord *rec) {
    if (!rec) return;
    std::free(rec->data);
    std::free(rec);
}

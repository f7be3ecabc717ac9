// End-to-end TLS client over memory BIOs: handshake flights in and out,
// one request record out, one answer record in with its sequence number
// checked before anything is decrypted.
#include "e2e_layer.h"

#include <openssl/err.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "e2e_codec.h"
#include "server_conn.h"

namespace amberw {

namespace {

// Runs a TLS client without giving it a socket: callers carry the bytes, and the engine sees two
// memory BIOs, rbio for what the server sent and wbio for what must go out. After set-up,
// client_handshake is called once without input and then with the server's flight, and
// e2e_server_finish_msg completes the handshake and sets active. From then on requests are
// encrypted and answers decrypted one record at a time, with send_seq and recv_seq kept in the
// handle. The functions take no lock themselves, so callers must serialize their use of a handle.
void no_info(const SSL *, int, int) {}

// The error queue belongs to the thread and SSL_get_error consults it, so entries left behind
// could spoil the verdict on a later SSL call.
void print_ssl_errors() {
    ERR_print_errors_fp(stdout);
    ERR_clear_error();
}

// One SSL_connect step: 0 finished, 1 wants more, -1 failed.
int bio_init_finished(E2eHandle *h) {
    if (SSL_is_init_finished(h->ssl)) return 0;
    int rc = SSL_connect(h->ssl);
    if (rc == 1) return 0;
    int err = SSL_get_error(h->ssl, rc);
    // An empty rbio is the normal pause between two flights; the memory BIO reports it as a retry,
    // not as the end of the connection.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 1;
    std::printf("SSL handshake error %d\n", err);
    return -1;
}

bool file_exists(const char *path) {
    return path && path[0] && access(path, F_OK) == 0;
}

SSL_CTX *create_new_ssl_ctx(const ServerConfig *cfg) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        print_ssl_errors();
        std::printf("Error: cannot create SSL_CTX.\n");
        return nullptr;
    }
    // The finish flight and the {23,3,3} records are TLS 1.2's.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // The steps form one chain: the first that fails prints its own message, leaves ok false and
    // reaches the shared exit that frees ctx. The client certificate and key are loaded only when
    // both paths are set.
    bool ok = false;
    if (SSL_CTX_set_cipher_list(ctx, cfg->e2e_ciphers) != 1) {
        std::printf("Error: cannot set the cipher list.\n");
    } else if (!file_exists(cfg->owner_cert_path)) {
        std::printf("Error: partition owner certificate doesn't exist at given path.\n");
    } else if (SSL_CTX_load_verify_locations(ctx, cfg->owner_cert_path, nullptr) != 1) {
        print_ssl_errors();
        std::printf("Could not load the certificate %s\n", cfg->owner_cert_path);
    } else if (cfg->e2e_mutual_auth_cert_path[0] && cfg->e2e_mutual_auth_pkey[0] &&
               (SSL_CTX_use_certificate_chain_file(ctx, cfg->e2e_mutual_auth_cert_path) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx, cfg->e2e_mutual_auth_pkey, SSL_FILETYPE_PEM) !=
                    1)) {
        std::fprintf(stderr, "\nError: %s: Could not load the mutual certificate/key\n\n",
                     "create_new_ssl_ctx");
    } else {
        ok = true;
    }
    if (!ok) {
        std::printf("Failed to create client ssl ctx\n");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, e2e_ssl_cert_verify_cb);
    // Without the ticket extension the server adds no session ticket message to its last flight,
    // which e2e_server_finish_msg would refuse for its length.
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
    return ctx;
}

// Frees h and returns nullptr, so a set-up step can fail in one return statement. message is null
// when the failing step has already printed its own.
E2eHandle *fail_setup(E2eHandle *h, const char *message) {
    if (message) std::printf("%s\n", message);
    e2e_encryption_cleanup_resources(h);
    return nullptr;
}

}  // namespace

// Only reports: a failure is printed with the certificate's subject and depth, and OpenSSL's own
// verdict is passed on, so a refused certificate is never turned into an accepted one here.
// Returning 0 ends the handshake because the context uses SSL_VERIFY_PEER.
int e2e_ssl_cert_verify_cb(int verdict, X509_STORE_CTX *store) {
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    if (!cert) return 0;
    int err = X509_STORE_CTX_get_error(store);
    if (err == X509_V_OK) return verdict;
    char subject[256] = "";
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    std::printf("Certificate ERROR: [ %s ] \nPlease check certificate [ %s ] depth : [ %d ] \n",
                X509_verify_cert_error_string(err), subject, X509_STORE_CTX_get_error_depth(store));
    return verdict;
}

E2eHandle *setup_e2e_from_config(const ServerConfig *cfg, int fd) {
    auto *h = new (std::nothrow) E2eHandle;
    if (!h) {
        std::printf("Failed to allocate memory\n");
        return nullptr;
    }
    h->ctx = create_new_ssl_ctx(cfg);
    if (!h->ctx) return fail_setup(h, nullptr);
    h->ssl = SSL_new(h->ctx);
    if (!h->ssl) return fail_setup(h, "Failed to create new ssl");
    // Only an ECDHE suite negotiates a curve. The configured one is offered alone, so the server
    // cannot pick another.
    if (is_e2e_ecdhe_cipher(cfg->e2e_ciphers)) {
        int groups[] = {cfg->e2e_curve_nid};
        SSL_set1_groups(h->ssl, groups, 1);
    }
    SSL_set_info_callback(h->ssl, no_info);
    h->rbio = BIO_new(BIO_s_mem());
    if (!h->rbio) return fail_setup(h, "Failed to create new BIO's for read");
    h->wbio = BIO_new(BIO_s_mem());
    if (!h->wbio) return fail_setup(h, "Failed to create new BIO's for write");
    SSL_set_bio(h->ssl, h->rbio, h->wbio);  // the SSL object owns both from here
    SSL_set_connect_state(h->ssl);
    h->fd = fd;
    // send_seq is raised before it is written, so the first request carries 1. recv_seq holds the
    // number expected next, so the first answer must carry 1 too.
    h->send_seq = 0;
    h->recv_seq = 1;
    return h;
}

E2eHandle *setup_e2e_encryption(ServerConn *server, int fd) {
    if (!server) {
        std::printf("[%s] : [%d] : Invalid inputs.\n", "setup_e2e_encryption", __LINE__);
        return nullptr;
    }
    return setup_e2e_from_config(server->config, fd);
}

// Null is allowed. The handle is deleted, so whoever stored the pointer must clear it.
void e2e_encryption_cleanup_resources(E2eHandle *h) {
    if (!h) return;
    if (h->ssl) SSL_free(h->ssl);  // frees both BIOs
    if (h->ctx) SSL_CTX_free(h->ctx);
    delete h;
}

uint32_t is_bio_handshake_done(const E2eHandle *h) {
    return h ? h->active : 0;
}

// The first call needs no input and produces the client's opening flight; a later call feeds in
// one server flight and collects the reply. started tells the two apart and is set only after a
// flight was handed out. An empty server flight gives -3, a failed BIO write -7, a failed BIO read
// -8 and other failures -1.
int client_handshake(E2eHandle *h, const uint8_t *in, size_t in_len, uint8_t *out, size_t cap,
                     size_t *out_len) {
    if (!h || !out || !out_len || (h->started && !in)) {
        std::printf("Invalid arguments\n");
        return -1;
    }
    if (!h->started) {
        if (bio_init_finished(h) < 0) {
            std::printf("Handshake process failed\n");
            return -1;
        }
    } else {
        if (in_len == 0) return -3;
        if (BIO_write(h->rbio, in, static_cast<int>(in_len)) != static_cast<int>(in_len)) {
            std::printf("Failed to write response to SSL\n");
            return -7;
        }
    }
    // On the first call this repeats the step above and merely reports wants more, since rbio is
    // still empty.
    int step = bio_init_finished(h);
    if (step < 0) return -1;
    size_t pending = BIO_ctrl_pending(h->wbio);
    // Checked before the read, so that a flight too large for the caller's buffer is refused whole
    // and not sent cut short.
    if (pending > cap) {
        std::printf("No space to write %d bytes in buffer\n", static_cast<int>(pending));
        return -1;
    }
    int n = pending ? BIO_read(h->wbio, out, static_cast<int>(pending)) : 0;
    if (n < 0 || static_cast<size_t>(n) != pending) {
        std::printf("Failed to read data from bio\n");
        return -8;
    }
    *out_len = pending;
    h->started = 1;
    return 0;
}

// Only a change-cipher-spec record and a finished record of exactly their
// TLS 1.2 sizes are taken; anything else fails the handshake.
int e2e_server_finish_msg(E2eHandle *h, const uint8_t *msg, size_t len) {
    if (!h || !msg) {
        std::printf("Invalid arguments\n");
        return -1;
    }
    if (len != kServerFinishLen) return -1;
    // The change-cipher-spec record is a 5-byte header and 1 byte. With a GCM suite the finished
    // record is 5 of header, 8 of nonce, 16 of message and 16 of tag, which makes 45.
    if (BIO_write(h->rbio, msg, 6) != 6 || BIO_write(h->rbio, msg + 6, 45) != 45) {
        std::printf("Failed to write response to SSL\n");
        return -7;
    }
    // Wants more counts as a failure here too, because this was the last flight of the handshake.
    if (bio_init_finished(h) != 0) return -1;
    h->active = 1;
    return 0;
}

int e2e_encrypt_record_from_buffer(E2eHandle *h, const uint8_t *plain, size_t len,
                                   std::vector<uint8_t> *record, uint32_t rlen1, uint32_t rlen2) {
    if (!h || !plain || !record || len == 0 || len > E2E_MAX_PLAINTEXT) {
        std::printf("Inavlid arguments\n");
        return -1;
    }
    if (SSL_write(h->ssl, plain, static_cast<int>(len)) != static_cast<int>(len)) {
        std::printf("Failed to encrypt data\n");
        ERR_clear_error();
        return -2;
    }
    uint8_t tls_header[E2E_TLS_HEADER_SIZE];
    // The TLS header is read only to get it out of the way: the record goes out behind the
    // envelope instead, and the decrypting side likewise gets answers without one.
    if (BIO_read(h->wbio, tls_header, sizeof tls_header) != static_cast<int>(sizeof tls_header)) {
        std::printf("BIO_read returned FAILURE.\n");
        std::printf("Failed to encrypt data\n");
        return -8;
    }
    size_t body_max = len + E2E_RECORD_OVERHEAD;
    // Room for the envelope is kept in front and filled in last, so the body is read straight into
    // its final place. body_max is an upper bound, and the vector is later cut to the bytes really
    // read.
    record->assign(E2E_ENVELOPE_SIZE + body_max, 0);
    int n = BIO_read(h->wbio, record->data() + E2E_ENVELOPE_SIZE, static_cast<int>(body_max));
    if (n <= 0) {
        std::printf("BIO_read returned FAILURE.\n");
        std::printf("Failed to encrypt data\n");
        return -8;
    }
    // Nothing of this record may stay behind for the next one.
    (void)BIO_reset(h->wbio);
    record->resize(E2E_ENVELOPE_SIZE + static_cast<size_t>(n));
    h->send_seq += 1;
    e2e_put_envelope(record->data(), h->send_seq, static_cast<uint32_t>(len), rlen1, rlen2);
    return 0;
}

int e2e_decrypt_record_from_buffer(E2eHandle *h, const uint8_t *record, size_t len,
                                   std::vector<uint8_t> *plain) {
    if (!h || !record || !plain) return -1;
    plain->clear();
    // Before the handshake is done there is nothing to decrypt: the call succeeds and leaves plain
    // empty.
    if (!h->active) return 0;
    uint64_t seq = 0;
    // Too short for a sequence number, a nonce, a tag and data: refused
    // before any length is computed from it.
    if (!e2e_response_seq(record, len, &seq) || len - E2E_SEQ_SIZE > 0xFFFF) return -1;
    // Answers are taken strictly one by one. After answer 4 the handle expects 5, so 7 is out of
    // order with a difference of 2, and 4 is a repeat. Both are refused before the TLS engine sees
    // a byte, so its state is unchanged.
    if (seq != h->recv_seq) {
        if (seq > h->recv_seq)
            std::printf(
                "Received out of order resp with seq no: %lu, expected seq no: %lu, "
                "Diff: %lu\n",
                static_cast<unsigned long>(seq), static_cast<unsigned long>(h->recv_seq),
                static_cast<unsigned long>(seq - h->recv_seq));
        else
            std::printf("Received reply attack with seq no: %lu, expected seq no: %lu\n",
                        static_cast<unsigned long>(seq), static_cast<unsigned long>(h->recv_seq));
        return -1;
    }
    // SSL_read needs a complete TLS record, so the missing header is rebuilt around the body
    // without the sequence number. Its length field has 16 bits, hence the 0xFFFF limit above.
    size_t body = len - E2E_SEQ_SIZE;
    std::vector<uint8_t> tls(E2E_TLS_HEADER_SIZE + body);
    e2e_put_tls_header(tls.data(), static_cast<uint16_t>(body));
    std::memcpy(tls.data() + E2E_TLS_HEADER_SIZE, record, body);
    if (BIO_write(h->rbio, tls.data(), static_cast<int>(tls.size())) !=
        static_cast<int>(tls.size()))
        return -7;
    // The 32 bytes left out are those of the sequence number, nonce and tag. The subtraction
    // relies on the length check above to keep it from wrapping.
    std::vector<uint8_t> out(len - 32);
    int n = SSL_read(h->ssl, out.data(), static_cast<int>(out.size()));
    // Whatever the engine did not take must not prefix the next record.
    (void)BIO_reset(h->rbio);
    if (n <= 0) {
        ERR_clear_error();
        return -2;
    }
    // Raised only after SSL_read has accepted the record, so a damaged answer does not shift the
    // expected number.
    h->recv_seq += 1;
    out.resize(static_cast<size_t>(n));
    *plain = std::move(out);
    return 0;
}

}  // namespace amberw

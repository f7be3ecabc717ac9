// The utility's end-to-end layer of one server: a TLS 1.2 client over two
// memory BIOs, one exchange at a time, answers in strict sequence. Used on
// the shell thread under the server's mutex; freed by the shell thread.
#ifndef AMBERW_E2E_LAYER_H
#define AMBERW_E2E_LAYER_H

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "mgmt_config.h"

namespace amberw {

struct ServerConn;

struct E2eHandle {
    SSL *ssl = nullptr;
    BIO *rbio = nullptr;
    BIO *wbio = nullptr;
    std::mutex lock;
    SSL_CTX *ctx = nullptr;
    uint32_t active = 0;
    uint32_t started = 0;
    uint64_t send_seq = 0;
    uint64_t recv_seq = 1;
    int fd = -1;
    uint8_t init_sent = 0;
    uint32_t session_id = 0;
};

// The server finish flight of a TLS 1.2 handshake: change cipher spec (6)
// and the encrypted finished record (45).
constexpr size_t kServerFinishLen = 51;

E2eHandle *setup_e2e_encryption(ServerConn *server, int fd);
// A handle over a configuration alone (no server); for the fuzz and codec
// tests of the record readers.
E2eHandle *setup_e2e_from_config(const ServerConfig *cfg, int fd);
int client_handshake(E2eHandle *h, const uint8_t *in, size_t in_len, uint8_t *out, size_t cap,
                     size_t *out_len);
int e2e_server_finish_msg(E2eHandle *h, const uint8_t *msg, size_t len);
int e2e_encrypt_record_from_buffer(E2eHandle *h, const uint8_t *plain, size_t len,
                                   std::vector<uint8_t> *record, uint32_t rlen1, uint32_t rlen2);
int e2e_decrypt_record_from_buffer(E2eHandle *h, const uint8_t *record, size_t len,
                                   std::vector<uint8_t> *plain);
int e2e_ssl_cert_verify_cb(int verdict, X509_STORE_CTX *store);
void e2e_encryption_cleanup_resources(E2eHandle *h);
uint32_t is_bio_handshake_done(const E2eHandle *h);

}  // namespace amberw

#endif

// Test-only e2e client and request/response layouts, from the record
// tables. Big-endian packet fields, little-endian envelope lengths.
#include "test_e2e_client.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "byte_order.h"

namespace simtest {

namespace {

void le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reports the oldest queued error and clears the rest, so a later failure doesn't show a stale
// one.
std::string lib_error() {
    char buf[256] = "no library error";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

}  // namespace

std::unique_ptr<E2eClient> E2eClient::create(const E2eClientConfig &cfg, std::string *err) {
    std::unique_ptr<E2eClient> c(new E2eClient);
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    int curve = cfg.curve_nid;
    bool ok = c->ctx_ && SSL_CTX_set_cipher_list(c->ctx_, cfg.suite.c_str()) == 1 &&
              SSL_CTX_load_verify_locations(c->ctx_, cfg.owner_ca.c_str(), nullptr) == 1;
    // Without a configured certificate the client presents none.
    if (ok && !cfg.cert.empty())
        ok = SSL_CTX_use_certificate_chain_file(c->ctx_, cfg.cert.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(c->ctx_, cfg.key.c_str(), SSL_FILETYPE_PEM) == 1;
    if (ok) {
        SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_options(c->ctx_, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                                         SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
        c->ssl_ = SSL_new(c->ctx_);
    }
    c->rbio_ = BIO_new(BIO_s_mem());
    c->wbio_ = BIO_new(BIO_s_mem());
    // The BIOs still belong to this function on this path and are freed here, because the
    // destructor frees only the session and the context.
    if (!ok || !c->ssl_ || SSL_set1_groups(c->ssl_, &curve, 1) != 1) {
        BIO_free(c->rbio_);
        BIO_free(c->wbio_);
        c->rbio_ = c->wbio_ = nullptr;
        *err = "e2e client: " + lib_error();
        return nullptr;
    }
    // From here the session owns both BIOs, and SSL_free releases them. The stored pointers are
    // only for feeding and draining.
    SSL_set_bio(c->ssl_, c->rbio_, c->wbio_);
    SSL_set_connect_state(c->ssl_);
    return c;
}

E2eClient::~E2eClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

// Takes everything TLS has written so far, which may be several handshake records in one flight;
// empty when nothing is pending.
Bytes E2eClient::drain() {
    Bytes out(static_cast<size_t>(BIO_ctrl_pending(wbio_)));
    if (!out.empty()) BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
    return out;
}

// One handshake step: true when complete or waiting for the peer.
bool E2eClient::step(std::string *err) {
    int rc = SSL_do_handshake(ssl_);
    // An empty memory BIO shows up as WANT_READ, which here means that the peer's next flight is
    // due.
    if (rc == 1 || SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ) return true;
    // A refused certificate gives only a general library error, so the verification reason is
    // added.
    long v = SSL_get_verify_result(ssl_);
    *err = lib_error() +
           (v != X509_V_OK ? std::string(" / ") + X509_verify_cert_error_string(v) : std::string());
    return false;
}

bool E2eClient::hello(Bytes *out, std::string *err) {
    if (!step(err)) return false;
    *out = drain();
    return !out->empty();
}

bool E2eClient::key_exchange(const Bytes &server_flight, Bytes *out, std::string *err) {
    BIO_write(rbio_, server_flight.data(), static_cast<int>(server_flight.size()));
    if (!step(err)) return false;
    *out = drain();
    return !out->empty();
}

bool E2eClient::finish(const Bytes &server_finish, std::string *err) {
    // 51 is a ChangeCipherSpec record of 5 + 1 bytes and an encrypted Finished of 5 + 8 + 16 + 16
    // = 45.
    if (server_finish.size() < 51) {
        *err = "server finish of " + std::to_string(server_finish.size()) + " bytes";
        return false;
    }
    BIO_write(rbio_, server_finish.data(), 6);
    BIO_write(rbio_, server_finish.data() + 6, 45);
    // Unlike step(), waiting for more input counts as failure: the handshake must be complete now.
    if (SSL_do_handshake(ssl_) == 1) return true;
    *err = "finish: " + lib_error();
    return false;
}

bool E2eClient::seal(const Bytes &plain, Bytes *body, std::string *err) {
    if (SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) !=
        static_cast<int>(plain.size())) {
        *err = lib_error();
        return false;
    }
    Bytes rec = drain();
    // One GCM record adds 5 header, 8 nonce and 16 tag bytes. Data over 16384 bytes would be split
    // into more records and is refused by this check.
    if (rec.size() != plain.size() + 29) {
        *err = "record of " + std::to_string(rec.size()) + " bytes";
        return false;
    }
    // The record header is not sent; the receiver rebuilds it, as open() does for answers.
    body->assign(rec.begin() + 5, rec.end());
    return true;
}

bool E2eClient::open(const uint8_t *body, size_t len, Bytes *plain, std::string *err) {
    // Restores the missing header: application data, TLS 1.2, big-endian length. `len` must
    // therefore fit in 16 bits.
    uint8_t head[5] = {0x17, 3, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    BIO_write(rbio_, head, 5);
    BIO_write(rbio_, body, static_cast<int>(len));
    // The largest plaintext of one TLS record, so a single read returns it whole.
    plain->resize(16384);
    int n = SSL_read(ssl_, plain->data(), static_cast<int>(plain->size()));
    if (n <= 0) {
        *err = "decrypt: " + lib_error();
        return false;
    }
    plain->resize(static_cast<size_t>(n));
    return true;
}

Bytes request_packet(const PacketFields &f, const Bytes &data) {
    const size_t first = std::min<size_t>(data.size(), 8872);
    // Up to 8872 data bytes follow one 56-byte header. More adds a second fragment with a 32-byte
    // header: 9000 bytes give 9088, with the last 128 at 8960.
    Bytes p(data.size() <= 8872 ? 56 + data.size() : data.size() + 88, 0);
    uint8_t *h = p.data();
    put_be32(h + 16, 0xFFFFFFFFu);
    put_be16(h + 22, static_cast<uint32_t>(first));
    h[24] = 0xC0;
    h[28] = f.audit ? 1 : 0;
    h[31] = f.attest ? 2 : 0;
    put_be32(h + 32, f.session);
    put_be16(h + 36, f.req_class);
    put_be16(h + 38, f.rlen);
    put_be16(h + 40, f.opcode);
    put_be16(h + 42, f.param1);
    put_be16(h + 44, f.param2);
    // The full data size, while the field at 22 holds only this fragment's share.
    put_be16(h + 46, static_cast<uint32_t>(data.size()));
    put_be32(h + 48, static_cast<uint32_t>(f.context >> 32));
    put_be32(h + 52, static_cast<uint32_t>(f.context));
    std::copy(data.begin(), data.begin() + static_cast<long>(first), p.begin() + 56);
    if (data.size() > 8872) {
        // Copied after the first header is filled, then given its own index and length.
        std::copy(h, h + 32, p.begin() + 8928);
        p[8928 + 20] = 1;
        put_be16(p.data() + 8928 + 22, static_cast<uint32_t>(data.size() - 8872));
        std::copy(data.begin() + 8872, data.end(), p.begin() + 8960);
    }
    return p;
}

Bytes request_record(uint64_t seq, const Bytes &tls_body, uint16_t rlen,
                     const uint64_t *extra_key_handle) {
    Bytes out;
    if (extra_key_handle) {
        uint8_t x[20] = {1, 0, 0, 0, 8};
        // The handle is copied in the host's byte order, not converted like the envelope fields.
        std::memcpy(x + 12, extra_key_handle, 8);
        out.insert(out.end(), x, x + 20);
    }
    uint8_t env[28] = {};
    put_be32(env, static_cast<uint32_t>(seq >> 32));
    put_be32(env + 4, static_cast<uint32_t>(seq));
    // Sizes of the expected answer with its headers. `rlen` 264 gives 320 and 0; 10000 gives 8928
    // and 1160, which is 1128 data bytes plus a 32-byte header.
    uint32_t rlen1 = rlen <= 8872 ? rlen + 56u : 8928u;
    uint32_t rlen2 = rlen <= 8872 ? 0u : rlen - 8840u;
    le32(env + 16, static_cast<uint32_t>(tls_body.size()));
    // The 24 is the record overhead of the encrypted answer.
    le32(env + 20, rlen1 + rlen2 + 24);
    le32(env + 24, rlen2);
    out.insert(out.end(), env, env + 28);
    out.insert(out.end(), tls_body.begin(), tls_body.end());
    return out;
}

bool parse_response(const Bytes &plain, ResponsePacket *out) {
    if (plain.size() < 56) return false;
    size_t f0 = (plain[22] << 8) | plain[23];
    // Stored before the length checks, so it may be set even when the result is false.
    out->status = (uint32_t{plain[24]} << 24) | (plain[25] << 16) | (plain[26] << 8) | plain[27];
    if (f0 > 8872 || 56 + f0 > plain.size()) return false;
    out->data.assign(plain.begin() + 56, plain.begin() + 56 + static_cast<long>(f0));
    // A second fragment is read only if its whole header is there, up to 8960; its length is at
    // 8928 + 22.
    if (plain.size() > 8959) {
        size_t f1 = (plain[8950] << 8) | plain[8951];
        if (8960 + f1 > plain.size()) return false;
        out->data.insert(out->data.end(), plain.begin() + 8960,
                         plain.begin() + 8960 + static_cast<long>(f1));
    }
    return true;
}

}  // namespace simtest

// A TLS client and server of the host's OpenSSL shaking hands over memory
// BIOs with RSA key exchange, the server on a given private key: the test
// keeps the handshake messages, the randoms, the master secret and every
// record each side wrote, so that an offloaded handshake can be checked
// against a real TLS stack byte for byte.
#ifndef PERFTOOL_TEST_HOST_TLS_H
#define PERFTOOL_TEST_HOST_TLS_H

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

namespace perftest {

using TlsBytes = std::vector<uint8_t>;

struct TlsRecord {
    uint8_t type = 0;
    TlsBytes payload;  // after the 5-byte header
};

class HostTls {
  public:
    // `protocol` TLS1_VERSION, TLS1_1_VERSION or TLS1_2_VERSION; `ciphers`
    // an OpenSSL cipher list of one suite.
    HostTls(EVP_PKEY *server_key, int protocol, const std::string &ciphers) {
        cert_ = self_signed(server_key);
        sctx_ = context(TLS_server_method(), protocol, ciphers);
        cctx_ = context(TLS_client_method(), protocol, ciphers);
        SSL_CTX_use_certificate(sctx_, cert_);
        SSL_CTX_use_PrivateKey(sctx_, server_key);
        server_ = side(sctx_, false);
        client_ = side(cctx_, true);
        SSL_set_msg_callback(server_, &HostTls::on_message);
        SSL_set_msg_callback_arg(server_, this);
    }
    ~HostTls() {
        SSL_free(server_);
        SSL_free(client_);
        SSL_CTX_free(sctx_);
        SSL_CTX_free(cctx_);
        X509_free(cert_);
    }
    HostTls(const HostTls &) = delete;
    HostTls &operator=(const HostTls &) = delete;

    // Both sides through the handshake: false when it did not finish.
    bool handshake() {
        for (int round = 0; round < 20; ++round) {
            int c = SSL_do_handshake(client_), s = SSL_do_handshake(server_);
            pump();
            if (c == 1 && s == 1) return true;
        }
        return false;
    }
    // An abbreviated handshake on the session the first one made: new
    // client and server on the same contexts (the server's session cache),
    // messages and records from this handshake only. False when it did
    // not finish or did not resume.
    bool resume() {
        SSL_SESSION *saved = SSL_get1_session(client_);
        // Freed without a shutdown, a session leaves the cache unresumable.
        SSL_set_shutdown(client_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_set_shutdown(server_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(server_);
        SSL_free(client_);
        messages_.clear();
        client_stream_.clear();
        server_stream_.clear();
        client_records_.clear();
        server_records_.clear();
        server_ = side(sctx_, false);
        client_ = side(cctx_, true);
        SSL_set_msg_callback(server_, &HostTls::on_message);
        SSL_set_msg_callback_arg(server_, this);
        const bool set = saved && SSL_set_session(client_, saved) == 1;
        SSL_SESSION_free(saved);
        return set && handshake() && SSL_session_reused(client_) == 1 &&
               SSL_session_reused(server_) == 1;
    }
    // One application-data record written by a side; its payload.
    TlsBytes write(bool from_client, const TlsBytes &data) {
        SSL_write(from_client ? client_ : server_, data.data(), static_cast<int>(data.size()));
        size_t before = (from_client ? client_records_ : server_records_).size();
        pump();
        const auto &recs = from_client ? client_records_ : server_records_;
        return recs.size() > before ? recs.back().payload : TlsBytes{};
    }

    // The handshake messages the server saw up to and including the
    // ClientKeyExchange, end to end (after resume(): those before the
    // first Finished).
    TlsBytes transcript() const {
        TlsBytes t;
        for (const TlsBytes &m : messages_) {
            if (m[0] == 20) break;
            t.insert(t.end(), m.begin(), m.end());
            if (m[0] == 16) break;
        }
        return t;
    }
    // The Finished messages in the order they were sent: the client's
    // first after a full handshake, the server's after resume().
    std::vector<TlsBytes> finished_messages() const {
        std::vector<TlsBytes> f;
        for (const TlsBytes &m : messages_)
            if (m[0] == 20) f.push_back(m);
        return f;
    }
    // A handshake message of `kind` (the first, or for Finished the
    // client's when `client`).
    TlsBytes message(uint8_t kind, bool client = true) const {
        bool seen = false;
        for (const TlsBytes &m : messages_)
            if (m[0] == kind) {
                if (kind != 20 || client || seen) return m;
                seen = true;
            }
        return {};
    }
    // The encrypted pre-master of the ClientKeyExchange.
    TlsBytes encrypted_pre_master() const {
        TlsBytes m = message(16);
        return m.size() > 6 ? TlsBytes(m.begin() + 6, m.end()) : TlsBytes{};
    }
    // A side's first handshake record after its ChangeCipherSpec: the
    // encrypted Finished.
    TlsBytes finished_record(bool client) const {
        bool after = false;
        for (const TlsRecord &r : client ? client_records_ : server_records_) {
            if (r.type == 20) after = true;
            if (after && r.type == 22) return r.payload;
        }
        return {};
    }
    TlsBytes client_random() const {
        TlsBytes r(32);
        SSL_get_client_random(server_, r.data(), r.size());
        return r;
    }
    TlsBytes server_random() const {
        TlsBytes r(32);
        SSL_get_server_random(server_, r.data(), r.size());
        return r;
    }
    TlsBytes master_secret() const {
        TlsBytes m(48);
        m.resize(SSL_SESSION_get_master_key(SSL_get_session(server_), m.data(), m.size()));
        return m;
    }

  private:
    static X509 *self_signed(EVP_PKEY *key) {
        X509 *c = X509_new();
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
        X509_gmtime_adj(X509_getm_notBefore(c), 0);
        X509_gmtime_adj(X509_getm_notAfter(c), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("offload"), -1, -1, 0);
        X509_set_issuer_name(c, X509_get_subject_name(c));
        X509_set_pubkey(c, key);
        X509_sign(c, key, EVP_sha256());
        return c;
    }
    // The plain RFC 5246 handshake: no extended master secret, no
    // encrypt-then-MAC, no session ticket, no empty fragments.
    static SSL_CTX *context(const SSL_METHOD *m, int protocol, const std::string &ciphers) {
        SSL_CTX *c = SSL_CTX_new(m);
        SSL_CTX_set_min_proto_version(c, protocol);
        SSL_CTX_set_max_proto_version(c, protocol);
        SSL_CTX_set_cipher_list(c, (ciphers + ":@SECLEVEL=0").c_str());
        SSL_CTX_set_options(c, SSL_OP_NO_EXTENDED_MASTER_SECRET | SSL_OP_NO_ENCRYPT_THEN_MAC |
                                   SSL_OP_NO_TICKET | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }
    static SSL *side(SSL_CTX *c, bool client) {
        SSL *s = SSL_new(c);
        SSL_set_bio(s, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        if (client)
            SSL_set_connect_state(s);
        else
            SSL_set_accept_state(s);
        return s;
    }
    static void on_message(int, int, int content_type, const void *buf, size_t len, SSL *,
                           void *arg) {
        if (content_type != SSL3_RT_HANDSHAKE || len == 0) return;
        auto *p = static_cast<const uint8_t *>(buf);
        static_cast<HostTls *>(arg)->messages_.emplace_back(p, p + len);
    }
    // Moves what each side wrote to the other and cuts it into records.
    void pump() {
        move(client_, server_, &client_stream_, &client_records_);
        move(server_, client_, &server_stream_, &server_records_);
    }
    static void move(SSL *from, SSL *to, TlsBytes *stream, std::vector<TlsRecord> *records) {
        uint8_t buf[4096];
        int n;
        while ((n = BIO_read(SSL_get_wbio(from), buf, sizeof buf)) > 0) {
            BIO_write(SSL_get_rbio(to), buf, n);
            stream->insert(stream->end(), buf, buf + n);
        }
        while (stream->size() >= 5) {
            size_t len = size_t{(*stream)[3]} << 8 | (*stream)[4];
            if (stream->size() < 5 + len) break;
            records->push_back(
                {(*stream)[0],
                 TlsBytes(stream->begin() + 5, stream->begin() + 5 + static_cast<long>(len))});
            stream->erase(stream->begin(), stream->begin() + 5 + static_cast<long>(len));
        }
    }

    X509 *cert_ = nullptr;
    SSL_CTX *sctx_ = nullptr, *cctx_ = nullptr;
    SSL *server_ = nullptr, *client_ = nullptr;
    std::vector<TlsBytes> messages_;
    TlsBytes client_stream_, server_stream_;
    std::vector<TlsRecord> client_records_, server_records_;
};

// The host's TLS 1.2 PRF (SHA-256) of `secret`, `label` and `seed`; empty
// when the library refuses.
inline TlsBytes host_prf(const TlsBytes &secret, const std::string &label, const TlsBytes &seed,
                         size_t len) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX *k = EVP_KDF_CTX_new(kdf);
    TlsBytes full(label.begin(), label.end()), out(len);
    full.insert(full.end(), seed.begin(), seed.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET,
                                          const_cast<uint8_t *>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full.data(), full.size()),
        OSSL_PARAM_construct_end()};
    if (!k || EVP_KDF_derive(k, out.data(), len, params) != 1) out.clear();
    EVP_KDF_CTX_free(k);
    EVP_KDF_free(kdf);
    return out;
}

inline TlsBytes host_sha256(const TlsBytes &b) {
    TlsBytes d(32);
    EVP_Digest(b.data(), b.size(), d.data(), nullptr, EVP_sha256(), nullptr);
    return d;
}

// What a TLS 1.2 server with SHA-256 derives from a pre-master, the client
// and server randoms and the handshake messages: the master secret and both
// Finished messages (14 00 00 0c and the verify data; the server's covers
// the client's).
struct HostHandshake {
    TlsBytes master, client_finished, server_finished;
};
inline HostHandshake host_tls12_handshake(const TlsBytes &pre_master, const TlsBytes &randoms,
                                          const TlsBytes &messages) {
    HostHandshake h;
    h.master = host_prf(pre_master, "master secret", randoms, 48);
    h.client_finished = {0x14, 0, 0, 0x0c};
    h.server_finished = h.client_finished;
    const TlsBytes cv = host_prf(h.master, "client finished", host_sha256(messages), 12);
    h.client_finished.insert(h.client_finished.end(), cv.begin(), cv.end());
    TlsBytes covered = messages;
    covered.insert(covered.end(), h.client_finished.begin(), h.client_finished.end());
    const TlsBytes sv = host_prf(h.master, "server finished", host_sha256(covered), 12);
    h.server_finished.insert(h.server_finished.end(), sv.begin(), sv.end());
    return h;
}

}  // namespace perftest

#endif

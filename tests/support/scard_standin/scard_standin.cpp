// The smart-card utility stand-in (see scard_standin.h). Blocking socket I/O
// on its own thread; stop() shuts the socket down to end a blocked read.
#include "scard_standin.h"

#include <openssl/rand.h>

#include "cert_agreement.h"
#include "wrap_crypto.h"

#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace aw::scard {

namespace {

// Takes numeric addresses only, so no name lookup can delay a test or reach the network. Returns a
// connected descriptor that the caller must close, or -1.
int connect_numeric(const std::string &host, uint16_t port, std::string *err) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
        *err = "bad address " + host;
        return -1;
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The message is built before close(), which may overwrite errno. Setting fd to -1 lets the
    // common exit below free the address list on both outcomes.
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        *err = "connect to " + host + ":" + service + ": " + std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// Key of a stored item: the put command, and for certificates their type.
uint32_t store_key(uint32_t put_code, uint32_t cert_type) {
    // Certificates of different types need separate slots: with put code c, type 8 is kept under c
    // * 65536 + 8 and type 16 under c * 65536 + 16. The other put commands have one slot each, so
    // a second put replaces the first.
    return put_code == static_cast<uint32_t>(ScardCommand::PutCert) ? (put_code << 16) | cert_type
                                                                    : put_code;
}

}  // namespace

ScardStandin::ScardStandin(StandinConfig cfg) : cfg_(std::move(cfg)) {
    card_random_.assign(64, 0);
    RAND_bytes(card_random_.data(), static_cast<int>(card_random_.size()));
}

std::vector<uint8_t> ScardStandin::card_kbk() {
    std::lock_guard<std::mutex> g(mu_);
    return kbk_;
}

// Takes mu_ itself, so the caller must not hold it. False leaves *status untouched and sends the
// caller to the plain store; true means the command was handled and *status is 0 or 1, with *out
// meaningful only at 0.
bool ScardStandin::card_answer(uint32_t code, const uint8_t *data, uint32_t len, uint32_t type,
                               std::vector<uint8_t> *out, uint32_t *status) {
    if (cfg_.card_certs.empty()) return false;
    std::lock_guard<std::mutex> g(mu_);
    // A copy of the agreement as it stood before this command. PutKek replaces agreed_, so KBK
    // commands use the new key from the next call on.
    hsmsim::SecretBytes key(agreed_.begin(), agreed_.end()), result;
    const hsmsim::AttrBytes default_iv(8, 0);
    bool ok = true;
    switch (static_cast<ScardCommand>(code)) {
        case ScardCommand::GetCert: {
            auto it = cfg_.card_certs.find(type);
            ok = it != cfg_.card_certs.end();
            if (ok) *out = it->second;
            break;
        }
        case ScardCommand::GetRandom:
            *out = card_random_;
            break;
        // Has to arrive before PutKek, which mixes this random into the agreement.
        case ScardCommand::PutRandom:
            host_random_.assign(data, data + len);
            break;
        case ScardCommand::PutKek: {
            // The card is the target: the host's random stands as the
            // target's, its own as the source's, as the node agrees them.
            std::shared_ptr<EVP_PKEY> own;
            // Each PutKek makes a fresh ephemeral key and keeps its public point for the GetKek
            // that follows. The private half lives only in this block, because agreed_ is all that
            // later commands need.
            ok = hsmsim::agreement_ephemeral(&own, &own_point_) &&
                 hsmsim::agreement_key(own.get(), data, len, card_random_, host_random_, &agreed_);
            break;
        }
        case ScardCommand::GetKek:
            ok = !own_point_.empty();
            *out = own_point_;
            break;
        // Unwraps the host's KBK with the agreed key. A failed unwrap reports status 1 and leaves
        // the KBK held before in place.
        case ScardCommand::PutKbk:
            ok = hsmsim::aes_key_wrap(false, hsmsim::kMechAesKw, key, default_iv, data, len,
                                      &result) == 0;
            if (ok) kbk_.assign(result.begin(), result.end());
            break;
        // Wraps the stored KBK afresh, so after a new agreement the host receives the same KBK
        // under the new key. With no KBK held, the status is 1.
        case ScardCommand::GetKbk:
            ok = !kbk_.empty() && hsmsim::aes_key_wrap(true, hsmsim::kMechAesKw, key, default_iv,
                                                       kbk_.data(), kbk_.size(), &result) == 0;
            out->assign(result.begin(), result.end());
            break;
        default:
            return false;
    }
    *status = ok ? 0 : 1;
    return true;
}

// The order matters: stop() unblocks a pending read, join() waits for the thread to leave the
// socket, and only then are the objects it used freed. The thread is not joinable when start()
// failed or was never called.
ScardStandin::~ScardStandin() {
    stop();
    if (thread_.joinable()) thread_.join();
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    EVP_PKEY_free(key_);
    if (fd_ >= 0) ::close(fd_);
}

// The key and TLS context are set up before any thread exists, so the thread can use them without
// a lock. With reconnect, true means only that the retry loop is running; connection errors are
// not reported here.
bool ScardStandin::start(std::string *err) {
    if (!cfg_.sign_key.empty()) {
        FILE *f = std::fopen(cfg_.sign_key.c_str(), "r");
        key_ = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) std::fclose(f);
        if (!key_) {
            *err = "cannot read key " + cfg_.sign_key;
            return false;
        }
    }
    if (cfg_.tls) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        // Without a CA file the context keeps OpenSSL's client default, which completes the
        // handshake whatever certificate the host shows.
        if (!cfg_.ca_file.empty()) {
            SSL_CTX_load_verify_locations(ctx_, cfg_.ca_file.c_str(), nullptr);
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        }
    }
    if (cfg_.reconnect) {
        // The host listens only while a batch waits: keep trying.
        thread_ = std::thread([this] { run_links(); });
        return true;
    }
    if (!connect_link(err)) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
}

// Publishes the descriptor and TLS object before the handshake, so stop() can interrupt it. After
// a failed handshake both stay set, for close_link() or the destructor to release.
bool ScardStandin::connect_link(std::string *err) {
    int fd = connect_numeric(cfg_.host, cfg_.port, err);
    if (fd < 0) return false;
    SSL *ssl = nullptr;
    if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        fd_ = fd;
        ssl_ = ssl;
        // A stop() that came while the connection was being made found no descriptor to shut down.
        // Doing it here makes the handshake or the first read fail instead of blocking.
        if (stopping_) ::shutdown(fd_, SHUT_RDWR);
    }
    // Runs without the lock; holding it would keep stop() waiting for as long as the host stays
    // silent.
    if (ssl && SSL_connect(ssl) != 1) {
        *err = "TLS handshake with the host failed";
        return false;
    }
    return true;
}

// Closing under the lock keeps stop() from shutting down a descriptor number that has already been
// reused. The reset members keep the destructor from releasing them a second time.
void ScardStandin::close_link() {
    std::lock_guard<std::mutex> g(mu_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Failed attempts and finished links take the same path: release, pause, try again. The stop flag
// is read only at the top, so after stop() the thread may still sleep one retry_pause before it
// ends.
void ScardStandin::run_links() {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_) return;
        }
        std::string err;
        if (connect_link(&err)) serve();
        close_link();
        std::this_thread::sleep_for(cfg_.retry_pause);
    }
}

void ScardStandin::stop() {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// One read may return part of a hello or frame, so it loops until n bytes are in. False covers
// both an orderly close (0) and an error. Only the plain socket is retried on EINTR, as TLS
// results are not judged by errno.
bool ScardStandin::read_exact(uint8_t *p, size_t n) {
    size_t got = 0;
    while (got < n) {
        int r = ssl_ ? SSL_read(ssl_, p + got, static_cast<int>(n - got))
                     : static_cast<int>(::recv(fd_, p + got, n - got, 0));
        if (r < 0 && !ssl_ && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool ScardStandin::write_all(const uint8_t *p, size_t n, size_t chunk) {
    // With n = 10 and chunk = 4 the pieces are 4, 4 and 2 bytes, with a pause after the first two.
    // A chunk of 0, or one not below n, is sent without pauses.
    const bool split = chunk != 0 && chunk < n;
    if (!split) chunk = n;
    for (size_t off = 0; off < n;) {
        const size_t len = std::min(chunk, n - off);
        // MSG_NOSIGNAL turns a write to a closed plain socket into an error return; otherwise
        // SIGPIPE would end the test program.
        int w = ssl_ ? SSL_write(ssl_, p + off, static_cast<int>(len))
                     : static_cast<int>(::send(fd_, p + off, len, MSG_NOSIGNAL));
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
        if (split && off < n) std::this_thread::sleep_for(cfg_.chunk_pause);
    }
    return true;
}

// Reads SCARD_DIGEST_SIZE bytes from digest. Without a key the digest is repeated to fill the
// signature, so a test can compute the expected bytes.
std::vector<uint8_t> ScardStandin::signature_for(const uint8_t *digest) const {
    std::vector<uint8_t> sig(SCARD_SIGNATURE_SIZE, 0);
    if (!key_) {
        for (size_t i = 0; i < sig.size(); ++i) sig[i] = digest[i % SCARD_DIGEST_SIZE];
        return sig;
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
        EVP_PKEY_CTX_new(key_, nullptr), EVP_PKEY_CTX_free);
    size_t len = sig.size();
    // The input is signed as a finished SHA-256 digest and is not hashed again. Any failure gives
    // an all-zero signature of full size, so the answer frame keeps its shape.
    if (!pctx || EVP_PKEY_sign_init(pctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(pctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(pctx.get(), sig.data(), &len, digest, SCARD_DIGEST_SIZE) != 1)
        sig.assign(SCARD_SIGNATURE_SIZE, 0);
    return sig;
}

// Builds one answer frame per request. Context and index are echoed from the request, and the code
// field, which named the command there, carries the status here.
void ScardStandin::answer(const ScardFrame &req) {
    auto out = std::make_unique<ScardFrame>();
    scard_frame_clear(out.get());
    const uint32_t code = scard_frame_code(req);
    scard_frame_set_context(out.get(), scard_frame_context(req));
    scard_frame_set_index(out.get(), scard_frame_index(req));
    const ScardArea area = scard_area_of(code);
    uint32_t status = 0;
    auto fault = cfg_.command_status.find(code);
    // Checked before the command is carried out, so a faulted put stores nothing and a faulted get
    // sends no data.
    if (fault != cfg_.command_status.end()) {
        scard_frame_set_code(out.get(), fault->second);
        write_all(out->bytes, SCARD_FRAME_SIZE, cfg_.write_chunk);
        return;
    }
    switch (static_cast<ScardCommand>(code)) {
        case ScardCommand::Sign: {
            status = cfg_.sign_status;
            if (status == 0) {
                std::vector<uint8_t> sig = signature_for(req.bytes + SCARD_DATA_OFFSET);
                scard_frame_put_data(out.get(), ScardArea::Sign, sig.data(), sig.size());
            }
            break;
        }
        case ScardCommand::PutCert:
        case ScardCommand::PutRandom:
        case ScardCommand::PutKek:
        case ScardCommand::PutKbk: {
            const uint8_t *data = nullptr;
            uint32_t len = 0;
            if (!scard_frame_get_data(req, area, &data, &len)) {
                status = 1;
                break;
            }
            std::vector<uint8_t> none;
            // The card has first claim on the data. The lock is taken only afterwards, since
            // card_answer() locks the same non-recursive mutex.
            if (card_answer(code, data, len, 0, &none, &status)) break;
            std::lock_guard<std::mutex> g(mu_);
            store_[store_key(code, scard_frame_arg(req))].assign(data, data + len);
            break;
        }
        case ScardCommand::GetCert:
        case ScardCommand::GetRandom:
        case ScardCommand::GetKek:
        case ScardCommand::GetKbk: {
            uint32_t type = 0;
            // A get names the certificate type in the first word of its data area, whereas a put
            // has it in the frame argument. For the other gets store_key() ignores the word.
            std::memcpy(&type, req.bytes + SCARD_DATA_OFFSET, sizeof type);
            std::vector<uint8_t> card;
            if (card_answer(code, nullptr, 0, type, &card, &status)) {
                if (status == 0)
                    scard_frame_put_data(out.get(), area, card.data(),
                                         static_cast<uint32_t>(card.size()));
                break;
            }
            std::lock_guard<std::mutex> g(mu_);
            // A get's code is one above that of its put, so code - 1 finds what the put stored.
            auto it = store_.find(store_key(code - 1, type));
            if (it == store_.end())
                status = 1;
            else
                scard_frame_put_data(out.get(), area, it->second.data(),
                                     static_cast<uint32_t>(it->second.size()));
            break;
        }
        default:
            status = 1;
    }
    // Odd codes other than Sign count as gets. Only the length word behind the data area is
    // overwritten, after the data went in, so the frame can claim a length that differs from what
    // it holds.
    if (cfg_.answer_length && code != static_cast<uint32_t>(ScardCommand::Sign) && (code & 1)) {
        const uint32_t len = cfg_.answer_length;
        std::memcpy(out->bytes + SCARD_DATA_OFFSET + static_cast<uint32_t>(area), &len, sizeof len);
    }
    scard_frame_set_code(out.get(), status);
    write_all(out->bytes, SCARD_FRAME_SIZE, cfg_.write_chunk);
}

void ScardStandin::serve() {
    uint8_t hello[DF_HELLO_SIZE];
    if (!read_exact(hello, sizeof hello)) return finish("closed by host before its hello");
    {
        std::lock_guard<std::mutex> g(mu_);
        host_hello_ = df_hello_decode(hello);
        got_hello_ = true;
    }
    cv_.notify_all();
    if (!cfg_.answer_hello) {
        // Stays connected and silent until the host gives up.
        uint8_t b;
        while (read_exact(&b, 1)) {
        }
        return finish("closed by host");
    }
    df_hello_encode(cfg_.hello, hello);
    if (!write_all(hello, sizeof hello, cfg_.hello_chunk)) return finish("hello not written");
    {
        std::lock_guard<std::mutex> g(mu_);
        ++links_;
    }
    if (cfg_.close_after_hello) return finish("closed after hello");
    auto req = std::make_unique<ScardFrame>();
    while (read_exact(req->bytes, SCARD_FRAME_SIZE)) {
        {
            std::lock_guard<std::mutex> g(mu_);
            // Recorded before it is answered, the end command included, so wait_requests() can
            // return while the answer is still on its way.
            requests_.push_back(*req);
        }
        cv_.notify_all();
        if (scard_frame_code(*req) == static_cast<uint32_t>(ScardCommand::End)) {
            {
                std::lock_guard<std::mutex> g(mu_);
                ++ends_;
            }
            return finish("end command");
        }
        answer(*req);
    }
    finish("closed by host");
}

// SSL_shutdown goes first, while the socket can still carry its closing message. Nothing is freed
// here; close_link() or the destructor does that. With reconnect, ended_ stays true after the
// first link and end_reason_ is the latest link's.
void ScardStandin::finish(const std::string &why) {
    std::lock_guard<std::mutex> g(mu_);
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
    ended_ = true;
    end_reason_ = why;
    cv_.notify_all();
}

// The predicate runs with mu_ held, so it must read the fields directly; calling a locking
// accessor from it would deadlock. On timeout the result is the predicate's last value.
template <typename Pred>
bool ScardStandin::wait_for(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, pred);
}

bool ScardStandin::wait_hello(std::chrono::milliseconds timeout) {
    return wait_for([this] { return got_hello_; }, timeout);
}

// Holds the initial value until a hello has arrived, so call wait_hello() first; later links
// overwrite it.
DfHello ScardStandin::host_hello() {
    std::lock_guard<std::mutex> g(mu_);
    return host_hello_;
}

bool ScardStandin::wait_requests(size_t n, std::chrono::milliseconds timeout) {
    return wait_for([this, n] { return requests_.size() >= n; }, timeout);
}

// Returns a copy, which the serving thread cannot change. Requests pile up over all links and are
// not cleared between them.
std::vector<ScardFrame> ScardStandin::requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

bool ScardStandin::wait_closed(std::chrono::milliseconds timeout) {
    return wait_for([this] { return ended_; }, timeout);
}

size_t ScardStandin::links() {
    std::lock_guard<std::mutex> g(mu_);
    return links_;
}

size_t ScardStandin::ends() {
    std::lock_guard<std::mutex> g(mu_);
    return ends_;
}

bool ScardStandin::wait_ends(size_t n, std::chrono::milliseconds timeout) {
    return wait_for([this, n] { return ends_ >= n; }, timeout);
}

std::string ScardStandin::end_reason() {
    std::lock_guard<std::mutex> g(mu_);
    return end_reason_;
}

}  // namespace aw::scard

// Stand-in for the external smart-card (dual-factor) utility, for tests: it
// connects to a host's smart-card listener, plain or over TLS (it presents
// no client certificate), reads the host's hello, answers with its own, and
// then answers every command frame (signatures, and put/get of certificate,
// random, KEK and KBK data kept in memory) until the host sends the end
// command or closes; with `reconnect` it connects again after every end of
// a link, for the host's next batch, until stopped. Faults: any hello, no
// hello answer, writes split into small pieces, a fixed status for sign
// answers or for any command, closing after the hello.
// One thread serves the link; the accessors may be called from any thread.
#ifndef AW_SCARD_STANDIN_H
#define AW_SCARD_STANDIN_H

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scard_codec.h"

namespace aw::scard {

struct StandinConfig {
    std::string host = "127.0.0.1";  // numeric; "::1" for IPv6
    uint16_t port = 0;
    bool tls = false;
    std::string ca_file;  // TLS: trust this CA for the host's certificate; empty: no check
    DfHello hello = df_hello_own();  // the hello it answers with
    bool answer_hello = true;        // false: reads the host's hello and stays silent
    bool close_after_hello = false;  // closes right after answering the hello
    size_t hello_chunk = 0;          // > 0: the hello goes out in pieces of this size
    size_t write_chunk = 0;          // > 0: every answer frame goes out in pieces of this size
    std::chrono::milliseconds chunk_pause{2};  // between two pieces
    uint32_t sign_status = 0;  // code of every sign answer; non-zero sends no signature
    std::string sign_key;      // PEM RSA key: PKCS#1 v1.5 signatures; empty: a fixed pattern
    std::map<uint32_t, uint32_t> command_status;  // command -> status of its answers (no data)
    uint32_t answer_length = 0;  // > 0: the length word of every get answer, whatever it holds
    bool reconnect = false;      // connect again (retrying) after each link ends, until stopped
    // Non-empty: the stand-in plays the card in certificate authentication
    // with these certificates (by type 2, 8, 16) and a 64-byte random of its
    // own; the agreement is the node's, and a KBK put is opened under the
    // agreement of its session and given out under the current one.
    std::map<uint32_t, std::vector<uint8_t>> card_certs;
    std::chrono::milliseconds retry_pause{10};  // between two connection attempts
};

class ScardStandin {
  public:
    explicit ScardStandin(StandinConfig cfg);
    ~ScardStandin();  // stops the link and joins the thread
    ScardStandin(const ScardStandin &) = delete;
    ScardStandin &operator=(const ScardStandin &) = delete;

    // Connects (and completes TLS) on the caller's thread, then serves the
    // link on its own thread. False with the reason when it cannot connect.
    bool start(std::string *err);
    // Closes the link at once.
    void stop();

    // Waits for the host's hello (true when it came within the time).
    bool wait_hello(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    DfHello host_hello();
    // Waits until n request frames were taken.
    bool wait_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<ScardFrame> requests();
    // Waits until the link ended (host closed, end command, or a fault).
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Why the link ended ("closed by host", "end command", ...).
    std::string end_reason();
    // Links that completed their hello, and end commands taken, so far.
    size_t links();
    size_t ends();
    bool wait_ends(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // The KBK the card holds, opened (empty: none).
    std::vector<uint8_t> card_kbk();

    // The signature the stand-in gives for a digest (the sign answer's data).
    std::vector<uint8_t> signature_for(const uint8_t *digest) const;

  private:
    bool connect_link(std::string *err);
    void close_link();
    void run_links();
    void serve();
    bool read_exact(uint8_t *p, size_t n);
    bool write_all(const uint8_t *p, size_t n, size_t chunk);
    void answer(const ScardFrame &req);
    // The card's answer to a put or get of certificate authentication;
    // false when the command is not the card's (the plain store answers).
    bool card_answer(uint32_t code, const uint8_t *data, uint32_t len, uint32_t type,
                     std::vector<uint8_t> *out, uint32_t *status);
    void finish(const std::string &why);
    template <typename Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds timeout);

    StandinConfig cfg_;
    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    EVP_PKEY *key_ = nullptr;
    std::thread thread_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool got_hello_ = false;
    DfHello host_hello_{};
    std::vector<ScardFrame> requests_;
    bool ended_ = false;
    bool stopping_ = false;
    size_t links_ = 0, ends_ = 0;
    std::string end_reason_;
    std::map<uint32_t, std::vector<uint8_t>> store_;  // by the put command's code
    // The card's side of certificate authentication (under mu_).
    std::vector<uint8_t> card_random_, host_random_, own_point_, agreed_, kbk_;
};

}  // namespace aw::scard

#endif

// Test-only daemon side of one server connection: TCP to a simulated node,
// outer TLS as the daemon sets it up (CA directory, client certificate, P-256,
// server purpose), and whole messages in and out. One thread uses an object.
#ifndef HSMSIM_TEST_CONN_H
#define HSMSIM_TEST_CONN_H

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zym2_msg.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

struct TestMsg {
    DaemonMsgHeader hdr{};
    Bytes body;
};

struct ClientTls {
    bool enabled = true;
    std::string ca_path;  // CA directory (hashed names)
    std::string cert, key;
};

class TestConn {
  public:
    TestConn() = default;
    ~TestConn();
    TestConn(const TestConn &) = delete;
    TestConn &operator=(const TestConn &) = delete;

    bool connect(uint16_t port, const ClientTls &tls, std::string *err,
                 const char *address = "127.0.0.1");
    bool send(DaemonMsgHeader hdr, const Bytes &body);
    bool send_bytes(const Bytes &bytes);
    // The next whole message; nullopt on time-out or when the peer closed.
    std::optional<TestMsg> recv(milliseconds timeout = milliseconds(5000));
    // The next message of class `type`; other classes are dropped.
    std::optional<TestMsg> recv_class(uint8_t type, milliseconds timeout = milliseconds(5000));
    // True when the peer closes the connection within `timeout`.
    bool wait_closed(milliseconds timeout = milliseconds(5000));
    // Client-initiated renegotiation of the outer TLS session.
    bool renegotiate(std::string *err);
    void close();
    bool is_tls() const { return ssl_ != nullptr; }
    int tls_version() const { return ssl_ ? SSL_version(ssl_) : 0; }

    // SO_RCVBUF set before connecting (0: the system's): a small one makes
    // a reader that waits hold the node's answers back.
    int receive_buffer = 0;

  private:
    bool read_exact(uint8_t *p, size_t n, std::chrono::steady_clock::time_point deadline);
    bool write_all(const uint8_t *p, size_t n);
    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    bool eof_ = false;
};

// A header with the fields a request sets; all others zero.
DaemonMsgHeader make_header(uint8_t msg_type, uint16_t opcode = 0, uint8_t e2e_msg = 0);

}  // namespace simtest

#endif

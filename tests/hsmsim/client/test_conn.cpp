// Test-only daemon-side connection: blocking socket with poll-based
// deadlines, optional outer TLS client. Single-threaded.
#include "test_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace simtest {

namespace {

// Takes the oldest queued OpenSSL error and clears the rest, so that a later failure doesn't
// report leftovers of this one. The preset text stays when the queue is empty.
std::string ssl_text() {
    char buf[256] = "no library error";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

}  // namespace

// Value-initialization zeroes the remaining fields; send() fills in the length.
DaemonMsgHeader make_header(uint8_t msg_type, uint16_t opcode, uint8_t e2e_msg) {
    DaemonMsgHeader h{};
    h.msg_type = msg_type;
    h.opcode = opcode;
    h.e2e_msg = e2e_msg;
    return h;
}

TestConn::~TestConn() {
    close();
}

// SSL_set_fd leaves the socket with the caller, so it is closed separately. Resetting the members
// lets the destructor run after a failed connect() has already cleaned up. No TLS close alert is
// sent, so the peer just sees the TCP connection end.
void TestConn::close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
}

bool TestConn::connect(uint16_t port, const ClientTls &tls, std::string *err, const char *address) {
    sockaddr_storage ss{};
    socklen_t len;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    // IPv4 text is tried first, so "::1" fails here and takes the IPv6 branch.
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else {
        inet_pton(AF_INET6, address, &v6->sin6_addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    }
    // A node that closed must fail the test's write, not end the test process.
    static const bool pipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipe_ignored;
    // The receive buffer is set before connecting because TCP settles its window scale during the
    // connection setup.
    fd_ = socket(ss.ss_family, SOCK_STREAM, 0);
    if (fd_ >= 0 && receive_buffer)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        *err = std::string("connect: ") + std::strerror(errno);
        close();
        return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};  // a safety net; reads use poll deadlines
    // This also bounds the reads inside SSL_connect, which no poll deadline covers.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!tls.enabled) return true;
    // As the daemon builds it: version-flexible, P-256, CA directory only,
    // server purpose, its client certificate, no resumption on renegotiation.
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set1_groups_list(ctx_, "P-256");
    SSL_CTX_set_options(
        ctx_, SSL_OP_ALL | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // OpenSSL finds CAs in a directory by hashed file names, so `ca_path` needs such entries.
    bool ok = SSL_CTX_load_verify_locations(ctx_, nullptr, tls.ca_path.c_str()) == 1;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_purpose(ctx_, X509_PURPOSE_SSL_SERVER);
    // An empty certificate path means the client presents none.
    if (!tls.cert.empty())
        ok = ok && SSL_CTX_use_certificate_chain_file(ctx_, tls.cert.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(ctx_, tls.key.c_str(), SSL_FILETYPE_PEM) == 1;
    // A failed setup step leaves `ssl_` null, so it ends in the same error path as a failed
    // handshake, and close() frees the context.
    ssl_ = ok ? SSL_new(ctx_) : nullptr;
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
        *err = "outer TLS: " + ssl_text();
        close();
        return false;
    }
    return true;
}

bool TestConn::write_all(const uint8_t *p, size_t n) {
    while (n > 0) {
        // send() may take part of the data, so the loop goes on with the rest. MSG_NOSIGNAL covers
        // the plain path; SSL_write depends on SIGPIPE being ignored in connect().
        ssize_t w =
            ssl_ ? SSL_write(ssl_, p, static_cast<int>(n)) : ::send(fd_, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool TestConn::send(DaemonMsgHeader hdr, const Bytes &body) {
    // Replaces whatever length the caller's header had. The field has 16 bits, so a body may hold
    // up to 65535 bytes. Use send_bytes() to send a header with a different length.
    hdr.in_len = static_cast<uint16_t>(body.size());
    Bytes all(sizeof hdr + body.size());
    std::memcpy(all.data(), &hdr, sizeof hdr);
    if (!body.empty()) std::memcpy(all.data() + sizeof hdr, body.data(), body.size());
    return send_bytes(all);
}

bool TestConn::send_bytes(const Bytes &bytes) {
    return fd_ >= 0 && write_all(bytes.data(), bytes.size());
}

// False means timeout or closure, and `eof_` tells them apart: it stays unchanged when the
// deadline passes in poll. A read of zero bytes succeeds at once, which lets recv() accept a
// message without a body.
bool TestConn::read_exact(uint8_t *p, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0 && fd_ >= 0) {
        // Bytes that OpenSSL has already decrypted don't make the socket readable. If one record
        // carried header and body, polling for the body would wait in vain.
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
            pollfd pfd{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) != 1)
                return false;
        }
        ssize_t r = ssl_ ? SSL_read(ssl_, p, static_cast<int>(n)) : ::recv(fd_, p, n, 0);
        if (r <= 0) {
            // The data that arrived held no complete application record, so the loop polls again
            // under the same deadline.
            if (ssl_ && SSL_get_error(ssl_, static_cast<int>(r)) == SSL_ERROR_WANT_READ) continue;
            eof_ = true;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return n == 0;
}

std::optional<TestMsg> TestConn::recv(milliseconds timeout) {
    // Header and body share one deadline, so a slow body can't extend the timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    TestMsg m;
    uint8_t head[sizeof(DaemonMsgHeader)];
    if (!read_exact(head, sizeof head, deadline)) return std::nullopt;
    std::memcpy(&m.hdr, head, sizeof head);
    m.body.resize(m.hdr.in_len);
    if (!read_exact(m.body.data(), m.body.size(), deadline)) return std::nullopt;
    return m;
}

// Messages of other types are read and dropped, and they use up the same time budget. An empty
// result comes from a timeout or a failed read.
std::optional<TestMsg> TestConn::recv_class(uint8_t type, milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = recv(left);
        if (!m || m->hdr.msg_type == type) return m;
    }
}

bool TestConn::wait_closed(milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t b;
    while (std::chrono::steady_clock::now() < deadline) {
        // Pending bytes are read and discarded one at a time, since the end of the stream shows up
        // behind them.
        if (!read_exact(&b, 1, deadline) && eof_) return true;
    }
    return eof_;
}

bool TestConn::renegotiate(std::string *err) {
    // SSL_renegotiate just schedules the handshake and SSL_do_handshake starts it. TLS 1.3 has no
    // renegotiation, so there the first call fails.
    if (!ssl_ || SSL_renegotiate(ssl_) != 1 || SSL_do_handshake(ssl_) != 1) {
        *err = "renegotiation: " + ssl_text();
        return false;
    }
    return true;
}

}  // namespace simtest

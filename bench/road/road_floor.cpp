/*
 * Runs two echo servers inside the benchmark's own process, one over an abstract UNIX socket and
 * one over TLS on loopback TCP, along with the client calls that drive them. Both start functions
 * hand a listening socket to a Listener, whose acceptor thread gives each connection a thread
 * running the echo's serve loop. A client connects, then passes buffers built by make_exchange to
 * exchange as often as it likes. The lengths at the front of the request tell the server how much
 * to read and send back, so no other framing is needed. Teardown goes through Listener::stop,
 * which ends the threads before descriptors and contexts are released.
 */
#include "road_floor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace road {
namespace {

// Stream sockets may move fewer bytes than asked, so this loops until n reaches zero. End of
// stream counts as failure, even part way through a message. With n of 0 it succeeds without
// touching the socket. MSG_NOSIGNAL turns a write to a closed peer into an error return instead of
// a SIGPIPE that would end the process.
bool full_io(int fd, uint8_t *p, size_t n, bool write) {
    while (n) {
        ssize_t r = write ? send(fd, p, n, MSG_NOSIGNAL) : recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool ssl_read_all(SSL *ssl, uint8_t *p, size_t len) {
    while (len) {
        int r = SSL_read(ssl, p, static_cast<int>(len));
        if (r <= 0) return false;
        p += r;
        len -= static_cast<size_t>(r);
    }
    return true;
}

bool ssl_write_all(SSL *ssl, const uint8_t *p, size_t len) {
    while (len) {
        int r = SSL_write(ssl, p, static_cast<int>(len));
        if (r <= 0) return false;
        p += r;
        len -= static_cast<size_t>(r);
    }
    return true;
}

void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The zeroed first byte of sun_path puts the name in the abstract namespace, so no file is created
// or left behind. Bind and connect both pass the full structure size, which makes the trailing
// zeros part of the name; the two lengths must stay equal or the client won't find the server.
sockaddr_un abstract_address(const std::string &name) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
    return a;
}

}  // namespace

void make_exchange(size_t request_bytes, size_t answer_bytes, std::vector<uint8_t> *request,
                   std::vector<uint8_t> *answer) {
    // The head travels in host byte order, as both ends run on one machine. For a 32-byte request
    // and a 48-byte answer, the request vector is 8 + 32 = 40 bytes and the answer vector 48.
    const uint32_t head[2] = {static_cast<uint32_t>(request_bytes),
                              static_cast<uint32_t>(answer_bytes)};
    request->assign(sizeof head + request_bytes, 0x61);
    std::memcpy(request->data(), head, sizeof head);
    answer->assign(answer_bytes, 0);
}

void Listener::run(int fd, std::function<void(int)> serve) {
    fd_ = fd;
    acceptor_ = std::thread([this, serve = std::move(serve)] {
        while (!stopping_) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::lock_guard<std::mutex> g(mu_);
            fds_.push_back(c);
            servers_.emplace_back(serve, c);
        }
    });
}

// The order matters. Shutting the listening socket down wakes the blocked accept4, and once the
// acceptor is joined the two lists can't grow, so they are walked without the lock. Shutting the
// connections down then unblocks their threads. Descriptors are closed only after the joins, so a
// number can't be reused while a thread still works on it. A second call, as from the destructor,
// finds nothing left to do.
void Listener::stop() {
    stopping_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (int c : fds_) shutdown(c, SHUT_RDWR);
    for (std::thread &t : servers_) t.join();
    for (int c : fds_) close(c);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    fds_.clear();
    servers_.clear();
}

bool UnixPingPong::start() {
    name_ = "/aw-bench-road-ping-" + std::to_string(getpid());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = abstract_address(name_);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd, 64) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    listener_.run(fd, [this](int c) { serve(c); });
    return true;
}

UnixPingPong::~UnixPingPong() {
    listener_.stop();
}

void UnixPingPong::serve(int fd) {
    std::vector<uint8_t> buf;
    for (;;) {
        uint32_t head[2];
        if (!full_io(fd, reinterpret_cast<uint8_t *>(head), sizeof head, false)) return;
        // One buffer serves both directions, so it takes the larger length: 32 in and 48 out gives
        // 48 bytes, and the answer begins with the request's own bytes.
        buf.resize(std::max(head[0], head[1]));
        if (!full_io(fd, buf.data(), head[0], false) || !full_io(fd, buf.data(), head[1], true))
            return;
    }
}

int UnixPingPong::connect() const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = abstract_address(name_);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// The answer vector's size must equal the second length in the request's head: a larger one would
// wait for bytes that never come, a smaller one would leave bytes for the next exchange.
bool UnixPingPong::exchange(int fd, std::vector<uint8_t> &request, std::vector<uint8_t> &answer) {
    return full_io(fd, request.data(), request.size(), true) &&
           full_io(fd, answer.data(), answer.size(), false);
}

bool TlsEcho::start(const aw::testpki::TestPki &pki) {
    server_ = SSL_CTX_new(TLS_server_method());
    client_ = SSL_CTX_new(TLS_client_method());
    if (!server_ || !client_) return false;
    for (SSL_CTX *c : {server_, client_}) {
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    }
    // The cipher the daemon and the nodes agree on.
    SSL_CTX_set_cipher_list(server_, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384");
    if (SSL_CTX_use_certificate_chain_file(server_, pki.server.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(server_, pki.server.key.c_str(), SSL_FILETYPE_PEM) != 1)
        return false;
    // The port is left at 0, so the kernel picks a free one; getsockname reads it back for connect
    // to use.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd, 64) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    port_ = ntohs(a.sin_port);
    listener_.run(fd, [this](int c) {
        set_nodelay(c);
        serve(c);
    });
    return true;
}

TlsEcho::~TlsEcho() {
    listener_.stop();  // its servers use the contexts
    SSL_CTX_free(server_);
    SSL_CTX_free(client_);
}

TlsEcho::Client::~Client() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
}

std::unique_ptr<TlsEcho::Client> TlsEcho::connect() {
    auto c = std::make_unique<Client>();
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_nodelay(c->fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (::connect(c->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return nullptr;
    c->ssl = SSL_new(client_);
    SSL_set_fd(c->ssl, c->fd);
    // On a failed handshake the Client is destroyed here, which frees its SSL object and closes
    // its socket.
    return SSL_connect(c->ssl) == 1 ? std::move(c) : nullptr;
}

void TlsEcho::serve(int fd) {
    SSL *ssl = SSL_new(server_);
    SSL_set_fd(ssl, fd);
    std::vector<uint8_t> buf;
    if (SSL_accept(ssl) == 1) {
        for (;;) {
            uint32_t head[2];
            if (!ssl_read_all(ssl, reinterpret_cast<uint8_t *>(head), sizeof head)) break;
            buf.resize(std::max(head[0], head[1]));
            if (!ssl_read_all(ssl, buf.data(), head[0]) || !ssl_write_all(ssl, buf.data(), head[1]))
                break;
        }
    }
    SSL_free(ssl);  // the descriptor is closed with the echo
}

bool TlsEcho::exchange(Client &c, std::vector<uint8_t> &request, std::vector<uint8_t> &answer) {
    return ssl_write_all(c.ssl, request.data(), request.size()) &&
           ssl_read_all(c.ssl, answer.data(), answer.size());
}

}  // namespace road

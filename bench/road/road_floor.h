// The floor a request through the daemon is held against: the least two
// hops over loopback can cost. A raw ping-pong over an abstract UNIX socket
// (the application's hop) and a raw TLS 1.2 AES-GCM echo over TCP with the
// road's certificates (the server's hop), each served by one thread per
// connection, answering the sizes the road's requests and answers have.
#ifndef AW_BENCH_ROAD_FLOOR_H
#define AW_BENCH_ROAD_FLOOR_H

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testpki.h"

namespace road {

// A listening socket whose connections are each served by their own
// thread until the listener stops; it closes what it accepted.
class Listener {
  public:
    // Takes `fd`, listening already.
    void run(int fd, std::function<void(int)> serve);
    void stop();
    ~Listener() { stop(); }

  private:
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> servers_;
};

// Each exchange starts with an 8-byte head {request length, answer length};
// the server reads the request and answers that many bytes.
class UnixPingPong {
  public:
    bool start();
    ~UnixPingPong();
    int connect() const;  // a client socket, or -1
    static bool exchange(int fd, std::vector<uint8_t> &request, std::vector<uint8_t> &answer);

  private:
    void serve(int fd);
    std::string name_;
    Listener listener_;
};

class TlsEcho {
  public:
    bool start(const aw::testpki::TestPki &pki);
    ~TlsEcho();
    struct Client {
        int fd = -1;
        SSL *ssl = nullptr;
        ~Client();
    };
    std::unique_ptr<Client> connect();
    static bool exchange(Client &c, std::vector<uint8_t> &request, std::vector<uint8_t> &answer);

  private:
    void serve(int fd);
    SSL_CTX *server_ = nullptr, *client_ = nullptr;
    uint16_t port_ = 0;
    Listener listener_;
};

// A request of `request_bytes` with the head in front, and its answer room.
void make_exchange(size_t request_bytes, size_t answer_bytes, std::vector<uint8_t> *request,
                   std::vector<uint8_t> *answer);

}  // namespace road

#endif

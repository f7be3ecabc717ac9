// A relay between the application's local connections and the daemon's
// application listener that checks, message by message, that every request
// gets exactly one answer: each request is tagged by its connection and
// its req_id, and each answer must name an outstanding tag with the same
// class and opcode. The bytes pass unchanged; one thread relays every
// connection.
#ifndef SOAK_TAG_TAP_H
#define SOAK_TAG_TAP_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace soak {

struct TapCounts {
    uint64_t connections = 0;
    uint64_t requests = 0;
    uint64_t answers = 0;
    uint64_t duplicated = 0;       // an answer whose tag has no request outstanding
    uint64_t mismatched = 0;       // an answer whose class or opcode is not its request's
    uint64_t reused = 0;           // a request whose tag was still outstanding
    uint64_t outstanding = 0;      // requests waiting for their answer now
    uint64_t closed_waiting = 0;   // requests still waiting when their connection closed
    uint64_t daemon_closed = 0;    // connections the daemon side closed
};

class TagTap {
  public:
    TagTap() = default;
    ~TagTap() { stop(); }
    TagTap(const TagTap &) = delete;
    TagTap &operator=(const TagTap &) = delete;

    // Listens on 127.0.0.1 (a port the system picks) and relays to
    // 127.0.0.1:`daemon_port`.
    bool start(uint16_t daemon_port, std::string *err);
    void stop();
    uint16_t port() const { return port_; }

    TapCounts counts() const;
    // Requests outstanding for longer than `age`: "" or one line each.
    std::string overdue(std::chrono::milliseconds age) const;
    // The first few faults seen (duplicates, mismatches), one line each.
    std::string notes() const;

  private:
    struct Waiting {
        uint8_t msg_type = 0;
        uint16_t opcode = 0;
        std::chrono::steady_clock::time_point sent;
    };
    struct Side {
        int fd = -1;
        std::vector<uint8_t> pending;  // bytes of an unfinished message
    };
    struct Pair {
        uint64_t id = 0;
        Side app, daemon;
        std::map<uint32_t, Waiting> waiting;  // by req_id
    };

    void run();
    void accept_one();
    // Relays what `from` has; false when the pair must close.
    bool relay(Pair &p, bool from_app);
    void take_messages(Pair &p, bool from_app);
    void close_pair(Pair &p, bool daemon_side);
    void note(const std::string &line);

    uint16_t daemon_port_ = 0;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mu_;  // guards everything below and the pairs' maps
    std::vector<std::unique_ptr<Pair>> pairs_;
    uint64_t next_id_ = 1;
    TapCounts counts_;
    std::vector<std::string> notes_;
};

}  // namespace soak

#endif

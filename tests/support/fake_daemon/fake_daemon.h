// A stand-in for kst_client_daemon on the application side of the local
// socket: it listens where the SDK looks, answers the daemon services,
// registration and finalisation as the daemon does, echoes ordinary
// requests, and can be scripted per request to misbehave. One thread
// accepts, one thread serves each connection; the public methods may be
// called from any thread.
#ifndef FAKE_DAEMON_H
#define FAKE_DAEMON_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zym2_api.h"

namespace fake {

// One request as it arrived.
struct Message {
    DaemonMsgHeader header{};
    std::vector<uint8_t> body;
    uint64_t conn_id = 0;

    // The input buffers of an ordinary request body (empty when malformed).
    std::vector<std::vector<uint8_t>> inputs() const;
    // Header followed by body, as sent.
    std::vector<uint8_t> bytes() const;
};

struct Reply {
    DaemonMsgHeader header{};  // the request's, with status and lengths set
    std::vector<uint8_t> payload;
    bool close_after = false;  // the daemon drops the connection after it
};

// A latch a test opens to let a held reply go on.
class Gate {
  public:
    void open();
    // Waits until opened; false when `stop` was set first.
    bool wait(const std::atomic<bool> &stop);
    // Waits until the daemon stands at this gate (what comes before it has
    // been written).
    bool wait_reached(std::chrono::milliseconds limit);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    bool reached_ = false;
};

// Which requests a scripted action applies to; -1 matches anything.
struct Match {
    int msg_type = -1;
    int operation = -1;
    int opcode = -1;
    bool matches(const DaemonMsgHeader &h) const;
};

struct Action {
    std::optional<uint32_t> status;
    std::optional<std::vector<uint8_t>> payload;  // replaces the usual payload
    std::function<void(Reply &)> edit;            // adjusts the usual reply
    std::chrono::milliseconds delay{0};
    std::shared_ptr<Gate> gate;  // nothing is written before it opens
    bool no_answer = false;
    bool hold = false;  // kept until a later reply releases it
    enum class Release { None, Before, After } release = Release::None;
    std::optional<uint32_t> req_id;          // answer under another id
    int duplicates = 0;                      // extra copies of the reply
    size_t split_at = 0;                     // with split_gate: these bytes first...
    std::shared_ptr<Gate> split_gate;        // ...then the rest once it opens
    std::chrono::milliseconds byte_gap{-1};  // >= 0: one byte at a time
    std::optional<size_t> close_after;       // write so many bytes, then close
    std::optional<uint32_t> announce;        // payload length the header claims
};

struct Options {
    bool tcp = false;            // 127.0.0.1 on a free port, else the abstract socket
    uint32_t daemon_id = 0;      // 0: a free one is picked
    bool validate_apps = false;  // check a new thread's unique info like the daemon
    bool keep_messages = true;   // false: count requests only (benchmarks)
};

class FakeDaemon {
  public:
    explicit FakeDaemon(Options opts = {});
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon &) = delete;
    FakeDaemon &operator=(const FakeDaemon &) = delete;

    uint32_t daemon_id() const { return daemon_id_; }
    uint16_t tcp_port() const { return port_; }
    // Points the SDK at this daemon through its environment variables.
    void export_endpoint() const;

    // The next `times` requests that match get `action` (first rule wins).
    void script(Match match, Action action, int times = 1);
    // The next n connections are closed as soon as they are accepted.
    void refuse_accepts(int n);

    std::vector<Message> received() const;
    size_t accepted() const;
    // Waits until at least n requests arrived / n connections were accepted.
    bool wait_received(size_t n, std::chrono::milliseconds limit) const;
    bool wait_accepted(size_t n, std::chrono::milliseconds limit) const;

    void stop();

  private:
    struct Conn;
    struct App {
        bool active = false;
        uint16_t counter = 0;
        uint64_t created = 0;
    };
    struct Rule {
        Match match;
        Action action;
        int times;
    };

    void accept_loop();
    void serve(std::shared_ptr<Conn> conn);
    bool read_message(Conn &c, Message &m);
    Action take_action(const DaemonMsgHeader &h);
    Reply usual_reply(Conn &c, const Message &m);
    std::optional<Reply> refusal(Conn &c, const Message &m);
    Reply register_app(Conn &c, const Message &m);
    Reply finalize_app(Conn &c, const Message &m);
    Reply a2d_service(Conn &c, const Message &m);
    bool deliver(Conn &c, const Reply &reply, const Action &a);
    bool write_bytes(Conn &c, const std::vector<uint8_t> &bytes, const Action &a);
    bool pause(std::chrono::milliseconds ms);

    Options opts_;
    uint32_t daemon_id_ = 0;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    uint64_t start_secs_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;

    mutable std::mutex mu_;
    mutable std::condition_variable received_cv_;
    std::vector<Rule> rules_;
    std::vector<Message> received_;
    size_t received_count_ = 0;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::thread> workers_;
    App apps_[1024];
    uint32_t next_app_ = 0;
    uint16_t app_counter_ = 0;
    int refuse_ = 0;
    size_t accepted_ = 0;
};

}  // namespace fake

#endif

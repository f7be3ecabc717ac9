// The fake daemon's sockets and threads: listening where the SDK looks,
// accepting, reading whole messages, and writing replies the way a script
// asks (late, cut, byte by byte, duplicated, held, or not at all). mu_
// guards the rules, the log, the applications and the connection list.
#include "fake_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "msg_codec.h"

namespace fake {

namespace {

// Whole seconds of the monotonic clock, which setting the wall clock does not move; the
// constructor keeps the starting value in start_secs_.
uint64_t monotonic_secs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}

// The daemon's abstract name: NUL, then the text, NUL-padded to the field.
sockaddr_un abstract_address(uint32_t id) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "/etc/kestrix/daemon_socket%u", id);
    return addr;
}

// A stream may hand over a message in pieces, so this loops until n bytes are in. The peer closing
// counts as failure, whether before the first byte or halfway.
bool read_full(int fd, void *buf, size_t n) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_full(int fd, const uint8_t *p, size_t n) {
    while (n) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would by default end the whole test process.
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Copies the header as it stands and does not check its lengths against the payload, so a scripted
// false length reaches the wire.
std::vector<uint8_t> frame(const Reply &r) {
    std::vector<uint8_t> out(DAEMON_MSG_HEADER_SIZE + r.payload.size());
    std::memcpy(out.data(), &r.header, DAEMON_MSG_HEADER_SIZE);
    if (!r.payload.empty())
        std::memcpy(out.data() + DAEMON_MSG_HEADER_SIZE, r.payload.data(), r.payload.size());
    return out;
}

}  // namespace

// Splits the body into its input buffers: request part, n_in + n_out descriptors, then the input
// bytes back to back. With inputs of 3 and 5 bytes, the first is data+0 to data+2 and the second
// data+3 to data+7. Output descriptors are only skipped. A body too short for what it declares
// gives an empty list, not a partial one.
std::vector<std::vector<uint8_t>> Message::inputs() const {
    std::vector<std::vector<uint8_t>> in;
    size_t at = header.msg_type == MSG_CLASS_CLUSTER_SM ? CLUSTER_SM_HEADER_SIZE : 0;
    if (body.size() < at + HSM_REQ_PART_SIZE) return in;
    uint32_t n_in = body[at + 1], n_out = body[at + 2];
    size_t desc = at + HSM_REQ_PART_SIZE;
    size_t data = desc + BUF_DESC_SIZE * (n_in + n_out);
    if (body.size() < data) return {};
    for (uint32_t i = 0; i < n_in; ++i) {
        uint16_t len;
        std::memcpy(&len, &body[desc + BUF_DESC_SIZE * i + 4], sizeof len);
        // data never passes body.size(), by the check above and by this one on each round, so the
        // unsigned subtraction cannot wrap.
        if (body.size() - data < len) return {};
        in.emplace_back(body.begin() + static_cast<long>(data),
                        body.begin() + static_cast<long>(data + len));
        data += len;
    }
    return in;
}

std::vector<uint8_t> Message::bytes() const {
    std::vector<uint8_t> out(DAEMON_MSG_HEADER_SIZE + body.size());
    std::memcpy(out.data(), &header, DAEMON_MSG_HEADER_SIZE);
    if (!body.empty()) std::memcpy(out.data() + DAEMON_MSG_HEADER_SIZE, body.data(), body.size());
    return out;
}

void Gate::open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
}

// Records that a serving thread has arrived, which wakes wait_reached(), then blocks until open().
// False means the daemon is stopping. The wait is cut into 10 ms slices because stop() sets its
// flag without notifying this gate.
bool Gate::wait(const std::atomic<bool> &stop) {
    std::unique_lock<std::mutex> g(mu_);
    reached_ = true;
    cv_.notify_all();
    while (!open_) {
        if (stop.load()) return false;
        cv_.wait_for(g, std::chrono::milliseconds(10));
    }
    return true;
}

bool Gate::wait_reached(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, limit, [&] { return reached_; });
}

// A negative field matches anything; the fields that are set must all agree with the header.
bool Match::matches(const DaemonMsgHeader &h) const {
    return (msg_type < 0 || msg_type == h.msg_type) &&
           (operation < 0 || operation == h.operation) && (opcode < 0 || opcode == h.opcode);
}

FakeDaemon::FakeDaemon(Options opts) : opts_(opts), start_secs_(monotonic_secs()) {
    if (pipe(wake_fd_) != 0) throw std::runtime_error("pipe");
    if (opts_.tcp) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // sin_port stays 0, so the kernel picks a free port, and getsockname() below reads back
        // which one.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            throw std::runtime_error("fake daemon: tcp bind");
        port_ = ntohs(addr.sin_port);
        daemon_id_ = opts_.daemon_id ? opts_.daemon_id : 1;
    } else {
        std::random_device rd;
        for (int attempt = 0; attempt < 100 && listen_fd_ < 0; ++attempt) {
            // A random id lies in 1 to 0x7FFFFFFE, never 0, which stands for "choose one" in the
            // options. A taken name leads to another draw, up to 100 times; a fixed id gets a
            // single try.
            uint32_t id = opts_.daemon_id ? opts_.daemon_id : 1 + rd() % 0x7FFFFFFE;
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr = abstract_address(id);
            // The full structure size is passed, so the trailing NULs are part of the abstract
            // name; a client must connect with the same length to find it.
            if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                listen_fd_ = fd;
                daemon_id_ = id;
            } else {
                close(fd);
                if (opts_.daemon_id) break;
            }
        }
        if (listen_fd_ < 0) throw std::runtime_error("fake daemon: unix bind");
    }
    if (listen(listen_fd_, 64) != 0) throw std::runtime_error("fake daemon: listen");
    // Started last, since the loop uses the listening socket and the wake pipe from its first
    // poll.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeDaemon::~FakeDaemon() {
    stop();
}

void FakeDaemon::export_endpoint() const {
    setenv("amberward_daemon_socket_type", opts_.tcp ? "TCPSOCKET" : "UNIXSOCKET", 1);
    setenv("amberward_daemon_tcp_port", std::to_string(port_).c_str(), 1);
    setenv("amberward_daemon_id", std::to_string(daemon_id_).c_str(), 1);
}

// Rules are tried in the order they were added. `times` is counted down at each use and the rule
// goes when it hits 0; a count that starts at 0 or below moves away from 0, so the rule stays.
void FakeDaemon::script(Match match, Action action, int times) {
    std::lock_guard<std::mutex> g(mu_);
    rules_.push_back(Rule{match, std::move(action), times});
}

void FakeDaemon::refuse_accepts(int n) {
    std::lock_guard<std::mutex> g(mu_);
    refuse_ = n;
}

std::vector<Message> FakeDaemon::received() const {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
}

size_t FakeDaemon::accepted() const {
    std::lock_guard<std::mutex> g(mu_);
    return accepted_;
}

bool FakeDaemon::wait_received(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> g(mu_);
    // Counts messages since the daemon started, not since this call. The separate counter keeps
    // this working when keep_messages is off and received_ stays empty.
    return received_cv_.wait_for(g, limit, [&] { return received_count_ >= n; });
}

bool FakeDaemon::wait_accepted(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> g(mu_);
    return received_cv_.wait_for(g, limit, [&] { return accepted_ >= n; });
}

void FakeDaemon::stop() {
    // Only the first call does the work, so the destructor may follow an explicit stop().
    if (stop_.exchange(true)) return;
    (void)!write(wake_fd_[1], "x", 1);
    // The acceptor goes first: once it is joined, no connection or worker can be added behind the
    // steps below.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Shutdown wakes threads blocked in recv() or send(). The descriptors are closed only
        // after the joins, so no worker can touch a number that has been reused.
        for (auto &c : conns_)
            if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    // Joined without mu_, which serve() takes to log a message and again on its way out; holding
    // it here would deadlock.
    for (auto &t : workers) t.join();
    for (auto &c : conns_)
        if (c->fd >= 0) close(c->fd);
    conns_.clear();
    close(listen_fd_);
    close(wake_fd_[0]);
    close(wake_fd_[1]);
}

void FakeDaemon::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (stop_.load() || (p[1].revents & POLLIN)) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> g(mu_);
        // A refused client still sees its connect succeed and then the end of the stream. It is
        // not counted in accepted_ and uses up no connection id.
        if (refuse_ > 0) {
            --refuse_;
            close(fd);
            continue;
        }
        auto conn = std::make_shared<Conn>();
        conn->id = ++accepted_;
        received_cv_.notify_all();
        conn->fd = fd;
        conns_.push_back(conn);
        workers_.emplace_back([this, conn] { serve(conn); });
    }
}

bool FakeDaemon::read_message(Conn &c, Message &m) {
    if (!read_full(c.fd, &m.header, DAEMON_MSG_HEADER_SIZE)) return false;
    m.body.resize(m.header.in_len);
    if (m.header.in_len && !read_full(c.fd, m.body.data(), m.body.size())) return false;
    m.conn_id = c.id;
    return true;
}

// Returns a copy of the first matching action, so the rule can be erased at its last use. Without
// a match, the default action leaves the usual reply unchanged.
Action FakeDaemon::take_action(const DaemonMsgHeader &h) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (!it->match.matches(h)) continue;
        Action a = it->action;
        if (--it->times == 0) rules_.erase(it);
        return a;
    }
    return Action{};
}

void FakeDaemon::serve(std::shared_ptr<Conn> conn) {
    Conn &c = *conn;
    for (;;) {
        Message m;
        if (!read_message(c, m)) break;
        {
            // Logged before the answer is made, so a test that has its reply also finds the
            // message in received().
            std::lock_guard<std::mutex> g(mu_);
            if (opts_.keep_messages) received_.push_back(m);
            ++received_count_;
            received_cv_.notify_all();
        }
        Action a = take_action(m.header);
        // Built for every message, even one whose action then sends nothing. The overrides follow
        // in a fixed order: edit() sees the scripted status and payload, and the request id is set
        // last.
        Reply r = usual_reply(c, m);
        if (a.status) r.header.status = *a.status;
        if (a.payload) r.payload = *a.payload;
        if (a.edit) a.edit(r);
        if (a.payload || a.edit) {
            // The length is split into 16-bit halves: 70000 bytes give out_len 4464 and out_len2
            // 1. This runs after edit(), so lengths set there are overwritten; only `announce` can
            // make the header disagree with the payload.
            r.header.out_len = static_cast<uint16_t>(r.payload.size() & 0xFFFF);
            r.header.out_len2 = static_cast<uint16_t>(r.payload.size() >> 16);
        }
        if (a.announce) {
            r.header.out_len = static_cast<uint16_t>(*a.announce & 0xFFFF);
            r.header.out_len2 = static_cast<uint16_t>(*a.announce >> 16);
        }
        if (a.req_id) r.header.req_id = *a.req_id;
        if (!deliver(c, r, a)) break;
    }
    std::lock_guard<std::mutex> g(mu_);
    // Shut down but not closed: the peer sees the end at once, while the descriptor stays reserved
    // until stop() closes it.
    shutdown(c.fd, SHUT_RDWR);
}

// Sleeps in 1 ms steps so that stop() can cut a long delay short; false tells the caller to give
// up the connection.
bool FakeDaemon::pause(std::chrono::milliseconds ms) {
    auto until = std::chrono::steady_clock::now() + ms;
    while (std::chrono::steady_clock::now() < until) {
        if (stop_.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !stop_.load();
}

bool FakeDaemon::write_bytes(Conn &c, const std::vector<uint8_t> &bytes, const Action &a) {
    // close_after cuts the reply: with 10, a 40-byte frame sends 10 bytes, and the false returned
    // at the end makes serve() drop the connection.
    size_t limit = a.close_after ? std::min(*a.close_after, bytes.size()) : bytes.size();
    // A negative gap means off, while 0 still writes byte by byte without a pause. This mode wins
    // over split_gate.
    if (a.byte_gap.count() >= 0) {
        for (size_t i = 0; i < limit; ++i) {
            if (!write_full(c.fd, &bytes[i], 1)) return false;
            if (i + 1 < limit && !pause(a.byte_gap)) return false;
        }
    } else if (a.split_gate && a.split_at < limit) {
        // The first part is written before the gate is reached, so a test returning from
        // Gate::wait_reached() knows those bytes are sent. A split_at at or past the limit never
        // gets here, and the frame goes out in one piece.
        if (!write_full(c.fd, bytes.data(), a.split_at)) return false;
        if (!a.split_gate->wait(stop_)) return false;
        if (!write_full(c.fd, bytes.data() + a.split_at, limit - a.split_at)) return false;
    } else if (!write_full(c.fd, bytes.data(), limit)) {
        return false;
    }
    return !a.close_after;
}

// False ends the connection. Delay and gate come before no_answer, so even a reply that is never
// sent can be held up by them.
bool FakeDaemon::deliver(Conn &c, const Reply &r, const Action &a) {
    if (a.delay.count() > 0 && !pause(a.delay)) return false;
    if (a.gate && !a.gate->wait(stop_)) return false;
    if (a.no_answer) return true;
    std::vector<uint8_t> bytes = frame(r);
    // Holding stores duplicates + 1 copies and returns early, so `release` and the reply's own
    // close_after have no effect on a held reply.
    if (a.hold) {
        for (int i = 0; i <= a.duplicates; ++i) c.held.push_back(bytes);
        return true;
    }
    // Held replies go out newest first, so they arrive out of order.
    auto release = [&] {
        for (auto it = c.held.rbegin(); it != c.held.rend(); ++it)
            if (!write_full(c.fd, it->data(), it->size())) return false;
        c.held.clear();
        return true;
    };
    if (a.release == Action::Release::Before && !release()) return false;
    // The extra copies go out whole and first; only the last copy is subject to the byte gap,
    // split or cut.
    for (int i = 0; i < a.duplicates; ++i)
        if (!write_full(c.fd, bytes.data(), bytes.size())) return false;
    if (!write_bytes(c, bytes, a)) return false;
    // Not reached when the action cuts the reply, so replies still held are then never sent.
    if (a.release == Action::Release::After && !release()) return false;
    return !r.close_after;
}

}  // namespace fake

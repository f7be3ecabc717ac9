// The relay of tag_tap.h: poll over the listener, a wake pipe and both ends
// of every pair; a message is parsed from the bytes that pass (56-byte
// header; a request is followed by in_len bytes, an answer by its payload
// length, out_len plus out_len2 << 16).
#include "tag_tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zym2_msg.h"

namespace soak {

namespace {

// This is both the least that take_messages needs before it parses and the exact number of bytes
// it copies into a DaemonMsgHeader.
constexpr size_t kHeader = DAEMON_MSG_HEADER_SIZE;
// Bounds the text kept over a long run; the counters go on counting after the notes are full.
constexpr size_t kMaxNotes = 20;

// send may take only part of the buffer, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed peer into a false return instead of a SIGPIPE that would end the
// process.
bool write_all(int fd, const uint8_t *data, size_t len) {
    while (len) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int connect_loopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Without TCP_NODELAY a small message could be held back until earlier bytes are acknowledged,
    // adding delay to the traffic being watched.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The daemon sends a token key's delete ('V' 17) on as its tombstone
// ('V' 45) with the application's req_id, and the answer is the
// tombstone's: the same operation.
bool same_operation(uint8_t msg_type, uint16_t opcode, const DaemonMsgHeader &answer) {
    if (answer.msg_type != msg_type) return false;
    // The exception holds one way only: a request with opcode 45 answered with 17 is still a
    // mismatch.
    return answer.opcode == opcode || (msg_type == 'V' && opcode == 17 && answer.opcode == 45);
}

}  // namespace

bool TagTap::start(uint16_t daemon_port, std::string *err) {
    daemon_port_ = daemon_port;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        // errno is read before stop(), whose close calls could overwrite it.
        if (err) *err = std::string("relay listener: ") + std::strerror(errno);
        stop();
        return false;
    }
    // getsockname has replaced the zero port in `a` with the bound one. It is stored before the
    // thread starts, so port() is valid once start returns true.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

// Also undoes a start that failed halfway and may run twice: an unstarted thread is not joinable,
// and descriptors at -1 are skipped.
void TagTap::stop() {
    if (thread_.joinable()) {
        char c = 'x';
        (void)!::write(wake_[1], &c, 1);
        // Join before taking mu_: run() takes the same mutex, so holding it here could leave both
        // threads waiting for each other.
        thread_.join();
    }
    std::lock_guard<std::mutex> g(mu_);
    for (auto &p : pairs_) close_pair(*p, false);
    pairs_.clear();
    for (int *fd : {&listen_fd_, &wake_[0], &wake_[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

TapCounts TagTap::counts() const {
    std::lock_guard<std::mutex> g(mu_);
    TapCounts c = counts_;
    // Derived on each call from the open pairs' maps; counts_ itself never carries it.
    c.outstanding = 0;
    for (const auto &p : pairs_) c.outstanding += p->waiting.size();
    return c;
}

std::string TagTap::overdue(std::chrono::milliseconds age) const {
    std::lock_guard<std::mutex> g(mu_);
    const auto now = std::chrono::steady_clock::now();
    std::string out;
    for (const auto &p : pairs_)
        for (const auto &[id, w] : p->waiting)
            if (now - w.sent > age)
                out += "connection " + std::to_string(p->id) + " req_id " + std::to_string(id) +
                       " class " + std::to_string(w.msg_type) + " opcode " +
                       std::to_string(w.opcode) + "\n";
    return out;
}

std::string TagTap::notes() const {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const std::string &n : notes_) out += n + "\n";
    return out;
}

// The caller already holds mu_, so it must not be locked again here.
void TagTap::note(const std::string &line) {
    if (notes_.size() < kMaxNotes) notes_.push_back(line);
}

void TagTap::run() {
    for (;;) {
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        std::vector<std::pair<Pair *, bool>> who;  // per entry from index 2: pair, from app
        {
            // The lock covers only building the list, because poll below waits without a limit and
            // would keep counts() and the other readers out. The raw pointers stay good
            // afterwards: pairs are erased only by this thread, or by stop() after the join, and a
            // growing vector moves the unique_ptrs, not the Pairs.
            std::lock_guard<std::mutex> g(mu_);
            for (auto &p : pairs_) {
                fds.push_back({p->app.fd, POLLIN, 0});
                who.emplace_back(p.get(), true);
                fds.push_back({p->daemon.fd, POLLIN, 0});
                who.emplace_back(p.get(), false);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        // Called before the lock below because it takes mu_ itself. The new pair has no entry in
        // `fds` yet and is first polled in the next round.
        if (fds[1].revents & POLLIN) accept_one();
        std::lock_guard<std::mutex> g(mu_);
        for (size_t i = 2; i < fds.size(); ++i) {
            Pair *p = who[i - 2].first;
            // A pair has two entries; if the first one closed it, its descriptors are already -1
            // and the second must be skipped.
            if (!fds[i].revents || p->app.fd < 0) continue;
            if (!relay(*p, who[i - 2].second)) close_pair(*p, !who[i - 2].second);
        }
        // Erasing waits until here since `who` still points at the pairs during the loop above.
        // After an erase the next pair sits at the same index, so `i` stays.
        for (size_t i = 0; i < pairs_.size();)
            if (pairs_[i]->app.fd < 0)
                pairs_.erase(pairs_.begin() + static_cast<long>(i));
            else
                ++i;
    }
}

void TagTap::accept_one() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The daemon is reached first; if that fails, the application's connection is closed and no
    // pair is made or counted.
    int up = connect_loopback(daemon_port_);
    if (up < 0) {
        ::close(fd);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto p = std::make_unique<Pair>();
    p->app.fd = fd;
    p->daemon.fd = up;
    std::lock_guard<std::mutex> g(mu_);
    p->id = next_id_++;
    ++counts_.connections;
    pairs_.push_back(std::move(p));
}

bool TagTap::relay(Pair &p, bool from_app) {
    Side &in = from_app ? p.app : p.daemon;
    Side &out = from_app ? p.daemon : p.app;
    uint8_t buf[16384];
    // mu_ is held here, so the read must not block; finding nothing to read keeps the pair open.
    ssize_t n = ::recv(in.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    in.pending.insert(in.pending.end(), buf, buf + n);
    // Book the request before its bytes go on, so that no answer can pass
    // the relay before its request is known.
    take_messages(p, from_app);
    return write_all(out.fd, buf, static_cast<size_t>(n));
}

void TagTap::take_messages(Pair &p, bool from_app) {
    std::vector<uint8_t> &b = (from_app ? p.app : p.daemon).pending;
    size_t at = 0;
    // With 100 bytes pending and a request whose in_len is 24, one message of 80 is taken and the
    // remaining 20 wait for more bytes.
    while (b.size() - at >= kHeader) {
        DaemonMsgHeader h;
        // Copied out because a message can start at any offset, where a direct cast might be
        // misaligned.
        std::memcpy(&h, b.data() + at, kHeader);
        // An answer with out_len2 1 and out_len 4 has 65536 + 4 = 65540 payload bytes.
        const size_t body =
            from_app ? h.in_len : (static_cast<size_t>(h.out_len2) << 16) + h.out_len;
        if (b.size() - at < kHeader + body) break;
        at += kHeader + body;
        if (from_app) {
            ++counts_.requests;
            auto [it, fresh] = p.waiting.try_emplace(h.req_id);
            if (!fresh) {
                ++counts_.reused;
                note("connection " + std::to_string(p.id) + ": req_id " + std::to_string(h.req_id) +
                     " sent again while its answer was outstanding");
            }
            // A reused tag keeps one entry, now the newer request's, so a second answer to that
            // tag counts as duplicated.
            it->second = Waiting{h.msg_type, h.opcode, std::chrono::steady_clock::now()};
            continue;
        }
        ++counts_.answers;
        auto it = p.waiting.find(h.req_id);
        if (it == p.waiting.end()) {
            ++counts_.duplicated;
            note("connection " + std::to_string(p.id) + ": answer to req_id " +
                 std::to_string(h.req_id) + " (class " + std::to_string(h.msg_type) + " opcode " +
                 std::to_string(h.opcode) + ") with no request outstanding");
            continue;
        }
        if (!same_operation(it->second.msg_type, it->second.opcode, h)) {
            ++counts_.mismatched;
            note("connection " + std::to_string(p.id) + ": req_id " + std::to_string(h.req_id) +
                 " asked class " + std::to_string(it->second.msg_type) + " opcode " +
                 std::to_string(it->second.opcode) + ", answered class " +
                 std::to_string(h.msg_type) + " opcode " + std::to_string(h.opcode));
        }
        // A mismatched answer settles its tag too; another one for the same req_id would count as
        // duplicated.
        p.waiting.erase(it);
    }
    b.erase(b.begin(), b.begin() + static_cast<long>(at));
}

// Called with mu_ held. An app.fd of -1 marks the pair closed, which makes a second call harmless.
void TagTap::close_pair(Pair &p, bool daemon_side) {
    if (p.app.fd < 0) return;
    // Added up before the map is cleared, or the unanswered requests would vanish from the totals.
    counts_.closed_waiting += p.waiting.size();
    if (daemon_side) ++counts_.daemon_closed;
    p.waiting.clear();
    ::close(p.app.fd);
    ::close(p.daemon.fd);
    p.app.fd = p.daemon.fd = -1;
}

}  // namespace soak

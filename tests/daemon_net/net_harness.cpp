// Test harness of the connection layer; see net_harness.h.
#include "net_harness.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "clock.h"
#include "log.h"
#include "net_seams.h"
#include "zym2_msg.h"

namespace nettest {

namespace {

constexpr size_t kHeader = DAEMON_MSG_HEADER_SIZE;

// The hook runs before the event is recorded, so whatever it does is finished by the time a test
// waiting for Ev::Watermark wakes. A Df connection gets 0, which stub_connevcb treats as a stream
// without frames; other connections get one header.
uint64_t stub_getwatermark(Connection *conn, short) {
    Recorder &r = Recorder::get();
    if (r.on_watermark) r.on_watermark(conn);
    r.add(Ev::Watermark, conn);
    return conn->conn_type == ConnType::Df ? 0 : kHeader;
}

// start() and wait_ticks() wait on this counter. It is raised outside the mutex, so notify() must
// follow to wake them.
void stub_timeout(int, long, long, void *) {
    Recorder &r = Recorder::get();
    r.ticks++;
    r.notify();
}

void stub_cluster_info(int, long, long, void *) {
    Recorder &r = Recorder::get();
    r.cluster_info_calls++;
    r.notify();
}

void stub_server_state() {
    Recorder &r = Recorder::get();
    // The thread id is stored before the counter goes up, so a test that sees the new count also
    // sees the id that belongs to it.
    r.server_state_thread_id = th_worker_id;
    r.server_state_calls++;
    // Keeps the calling thread inside the job until a test clears hold_state_job and calls
    // notify(). The wait gives up r.mu while it sleeps, so other callbacks can still record events
    // meanwhile.
    if (r.hold_state_job) {
        std::unique_lock<std::recursive_mutex> lock(r.mu);
        r.state_job_inside = true;
        r.cv.notify_all();
        r.cv.wait(lock, [&] { return !r.hold_state_job; });
        r.state_job_inside = false;
    }
}

// Checks that the pointer passed along with the input shows the same bytes as the head of the
// buffer. With a watermark of 0 the pointer must be null. evbuffer_copyout does not consume, so
// the message is still whole for the caller; first_bytes_calls counts only the calls with a
// nonzero watermark.
void check_first_bytes(Connection *conn, evbuffer *input, const uint8_t *first) {
    Recorder &r = Recorder::get();
    size_t wm = conn->r_watermark;
    if (wm == 0) {
        if (first) r.first_bytes_mismatch++;
        return;
    }
    std::string expect(wm, '\0');
    evbuffer_copyout(input, expect.data(), wm);
    if (!first || memcmp(first, expect.data(), wm) != 0) r.first_bytes_mismatch++;
    r.first_bytes_calls++;
}

/* Takes at most one whole message per call, as the daemon does: the layer
 * must call again while a whole header remains. */
void stub_connevcb(int code, Connection *conn, evbuffer *input, const uint8_t *first) {
    Recorder &r = Recorder::get();
    // A connection belongs to one worker. A call from another thread is counted rather than
    // asserted, so the test can check the total at the end.
    if (th_worker_id != conn->worker_id) r.wrong_thread_calls++;
    if (code == CONN_EVENT_READ_TIMEOUT) {
        r.add(Ev::ReadTimeout, conn);
        return;
    }
    check_first_bytes(conn, input, first);
    // Parking leaves the input unread in the buffer and records which worker made the call as the
    // record's first number.
    if (r.park) {
        r.add(Ev::Parked, conn, th_worker_id);
        return;
    }
    std::string msg;
    if (conn->r_watermark == 0) {
        msg.resize(evbuffer_get_length(input));
        evbuffer_remove(input, msg.data(), msg.size());
    } else {
        size_t len = evbuffer_get_length(input);
        // An incomplete message is left untouched: with in_len 100, nothing is removed until
        // kHeader + 100 bytes are there. The header is therefore only copied out at first, and
        // leaves the buffer together with its body.
        if (len < kHeader) return;
        DaemonMsgHeader h;
        evbuffer_copyout(input, &h, sizeof h);
        if (len < kHeader + h.in_len) return;
        msg.resize(kHeader + h.in_len);
        evbuffer_remove(input, msg.data(), msg.size());
    }
    // evbuffer_add copies the bytes, so msg is still intact for the hook and the record below.
    if (r.echo) {
        evbuffer *out = evbuffer_new();
        evbuffer_add(out, msg.data(), msg.size());
        sendToConn(conn, out);
        evbuffer_free(out);
    }
    // The hook must come before add_message, which moves msg away. It also means that a test woken
    // by the message finds the hook's work done.
    if (r.on_message) r.on_message(conn, msg);
    r.add_message(conn, std::move(msg));
}

void *stub_newconn(Connection *conn) {
    Recorder &r = Recorder::get();
    // A refused connection is still recorded as NewConn, so tests can wait for the refusal in the
    // same way as for an accepted one.
    if (r.reject_new) new_connection_error(conn);
    r.add(Ev::NewConn, conn);
    return conn->owner ? conn->owner : conn;
}

void stub_closeconn(Connection *conn, int reason) {
    Recorder &r = Recorder::get();
    // The mark is set before the hook and the record, so a test that sees the Close event knows
    // the connection was already marked. reset() puts give_up_reason at -1.
    if (reason == r.give_up_reason) mark_connection_close(conn);
    if (r.on_close) r.on_close(conn, reason);
    r.add(Ev::Close, conn, reason);
}

void stub_connshutdown(Connection *conn, int freed) {
    Recorder::get().add(Ev::Shutdown, conn, freed);
}

void stub_sslreneg(Connection *conn, int start, int done) {
    Recorder &r = Recorder::get();
    r.add(Ev::Reneg, conn, start, done);
    if (r.on_reneg) r.on_reneg(conn, start, done);
}

/* A frozen clock that moves only when the test moves it, so boundaries
 * such as "more than 900 s" can be hit exactly. */
std::atomic<int64_t> g_clock_offset_ns{0};
// Real clock readings taken by fake_clock_install(). Both fake clocks return their base plus the
// one shared offset, so a single advance moves monotonic and wall time by the same amount.
int64_t g_monotonic_base_ns = 0;
int64_t g_wall_base_ns = 0;

int64_t now_ns(clockid_t id) {
    timespec t;
    clock_gettime(id, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Splits nanoseconds into whole seconds and the rest: 1500000000 becomes 1 s and 500000000 ns.
timespec from_ns(int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

int fake_monotonic(timespec *now) {
    *now = from_ns(g_monotonic_base_ns + g_clock_offset_ns);
    return 0;
}

int fake_wall(timespec *now) {
    *now = from_ns(g_wall_base_ns + g_clock_offset_ns);
    return 0;
}

const DaemonClock kFakeClock = {.monotonic = fake_monotonic, .wall = fake_wall};

}  // namespace

// One instance for the whole process, shared by the test thread and the layer's threads, because
// the callbacks are plain functions with no context of their own.
Recorder &Recorder::get() {
    static Recorder r;
    return r;
}

void Recorder::reset() {
    std::lock_guard<std::recursive_mutex> lock(mu);
    log.clear();
    msgs.clear();
    ticks = cluster_info_calls = server_state_calls = 0;
    server_state_thread_id = -2;
    wrong_thread_calls = first_bytes_mismatch = first_bytes_calls = 0;
    echo = reject_new = park = hold_state_job = false;
    give_up_reason = -1;
    on_message = nullptr;
    on_reneg = nullptr;
    on_close = nullptr;
    on_watermark = nullptr;
}

// The predicate runs with mu held. The mutex is recursive, so a predicate may itself call count(),
// records() or messages(). The result is the predicate's last value, so false means the time ran
// out.
bool Recorder::wait(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::recursive_mutex> lock(mu);
    return cv.wait_for(lock, timeout, pred);
}

// Returns copies, so the caller can walk the result without the lock while layer threads go on
// appending.
std::vector<Record> Recorder::records(Ev kind) {
    std::lock_guard<std::recursive_mutex> lock(mu);
    std::vector<Record> out;
    for (const Record &r : log)
        if (r.kind == kind) out.push_back(r);
    return out;
}

std::vector<Record> Recorder::records_of(Connection *conn) {
    std::lock_guard<std::recursive_mutex> lock(mu);
    std::vector<Record> out;
    for (const Record &r : log)
        if (r.conn == conn) out.push_back(r);
    return out;
}

// A connection that has sent nothing yields an empty list, since the lookup creates its entry.
std::vector<std::string> Recorder::messages(Connection *conn) {
    std::lock_guard<std::recursive_mutex> lock(mu);
    return msgs[conn];
}

// Pointers in the order the connections were announced. They are history: nothing here checks that
// a connection still exists.
std::vector<Connection *> Recorder::new_connections() {
    std::vector<Connection *> out;
    for (const Record &r : records(Ev::NewConn)) out.push_back(r.conn);
    return out;
}

size_t Recorder::count(Ev kind) {
    return records(kind).size();
}

// A null conn matches every connection, but `a` must match exactly: count(Ev::Close, nullptr,
// reason) counts the closes with that reason on all of them.
size_t Recorder::count(Ev kind, Connection *conn, int a) {
    size_t n = 0;
    for (const Record &r : records(kind))
        if ((!conn || r.conn == conn) && r.a == a) ++n;
    return n;
}

// The lock is dropped before the notification, so a woken waiter does not run straight into a
// mutex still held here.
void Recorder::add(Ev kind, Connection *conn, int a, int b) {
    {
        std::lock_guard<std::recursive_mutex> lock(mu);
        log.push_back(Record{kind, conn, a, b});
    }
    cv.notify_all();
}

void Recorder::add_message(Connection *conn, std::string msg) {
    {
        std::lock_guard<std::recursive_mutex> lock(mu);
        msgs[conn].push_back(std::move(msg));
    }
    cv.notify_all();
}

// The empty lock is needed because counters such as ticks change outside mu. A waiter that has
// just found its predicate false still holds mu until it sleeps; passing through the mutex first
// makes sure the notification cannot fall into that gap and be lost.
void Recorder::notify() {
    { std::lock_guard<std::recursive_mutex> lock(mu); }
    cv.notify_all();
}

LibevMultiCallbacks stub_callbacks() {
    LibevMultiCallbacks cb{};
    cb.getwatermark = stub_getwatermark;
    cb.timeout = stub_timeout;
    cb.cluster_info_timeout = stub_cluster_info;
    cb.server_state_timeout = stub_server_state;
    cb.connevcb = stub_connevcb;
    cb.newconn = stub_newconn;
    cb.closeconn = stub_closeconn;
    cb.connshutdown = stub_connshutdown;
    cb.sslreneg = stub_sslreneg;
    return cb;
}

LibevMultiConfig base_config(int workers) {
    LibevMultiConfig cfg{};
    cfg.type = INIT_AS_SERVER_AND_CLIENT;
    cfg.workers = workers;
    cfg.reconnect_attempts = -1;
    cfg.reconnect_interval = 1;
    cfg.callbacks = stub_callbacks();
    return cfg;
}

void add_tcp_listener(LibevMultiConfig &cfg, const char *name, int conn_type, SSL_CTX *ctx) {
    ListenerConfig &l = cfg.listeners.entries[cfg.listeners.count++];
    l = ListenerConfig{};
    snprintf(l.name, sizeof l.name, "%s", name);
    l.family = AF_INET;
    l.conn_type = conn_type;
    l.addr.in4.sin_family = AF_INET;
    l.addr.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; listener_port() tells which one once the layer is
    // listening.
    l.addr.in4.sin_port = 0;
    l.ssl_ctx = ctx;
}

void add_unix_listener(LibevMultiConfig &cfg, const std::string &abstract_name, int conn_type) {
    ListenerConfig &l = cfg.listeners.entries[cfg.listeners.count++];
    l = ListenerConfig{};
    snprintf(l.name, sizeof l.name, "listenmain");
    l.family = AF_UNIX;
    l.conn_type = conn_type;
    l.addr.un.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which on Linux puts the name in the abstract
    // namespace, with no file to remove. The name must fit in the rest of sun_path.
    memcpy(l.addr.un.sun_path + 1, abstract_name.data(), abstract_name.size());
}

ServerConnConfig server_config(const char *name, uint16_t port, SSL_CTX *ctx, uint32_t nconns,
                               void *owner) {
    ServerConnConfig s{};
    snprintf(s.name, sizeof s.name, "%s", name);
    s.conn_type = static_cast<int32_t>(ConnType::Outgoing);
    s.family = AF_INET;
    s.addr.in4.sin_family = AF_INET;
    s.addr.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.addr.in4.sin_port = htons(port);
    s.ssl_ctx = ctx;
    s.owner = owner;
    s.nconns = nconns;
    return s;
}

// in_len matches the body, so stub_connevcb takes the result as exactly one message. Body byte i
// is (seed + 31 * i) mod 256: seed 5 gives 5, 36, 67, and byte 9 wraps from 284 to 28.
// Neighbouring bytes differ, so lost or shifted data shows up in a comparison.
std::string make_message(uint32_t req_id, uint16_t in_len, uint32_t seed) {
    DaemonMsgHeader h{};
    h.req_id = req_id;
    h.in_len = in_len;
    std::string msg(reinterpret_cast<const char *>(&h), sizeof h);
    for (uint16_t i = 0; i < in_len; ++i) msg.push_back(static_cast<char>((seed + i * 31u) & 0xff));
    return msg;
}

// Binds to port 0 and reads the kernel's choice back with getsockname. On failure it returns -1
// and leaves *port unset.
int listen_tcp(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Polling first bounds the wait: if no client comes, the test gets -1 instead of blocking in
// accept4.
int accept_within(int listen_fd, int timeout_ms) {
    pollfd p = {listen_fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_tcp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // close() may overwrite errno, so the reason for the failed connect is saved for the
        // caller.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int connect_unix(const std::string &abstract_name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, abstract_name.data(), abstract_name.size());
    // The full structure size is passed, so the trailing zeros count as part of the abstract name;
    // the listening side must bind with the same length to be found.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t listener_port(int index) {
    Connection *l = listener_connection(index);
    return l ? ntohs(l->addr.in4.sin_port) : 0;
}

void fake_clock_install() {
    aw_clock_set(nullptr);  // no layer thread reads the clock while the bases change
    g_monotonic_base_ns = now_ns(CLOCK_MONOTONIC);
    g_wall_base_ns = now_ns(CLOCK_REALTIME);
    g_clock_offset_ns = 0;
    aw_clock_set(&kFakeClock);
}

// Only the readings change and no thread is woken, so a test has to wait for a later tick to see
// the layer react.
void fake_clock_advance(std::chrono::milliseconds by) {
    g_clock_offset_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
}

void NetLayerTest::SetUp() {
    signal(SIGPIPE, SIG_IGN);  // as the daemon's start-up does: a broken socket is an error
    dir_ = std::make_unique<aw::TempDir>("aw-net");
    log_path_ = dir_->file("net.log");
    log_fp = fopen(log_path_.c_str(), "w");
    ASSERT_NE(log_fp, nullptr);
    // Line buffering lets log_text() and wait_log() see each finished line while the layer is
    // still running.
    setvbuf(log_fp, nullptr, _IOLBF, 0);
    log_level = AW_LOG_ERR | AW_LOG_INF | AW_LOG_DBG;
    Recorder::get().reset();
    // Kept in a member because start() applies it again: a test can change settings_ between
    // SetUp() and start().
    settings_ = net_settings_defaults();
    settings_.start_pause_ms = 0;
    net_settings_apply(&settings_);
    loadbalance_init(LbInitConfig{50, 50, 0});
    init_wrr();
}

void NetLayerTest::TearDown() {
    Recorder::get().hold_state_job = false;  // a failed test may leave the job held
    Recorder::get().notify();
    // The layer is stopped before the clock, the log and the seams are put back, so its threads do
    // not run on half-restored state.
    stop();
    aw_clock_set(nullptr);
    FILE *fp = log_fp;
    // The global is cleared before fclose so that it does not point to a closed file.
    log_fp = nullptr;
    if (fp) fclose(fp);
    dir_.reset();
    NetSettings defaults = net_settings_defaults();
    net_settings_apply(&defaults);
    net_seams_reset();
}

void NetLayerTest::start(const LibevMultiConfig &cfg) {
    net_settings_apply(&settings_);
    Recorder &r = Recorder::get();
    // The count may already be above zero if the test has run the layer before, so only a tick
    // beyond this value proves that the new run is up.
    long before = r.ticks;
    // The lambda holds its own copy of cfg, because the thread goes on using it after start() has
    // returned and the caller's object may be gone.
    runner_ = std::thread([cfg] { libevmulti_init(&cfg); });
    ASSERT_TRUE(r.wait([&] { return r.ticks > before; })) << "the layer did not start";
}

void NetLayerTest::stop() {
    // Makes a second call harmless: a test may stop the layer itself, and TearDown() calls this
    // again.
    if (!runner_.joinable()) return;
    libevmulti_exit();
    runner_.join();
}

// The first tick counted may belong to a pass already under way, so a test that needs one complete
// pass should ask for two.
bool NetLayerTest::wait_ticks(long n) {
    Recorder &r = Recorder::get();
    long target = r.ticks + n;
    return r.wait([&] { return r.ticks >= target; });
}

std::string NetLayerTest::log_text() {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads the whole log on each round, so a line written before the call counts as well.
bool NetLayerTest::wait_log(const std::string &needle, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (log_text().find(needle) != std::string::npos) return true;
        // A file cannot be awaited: poll it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Made on first use, so tests without TLS do not pay for it. The files live in dir_, so this works
// only between SetUp() and TearDown().
const aw::testpki::TestPki &NetLayerTest::pki() {
    if (!pki_) {
        std::string where = dir_->file("pki");
        mkdir(where.c_str(), 0700);
        pki_ = std::make_unique<aw::testpki::TestPki>(aw::testpki::write_test_pki(where));
    }
    return *pki_;
}

Connection *NetLayerTest::connect_peer(ServerConnConfig &server, void *owner, bool management,
                                       Stream &peer) {
    uint16_t port;
    int lfd = listen_tcp(&port);
    server = server_config("hsm", port, nullptr, 1, owner);
    // Connecting before anyone accepts works because the listening socket's backlog completes the
    // TCP handshake; accept_within() then picks up the waiting connection.
    EXPECT_EQ(connect_to_server(&server, owner, management), 1);
    peer = Stream(accept_within(lfd));
    // The accepted stream stays open, but nobody listens on the port any more, so a later
    // reconnect to this server is not answered here.
    close(lfd);
    for (Connection *c : connections())
        if (c->conn_type == ConnType::Outgoing) return c;  // the newest
    return nullptr;
}

std::vector<Connection *> NetLayerTest::connections() {
    std::vector<Connection *> out;
    // The cast relies on SysResource being at the very start of Connection.
    for (SysResource *r : registry_snapshot(RSRC_CONN))
        out.push_back(reinterpret_cast<Connection *>(r));
    return out;
}

}  // namespace nettest

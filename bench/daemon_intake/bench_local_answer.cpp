// A local answer (session information, 56 + 32 bytes back) through the real
// kst_client_daemon (a child process, its servers unreachable: local
// answers need none) against the fake daemon of the tests answering the
// same sizes, from 1 and 8 client threads, each thread on its own
// connection with its own registered application, in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "byte_order.h"
#include "child_process.h"
#include "cluster_setup.h"
#include "fake_daemon.h"
#include "loopback_port.h"
#include "temp_dir.h"
#include "testpki.h"
#include "zym2_init.h"
#include "zym2_msg.h"
#include "zym2_sessions.h"

namespace {

constexpr size_t kHdr = sizeof(DaemonMsgHeader);

// As pki is written into dir, dir must be declared first.
struct Daemons {
    aw::TempDir dir{"aw-bench-intake"};
    aw::testpki::TestPki pki = aw::testpki::write_test_pki(dir.path());
    aw::ChildProcess real;
    uint16_t real_port = 0;
    std::unique_ptr<fake::FakeDaemon> fake;
};

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_tcp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Both daemons are set up once, by whichever benchmark thread comes first; the others wait in
// call_once. Both benchmarks thus run with the same two daemons alive.
Daemons *daemons() {
    static std::unique_ptr<Daemons> d;
    static std::once_flag once;
    std::call_once(once, [] {
        d = std::make_unique<Daemons>();
        aw::DaemonConfOptions o;
        o.log_dir = d->dir.path();
        o.log_level = "ERROR";
        std::string conf = d->dir.file("daemon.conf");
        aw::write_daemon_conf(conf, d->pki, aw::free_loopback_port(), o);
        std::ifstream in(conf);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        size_t at = text.find("\"tcp_port\": ");
        // The searched text is 12 characters long, so at + 12 is the first digit of the port, and
        // atoi stops at the first character that is not a digit.
        d->real_port = static_cast<uint16_t>(std::atoi(text.c_str() + at + 12));
        if (!d->real.start(AW_DAEMON_BINARY, {conf}, {"AW_ROOT=" + d->dir.path()})) std::abort();
        // Waits about 5 s at most for the daemon to listen. If it never does, setup still goes on,
        // and the real daemon's benchmark reports the failed connection.
        for (int i = 0; i < 500; ++i) {
            int fd = connect_tcp(d->real_port);
            if (fd >= 0) {
                close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        fake::Options fo;
        fo.tcp = true;
        fo.keep_messages = false;
        d->fake = std::make_unique<fake::FakeDaemon>(fo);
        fake::Action same_size;
        same_size.status = 0;
        same_size.payload = std::vector<uint8_t>(32, 0);
        // Type 'V' and opcode 39 are those of the request built in Client::start, and the 32 zero
        // bytes meet the size check in run; change them together.
        d->fake->script(fake::Match{'V', -1, 39}, same_size, 1 << 30);
    });
    return d.get();
}

bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n) {
        ssize_t w = send(fd, p, n, 0);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
bool read_all(int fd, uint8_t *p, size_t n) {
    while (n) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
// One exchange: the message out, the whole answer back; its payload.
bool exchange(int fd, const uint8_t *msg, std::vector<uint8_t> *payload) {
    DaemonMsgHeader h;
    memcpy(&h, msg, kHdr);
    // The message's own header says how many bytes follow it, so msg must hold at least that many.
    if (!write_all(fd, msg, kHdr + h.in_len)) return false;
    DaemonMsgHeader r;
    if (!read_all(fd, reinterpret_cast<uint8_t *>(&r), kHdr)) return false;
    // The length comes in two parts, out_len2 counting units of 65536: out_len 32 with out_len2 1
    // means 65568 bytes.
    payload->resize(r.out_len | (size_t{r.out_len2} << 16));
    // The payload is read before the status is judged, so that even a refused request leaves the
    // stream at the start of the next answer.
    return read_all(fd, payload->data(), payload->size()) && r.status == 0;
}

// A connection of a registered application with one session; the session
// information request to repeat on it.
struct Client {
    int fd = -1;
    std::vector<uint8_t> request;
    ~Client() {
        if (fd >= 0) close(fd);
    }
    // Connects, registers the application, opens a session and builds the request to repeat. On
    // failure the destructor closes the connection.
    bool start(uint16_t port) {
        fd = connect_tcp(port);
        if (fd < 0) return false;
        SendTarget target{SEND_TARGET_RETURN, nullptr};
        AppInitArgs args{};
        args.nonce_size = 4;
        AppInitResult result{};
        AppInitTargetRecord rec{&target};
        // The result structure also serves as input: its first bytes carry the pointer to the
        // target, through which the SDK hands back the message for us to send.
        memcpy(&result, &rec, sizeof rec);
        if (Zym2AppInitWithExtNonce(&args, &result) != 0) return false;
        std::unique_ptr<uint8_t, decltype(&free)> reg(static_cast<uint8_t *>(target.ptr), free);
        std::vector<uint8_t> p;
        // The application handle is the big-endian word at bytes 16 to 19, hence at least 20
        // bytes.
        if (!exchange(fd, reg.get(), &p) || p.size() < 20) return false;
        const uint32_t app = get_be32(p.data() + 16);
        static LoginNonce nonce{4, {1, 2, 3, 4}};
        SendTarget st{SEND_TARGET_RETURN, nullptr};
        // The address of st travels in the place of a uint32_t pointer, so the open message too
        // comes back in st.ptr.
        OpenSessionArgs a{1, app, 2, 0, &nonce, reinterpret_cast<uint32_t *>(&st), nullptr};
        if (Zym2OpenSession6(&a) != 0) return false;
        std::unique_ptr<uint8_t, decltype(&free)> open(static_cast<uint8_t *>(st.ptr), free);
        // The fake daemon echoes the open: its session is the handle base.
        uint32_t session = app;
        if (exchange(fd, open.get(), &p) && p.size() >= 20 && get_be32(p.data()) == 0 &&
            get_be32(p.data() + 16) != 0)
            session = get_be32(p.data() + 16);
        request.assign(kHdr + HSM_REQ_PART_SIZE, 0);
        DaemonMsgHeader h{};
        h.msg_type = 'V';
        h.opcode = 39;
        // Clears the top two bits of the handle: 0x80000005 becomes 5.
        h.sess_handle = session & 0x3FFFFFFF;
        h.in_len = HSM_REQ_PART_SIZE;
        memcpy(request.data(), &h, kHdr);
        return true;
    }
};

// Shared by both benchmarks, so that only the port differs between them. Connection and
// registration happen before the timed loop.
void run(benchmark::State &state, uint16_t port) {
    Client c;
    if (!c.start(port)) {
        state.SkipWithError("no connection or registration");
        return;
    }
    // Reused across iterations, so that answers of equal size need no new allocation after the
    // first.
    std::vector<uint8_t> p;
    for (auto _ : state) {
        if (!exchange(c.fd, c.request.data(), &p) || p.size() != 32) {
            state.SkipWithError("session information not answered");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SessionInfoRealDaemon(benchmark::State &state) {
    run(state, daemons()->real_port);
}
void BM_SessionInfoFakeDaemon(benchmark::State &state) {
    run(state, daemons()->fake->tcp_port());
}

// Each thread mostly waits for its answer, so rates are taken from wall time, not CPU time.
BENCHMARK(BM_SessionInfoRealDaemon)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SessionInfoFakeDaemon)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

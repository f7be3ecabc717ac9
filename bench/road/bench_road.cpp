// One request from the application through the SDK's client build, the
// real kst_client_daemon (a child process, 4 event threads) and three
// simulated nodes (in this process) and back, against the floor of the two
// hops it takes, measured in the same run: a raw UNIX-socket ping-pong (the
// application's hop) and a raw TLS 1.2 AES-GCM echo (the server's hop).
// Every case runs for a fixed time on N threads; the cases alternate, in
// forward and then reverse order, for several repeats, and the medians and
// their ratios are printed. Then, at one thread, the system calls per
// request of each party (strace -c, when installed) and, at 8 threads, the
// CPU time per request of daemon, nodes and application.
//
// Run: build/bench/road/bench_road [--pin=CPU] [--repeats=N] [--seconds=S]
//      [--daemon=PATH]   (from a Release build with tests)
// --pin puts everything (this program, its nodes and the daemon) on one
// CPU: the ratios are then steady on a loaded machine.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "road_floor.h"
#include "road_probe.h"

// The daemon program the road starts: the one built with this program,
// or --daemon (to hold two builds against each other).
const char *road_daemon_path();
// Takes the macro's value while it still holds the built path; this has to stay above the #undef.
static const char kBuiltDaemon[] = AW_DAEMON_BIN;
#undef AW_DAEMON_BIN
// Headers included from here on see a function call in place of the literal, so the path is
// settled at run time. Moving road_rig.h above this line would bring back the built-in path.
#define AW_DAEMON_BIN road_daemon_path()

#include "crypto_host.h"
#include "road_key.h"
#include "road_rig.h"
#include "zym2_crypto.h"
#include "zym2_crypto_aead.h"
#include "zym2_wrap.h"

namespace {

// --daemon replaces this in main, before the rig starts; road_daemon_path hands out a pointer into
// it, which a later assignment would invalidate.
std::string g_daemon = kBuiltDaemon;

// Sizes the pool's counters, g_sessions and g_th, all indexed by thread number, so no case may ask
// for more threads than this.
constexpr int kMaxThreads = 16;
constexpr size_t kHeader = 56, kRequestPart = 64;
// A context allocation's request and answer as they travel (header + body).
constexpr size_t kSmallRequest = kHeader + 64, kSmallAnswer = kHeader + 40;
constexpr size_t kLocalAnswer = kHeader + 32;

using Clock = std::chrono::steady_clock;

/* ---- a pool of threads that run one case at a time ---- */

class Pool {
  public:
    // The threads start in the constructor's body, when all members are built, because body() uses
    // them at once. n may be at most kMaxThreads.
    explicit Pool(int n) {
        for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { body(i); });
    }
    // A running case has to be stopped first: this does not set stop_, and the join would wait for
    // a thread still looping on its op. The new generation wakes the idle threads, which then see
    // quit_.
    ~Pool() {
        {
            std::lock_guard<std::mutex> g(mu_);
            quit_ = true;
            ++gen_;
        }
        cv_.notify_all();
        for (auto &t : threads_) t.join();
    }
    // Runs `op` on threads 0..n-1 until stop(); ops counts what they did.
    void begin(int n, std::function<bool(int)> op) {
        // The last case must have been stopped, since its counters and op are overwritten here.
        // running_ is set to n before any thread wakes, so even a stop() right after begin() waits
        // for all n.
        std::lock_guard<std::mutex> g(mu_);
        op_ = std::move(op);
        active_ = n;
        running_ = n;
        stop_ = false;
        failed_ = false;
        for (auto &c : ops_) c = 0;
        ++gen_;
        cv_.notify_all();
    }
    void stop() {
        // Threads look at the flag between calls of op, so this returns after each has finished
        // the request it was in. The counts stay readable until the next begin().
        stop_ = true;
        std::unique_lock<std::mutex> l(mu_);
        done_.wait(l, [&] { return running_ == 0; });
    }
    uint64_t ops() const {
        uint64_t s = 0;
        // May be read while threads run; run_case uses only the difference of two such sums.
        for (auto &c : ops_) s += c.load(std::memory_order_relaxed);
        return s;
    }
    bool failed() const { return failed_; }
    pid_t tid(int i) const { return tids_[i]; }

  private:
    void body(int i) {
        tids_[i] = static_cast<pid_t>(syscall(SYS_gettid));
        int seen = 0;
        for (;;) {
            std::function<bool(int)> op;
            {
                std::unique_lock<std::mutex> l(mu_);
                // Comparing generations, not a plain flag, makes each thread take a case once. A
                // thread beyond active_ notes the generation and goes back to waiting.
                cv_.wait(l, [&] { return gen_ != seen; });
                seen = gen_;
                if (quit_) return;
                if (i >= active_) continue;
                // Each thread works on its own copy, taken under the lock, so op_ is not touched
                // while requests run.
                op = op_;
            }
            while (!stop_.load(std::memory_order_relaxed)) {
                // A failure ends only this thread's part; the others go on until stop(), and the
                // caller finds out from failed().
                if (!op(i)) {
                    failed_ = true;
                    break;
                }
                ops_[i].fetch_add(1, std::memory_order_relaxed);
            }
            std::lock_guard<std::mutex> g(mu_);
            if (--running_ == 0) done_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_, done_;
    int gen_ = 0, active_ = 0, running_ = 0;
    bool quit_ = false;
    std::function<bool(int)> op_;
    std::atomic<bool> stop_{false}, failed_{false};
    std::atomic<uint64_t> ops_[kMaxThreads] = {};
    std::atomic<pid_t> tids_[kMaxThreads] = {};
};

/* ---- the cases ---- */

struct Case {
    std::string name;
    int threads;
    int per_op;  // requests per call of op (a context allocate and free: 2)
    std::function<bool(int)> op;
    std::vector<double> rates;                           // requests per second, one per repeat
    std::vector<double> cpu_daemon, cpu_nodes, cpu_app;  // µs per request
};

// Takes a copy because it sorts. An even count gives the mean of the middle two: 1, 3, 5, 9 gives
// 4. An empty list gives 0, which print_row reports as a failed case when it is the road's.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The nodes run inside this process, so they are known by thread ids, the daemon by its process
// id.
struct Parties {
    pid_t daemon = -1;
    std::vector<pid_t> node_tids;
};

// A daemon id still at -1 counts as no CPU time.
uint64_t cpu_ns_all(pid_t pid) {
    return pid > 0 ? road::cpu_ns_all(pid) : 0;
}

// Measures one repeat from counters read while the threads keep running, so neither the start nor
// the winding down is counted. A failed repeat adds no figures, and the medians then rest on the
// remaining repeats.
void run_case(Pool &pool, Case &c, double seconds, const Parties &p) {
    pool.begin(c.threads, c.op);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the first requests
    const uint64_t ops0 = pool.ops();
    const uint64_t d0 = cpu_ns_all(p.daemon), n0 = road::cpu_ns(0, p.node_tids),
                   s0 = road::cpu_ns_all(0);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t ops1 = pool.ops();
    const auto t1 = Clock::now();
    const uint64_t d1 = cpu_ns_all(p.daemon), n1 = road::cpu_ns(0, p.node_tids),
                   s1 = road::cpu_ns_all(0);
    pool.stop();
    if (pool.failed()) {
        std::fprintf(stderr, "%s: a request failed\n", c.name.c_str());
        return;
    }
    // 1000 calls of small_op in the window count as 2000 requests.
    const double reqs = static_cast<double>((ops1 - ops0) * static_cast<uint64_t>(c.per_op));
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    if (reqs <= 0) return;
    c.rates.push_back(reqs / secs);
    // From ns to µs per request: 400 ms of CPU over 20000 requests is 4e8 / 1e3 / 20000 = 20.
    c.cpu_daemon.push_back((d1 - d0) / 1e3 / reqs);
    c.cpu_nodes.push_back((n1 - n0) / 1e3 / reqs);
    // The process total includes the nodes' threads, so their share is taken off to leave the
    // application.
    c.cpu_app.push_back(((s1 - s0) - (n1 - n0)) / 1e3 / reqs);
}

/* ---- the road's state shared by the cases ---- */

roadtest::RoadRig *g_rig = nullptr;
// Filled by main before the first case; each pool thread uses the session of its own number.
uint64_t g_key = 0;
uint32_t g_sessions[kMaxThreads];
road::UnixPingPong g_ping;
road::TlsEcho *g_echo = nullptr;

// Pool thread i touches only entry i, so no lock is needed. Connections and buffers are kept from
// one case to the next.
struct PerThread {
    int unix_fd = -1;
    std::unique_ptr<road::TlsEcho::Client> tls;
    std::vector<uint8_t> data, out, request, answer;
};
PerThread g_th[kMaxThreads];

std::function<bool(int)> ping_op(size_t req, size_t ans) {
    return [req, ans](int i) {
        PerThread &t = g_th[i];
        // Connects on the thread's first call and keeps the socket for later cases.
        if (t.unix_fd < 0 && (t.unix_fd = g_ping.connect()) < 0) return false;
        // The request buffer is 8 bytes longer than req, as this test expects: 128 for a small
        // request of 120. The buffers are made anew only when the last case on this thread had
        // other sizes.
        if (t.request.size() != req + 8 || t.answer.size() != ans)
            road::make_exchange(req, ans, &t.request, &t.answer);
        return road::UnixPingPong::exchange(t.unix_fd, t.request, t.answer);
    };
}

std::function<bool(int)> tls_op(size_t req, size_t ans) {
    return [req, ans](int i) {
        PerThread &t = g_th[i];
        // A failed connect leaves the pointer null, and the case ends as failed.
        if (!t.tls && !(t.tls = g_echo->connect())) return false;
        if (t.request.size() != req + 8 || t.answer.size() != ans)
            road::make_exchange(req, ans, &t.request, &t.answer);
        return road::TlsEcho::exchange(*t.tls, t.request, t.answer);
    };
}

// Two requests in one call, hence per_op 2. The free gives back each context at once, so none pile
// up over a run.
bool small_op(int i) {
    uint64_t ctx = 0;
    return Zym2AllocContextNew(g_sessions[i], &ctx) == 0 &&
           Zym2FreeContextNew(g_sessions[i], ctx) == 0;
}

bool local_op(int i) {
    SessionInfo info;
    return Zym2GetSessionInfo(g_sessions[i], &info) == 0;
}

std::function<bool(int)> cbc_op(size_t n) {
    return [n](int i) {
        PerThread &t = g_th[i];
        // The fill runs only when the size changes, so it stays out of nearly all calls. The
        // output gets 16 bytes more than the input.
        if (t.data.size() != n) t.data.assign(n, 0x61), t.out.assign(n + 16, 0);
        static const uint8_t iv[16] = {1};
        // The length is cast to 16 bits, so n may be at most 65535; the largest used is 16272.
        return Zym2EncryptAesCBC(g_sessions[i], 0, static_cast<uint16_t>(n), t.data.data(),
                                 t.out.data(), iv, g_key, nullptr) == 0;
    };
}

std::function<bool(int)> gcm_op(size_t n) {
    return [n](int i) {
        PerThread &t = g_th[i];
        if (t.data.size() != n) t.data.assign(n, 0x61), t.out.assign(n + 16, 0);
        uint8_t iv[16] = {}, tag[16];
        // Passed by address, so it is set to the room in the output again before each call.
        uint64_t len = t.out.size();
        return Zym2EncryptAesGcm2(g_sessions[i], 0, iv, g_key, 0, nullptr, static_cast<uint16_t>(n),
                                  t.data.data(), t.out.data(), &len, tag, nullptr) == 0;
    };
}

/* ---- the report ---- */

struct Row {
    std::string what;
    Case *road;
    std::vector<Case *> floor;  // summed as times at 1 thread; rate of the one at more
    bool latency;               // at 1 thread: µs per request; else requests per second
    double target;              // latency: at most; rate: at least
};

// Turns median rates into one line. With latency set, rates become times and the floors add up,
// since the request takes those hops in turn; otherwise only the first floor counts.
void print_row(const Row &r) {
    const double road = median(r.road->rates);
    if (road <= 0) {
        std::printf("%-44s   (no figure: the road failed)\n", r.what.c_str());
        return;
    }
    if (r.latency) {
        double floor_us = 0;
        std::string parts;
        for (Case *f : r.floor) {
            // Example: a road at 12500/s is 80 µs; floors at 50000/s and 25000/s are 20 + 40 = 60
            // µs; the ratio is 1.33x, which meets a target of 1.50x.
            double us = 1e6 / median(f->rates);
            floor_us += us;
            char b[64];
            std::snprintf(b, sizeof b, "%s%s %.1f", parts.empty() ? "" : " + ", f->name.c_str(),
                          us);
            parts += b;
        }
        const double us = 1e6 / road, ratio = us / floor_us;
        std::printf("%-44s %9.1f us  floor %8.1f us (%s)  %5.2fx", r.what.c_str(), us, floor_us,
                    parts.c_str(), ratio);
        if (r.target > 0)
            std::printf("  target <= %.2fx %s", r.target, ratio <= r.target ? "met" : "MISSED");
    } else {
        // Here higher is better: 30000/s against a floor of 50000/s is 0.600x. A target of 0
        // prints no verdict.
        const double floor = median(r.floor[0]->rates), ratio = road / floor;
        std::printf("%-44s %9.0f /s  floor %8.0f /s (%s)  %5.3fx", r.what.c_str(), road, floor,
                    r.floor[0]->name.c_str(), ratio);
        if (r.target > 0)
            std::printf("  target >= %.2fx %s", r.target, ratio >= r.target ? "met" : "MISSED");
    }
    std::printf("\n");
}

// Gives dflt back when the argument is another option, so main can pass the current value and try
// every option on every argument. Text that is no number gives 0.
double parse_double(const char *arg, const char *name, double dflt) {
    size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 ? std::atof(arg + n) : dflt;
}

// Counts calls over a whole run, not a window: the tracers are attached while the pool is idle,
// and both counts are taken after it has stopped. No figure from here goes into the case's rates.
void syscalls_per_request(Pool &pool, Case &c, const Parties &p, const std::string &dir) {
    if (!road::SyscallCount::available()) {
        std::printf("system calls per request: strace not installed, not measured\n");
        return;
    }
    // A warm-up run makes every party's connections and threads exist.
    pool.begin(1, c.op);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pool.stop();
    // The nodes and the application share a process and are told apart by thread: pool thread 0 is
    // the one that runs a 1-thread case.
    struct Party {
        const char *name;
        std::vector<pid_t> tids;
        bool follow;
        road::SyscallCount sc;
        std::map<std::string, uint64_t> calls;
    } parties[] = {{"daemon", {p.daemon}, true, {}, {}},
                   {"nodes", p.node_tids, false, {}, {}},
                   {"application", {pool.tid(0)}, false, {}, {}}};
    for (Party &party : parties)
        if (!party.sc.start(party.tids, party.follow, dir + "/strace-" + party.name + ".txt")) {
            std::printf("system calls per request: strace could not attach to the %s\n",
                        party.name);
            return;
        }
    // begin() sets the counters to zero, so the warm-up's requests are not in the divisor.
    pool.begin(1, c.op);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    pool.stop();
    const double reqs = static_cast<double>(pool.ops() * static_cast<uint64_t>(c.per_op));
    double total = 0;
    std::printf("system calls per request (%s, 1 thread, %.0f requests under strace):\n",
                c.name.c_str(), reqs);
    for (Party &party : parties) {
        party.calls = party.sc.stop();
        // The "total" entry is the sum of the others, so it is left out of the list of top calls
        // below.
        double per = party.calls["total"] / reqs;
        total += per;
        std::string top;
        std::vector<std::pair<uint64_t, std::string>> by;
        for (auto &[name, n] : party.calls)
            if (name != "total") by.push_back({n, name});
        // Sorting through reverse iterators puts the largest counts first; equal counts fall back
        // on the name.
        std::sort(by.rbegin(), by.rend());
        for (size_t k = 0; k < by.size() && k < 6; ++k) {
            char b[64];
            std::snprintf(b, sizeof b, " %s %.1f", by[k].second.c_str(), by[k].first / reqs);
            top += b;
        }
        std::printf("  %-12s %5.1f  (%s )\n", party.name, per, top.c_str());
    }
    // The target is only printed beside the sum, not compared with it.
    std::printf("  %-12s %5.1f  target <= 14\n", "all", total);
}

}  // namespace

const char *road_daemon_path() {
    return g_daemon.c_str();
}

int main(int argc, char **argv) {
    int pin = -1, repeats = 5;
    double seconds = 0.4;
    for (int i = 1; i < argc; ++i) {
        pin = static_cast<int>(parse_double(argv[i], "--pin=", pin));
        repeats = static_cast<int>(parse_double(argv[i], "--repeats=", repeats));
        seconds = parse_double(argv[i], "--seconds=", seconds);
        if (std::strncmp(argv[i], "--daemon=", 9) == 0) g_daemon = argv[i] + 9;
    }
    if (pin >= 0) {
        // Has to come before the rig, the floors and the pool start: threads and child processes
        // inherit the affinity of the thread that makes them.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(pin, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            std::perror("sched_setaffinity");
            return 1;
        }
    }
    std::printf("bench_road: daemon %s, %s, %d repeats of %.2f s per case\n", g_daemon.c_str(),
                pin >= 0 ? ("everything on CPU " + std::to_string(pin)).c_str() : "unpinned",
                repeats, seconds);

    roadtest::RoadRig rig;
    Parties parties;
    roadtest::RoadOptions o;
    o.nodes = 3;
    o.unix_socket = true;
    // The id depends on the process id and lies between 500 and 899, so runs side by side mostly
    // differ: process 12345 gives 500 + 345 = 845.
    o.daemon = [](aw::DaemonConfOptions &d) {
        d.workers = 4;
        // The rig learns of the handshakes from the log: INFO, which logs
        // nothing per request.
        d.daemon_id = 500 + static_cast<int>(getpid() % 400);
    };
    // Threads that appear between this snapshot and the before_daemon hook are taken for the
    // nodes' threads. Nothing else may start a thread in between, or its CPU time would be counted
    // as theirs.
    const std::vector<pid_t> before = road::threads_of(0);
    o.before_daemon = [&] {
        for (pid_t t : road::threads_of(0))
            if (std::find(before.begin(), before.end(), t) == before.end())
                parties.node_tids.push_back(t);
        return std::string();
    };
    std::string err = rig.start(o);
    if (!err.empty()) {
        std::fprintf(stderr, "the road did not start: %s\n", err.c_str());
        return 1;
    }
    parties.daemon = rig.daemon_pid();
    if (!road::set_up_key_and_sessions(rig, &g_key, g_sessions, kMaxThreads)) return 1;
    road::TlsEcho echo;
    if (!g_ping.start() || !echo.start(rig.pki())) {
        std::fprintf(stderr, "the floor programs did not start\n");
        return 1;
    }
    g_rig = &rig;
    g_echo = &echo;
    // Declared after the rig and the echo server, so its threads are joined before those two are
    // destroyed.
    Pool pool(kMaxThreads);

    // Held by pointer because add() returns the address of each case, which has to stay good while
    // the vector grows.
    std::vector<std::unique_ptr<Case>> cases;
    auto add = [&](std::string name, int threads, int per_op, std::function<bool(int)> op) {
        cases.push_back(std::make_unique<Case>(Case{name + " x" + std::to_string(threads),
                                                    threads,
                                                    per_op,
                                                    std::move(op),
                                                    {},
                                                    {},
                                                    {},
                                                    {}}));
        return cases.back().get();
    };
    Case *ping1 = add("ping", 1, 1, ping_op(kSmallRequest, kSmallAnswer));
    Case *pingl = add("ping-local", 1, 1, ping_op(kHeader + kRequestPart, kLocalAnswer));
    Case *tls[3], *small[3];
    const int small_threads[3] = {1, 8, 16};
    // Each small case gets a TLS floor with the same number of threads.
    for (int k = 0; k < 3; ++k) {
        tls[k] = add("tls", small_threads[k], 1, tls_op(kSmallRequest, kSmallAnswer));
        small[k] = add("small", small_threads[k], 2, small_op);
    }
    Case *local = add("local", 1, 1, local_op);
    const size_t sizes[2] = {1024, 16272};
    // The first index is the size, the second the threads: 0 for one, 1 for eight.
    Case *bulk_tls[2][2], *cbc[2][2], *gcm[2][2];
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 2; ++k) {
            const int th = k ? 8 : 1;
            const size_t n = sizes[s];
            const std::string sz = std::to_string(n);
            // For 1024 bytes the floor sends 1024 + 56 + 64 = 1144 and gets 1080 back.
            bulk_tls[s][k] =
                add("tls-" + sz, th, 1, tls_op(n + kHeader + kRequestPart, n + kHeader));
            cbc[s][k] = add("cbc-" + sz, th, 1, cbc_op(n));
            // GCM's tag travels in the same record: 16 bytes less fit.
            const size_t g = n == 16272 ? n - 16 : n;
            // The name carries the shortened size, gcm-16256, but the report holds it against the
            // tls-16272 floor.
            gcm[s][k] = add("gcm-" + std::to_string(g), th, 1, gcm_op(g));
        }

    for (int r = 0; r < repeats; ++r) {
        // Turning the order round on odd repeats keeps a load that drifts during a pass from
        // always falling on the same cases.
        if (r % 2 == 0)
            for (auto &c : cases) run_case(pool, *c, seconds, parties);
        else
            for (auto it = cases.rbegin(); it != cases.rend(); ++it)
                run_case(pool, **it, seconds, parties);
    }

    std::printf("\n%-44s %12s  %s\n", "row (medians)", "road", "floor, ratio, target");
    std::vector<Row> rows = {
        {"small forwarded request, 1 thread", small[0], {ping1, tls[0]}, true, 1.5},
        {"small forwarded request, 8 threads", small[1], {tls[1]}, false, 0.5},
        {"small forwarded request, 16 threads", small[2], {tls[2]}, false, 0.5},
        {"local answer, 1 thread", local, {pingl}, true, 1.25},
    };
    for (int s = 0; s < 2; ++s) {
        const bool big = sizes[s] == 16272;  // the targets are set for the largest record
        for (int m = 0; m < 2; ++m) {
            // Points at the chosen table of cases, so the rows below can index it by size and
            // threads like the originals.
            Case *(*road)[2] = m ? gcm : cbc;
            const size_t n = m && big ? sizes[s] - 16 : sizes[s];
            const std::string what =
                std::string(m ? "AES-GCM " : "AES-CBC ") + std::to_string(n) + " bytes, ";
            rows.push_back({what + "1 thread", road[s][0], {bulk_tls[s][0]}, true, big ? 2.0 : 0});
            rows.push_back(
                {what + "8 threads", road[s][1], {bulk_tls[s][1]}, false, big ? 0.5 : 0});
        }
    }
    for (const Row &row : rows) print_row(row);

    std::printf("\nCPU per request (medians, us): daemon / nodes / application\n");
    for (Case *c : {small[0], small[1], small[2], cbc[1][1], local}) {
        const double d = median(c->cpu_daemon), n = median(c->cpu_nodes), a = median(c->cpu_app);
        std::printf("  %-20s %6.1f / %6.1f / %6.1f  (sum %.1f)\n", c->name.c_str(), d, n, a,
                    d + n + a);
    }
    // The floors' servers run in this process too, so their CPU lands in the application's figure;
    // the nodes' share, taken off in run_case, is added back.
    for (Case *c : {ping1, tls[1]})
        std::printf("  %-20s %6.1f (floor, both ends in this program)\n", c->name.c_str(),
                    median(c->cpu_app) + median(c->cpu_nodes));
    std::printf("\n");
    const std::string tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    // A crypto request also wakes the server-state thread.
    for (Case *c : {small[0], cbc[0][0]}) syscalls_per_request(pool, *c, parties, tmp);
    // The exit code tells only whether the rig stopped well; failed cases and missed targets show
    // in the printed report alone.
    return rig.stop() == 0 ? 0 : 1;
}

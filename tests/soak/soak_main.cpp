// The long form of the soak: `soak_driver [--minutes M] [--threads N]
// [--restart-every S]`. The load runs for M minutes (default 30); every S
// seconds (default 60) one node is restarted (down for 10 s),
// and between restarts the other faults take turns: a stalled node, busy
// answers, a dropped worker connection, a node taken out by CLUSTER_INFO
// and put back, a node refusing connections. At the end it prints requests
// per second, the answer latency (median, 99th percentile) with and
// without a fault in force, answers lost and duplicated, the daemon's
// descriptors and resident memory at start, after warm-up and at the end,
// and the checks; exit status 0 when every check passed. --keep-log FILE
// writes the daemon's log there at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "road_rig.h"
#include "soak_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs a timed load against one daemon while disturbing its nodes cycle by cycle, and turns the
// outcome into an exit status. A cycle restarts node 1, applies the next entry of a rotating fault
// table if time allows, then checks the kept keys and empties the stores. fault_begin() opens a
// disturbance and settle() closes it once the nodes serve again. Failed checks are gathered in one
// string, so the run goes on after a failure and the verdict comes at the end. The final tallies
// are read after the load stops but before the daemon does.
struct Args {
    std::string keep_log;  // where the daemon's log goes at the end ("" nowhere)
    double minutes = 30;
    int threads = 16;
    int restart_every = 60;
};

bool parse(int argc, char **argv, Args *a) {
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        // Options come in pairs, so a name without a value ends in the usage text, as does an
        // unknown name.
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        if (k == "--minutes")
            a->minutes = std::atof(v);
        else if (k == "--threads")
            a->threads = std::atoi(v);
        else if (k == "--restart-every")
            a->restart_every = std::atoi(v);
        else if (k == "--keep-log")
            a->keep_log = v;
        else
            return false;
    }
    // atof and atoi give 0 for text that is not a number, so such a value is refused here too.
    return a->minutes > 0 && a->threads > 0 && a->restart_every >= 10;
}

// fmt must hold exactly one %s. The flush makes the text appear at once even when the output goes
// to a file or pipe.
void say(const char *fmt, const std::string &s) {
    std::printf(fmt, s.c_str());
    std::fflush(stdout);
}

// Sleeps in steps until `until`; false when the run must end first.
void sleep_until(Clock::time_point until) {
    while (Clock::now() < until) std::this_thread::sleep_for(milliseconds(100));
}

}  // namespace

int main(int argc, char **argv) {
    Args a;
    if (!parse(argc, argv, &a)) {
        std::fprintf(stderr,
                     "usage: soak_driver [--minutes M] [--threads N] [--restart-every S>=10] "
                     "[--keep-log FILE]\n");
        return 2;
    }
    soak::SoakDriver d;
    soak::SoakOptions o;
    o.threads = a.threads;
    o.daemon_extra = {{"command_retry_attempt_count", "3"}, {"command_retry_attempt_time", "10"}};
    std::string err = d.start(o);
    if (!err.empty()) {
        say("start failed: %s\n", err);
        return 1;
    }
    // Taken before any load, so the growth up to the warm figure can be told apart from growth
    // during the run.
    const soak::ProcessUsage at_start = d.daemon_usage();
    d.start_load();
    d.wait_rounds(3, seconds(120));
    const soak::ProcessUsage warm = d.daemon_usage();
    // The clock and the call count start together after the warm-up, so the calls/s figure leaves
    // the warm-up calls out.
    const auto t0 = Clock::now();
    const uint64_t calls0 = d.calls();
    // Minutes may be fractional: 0.5 becomes 30 s. The cast is needed because a floating-point
    // duration does not convert implicitly to the clock's integer ticks.
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(a.minutes * 60));
    // The faults aimed at a single node hit this one. Node 0 stays up to send the cluster
    // information in "remove".
    const size_t victim = 1;
    hsmsim::Node &n = d.node(victim);
    // Mask for fault_begin(), one bit per node index: index 1 gives 2. Keys made while it is set
    // are not expected on that node.
    const uint32_t bit = 1u << victim;
    std::string failures;
    // The faults between restarts, in turn; each returns once it cleared.
    std::vector<std::pair<const char *, std::function<void()>>> others = {
        {"stall",
         [&] {
             hsmsim::Liveness deaf;
             deaf.ignore_pings = true;
             hsmsim::AnswerFault late;
             late.times = -1;
             late.delay = milliseconds(8000);
             // Opened before the node misbehaves, so that no affected answer is tallied as
             // fault-free. It stays open until settle() runs.
             d.fault_begin(bit);
             n.faults().set_liveness(deaf);
             n.faults().add(late);
             std::this_thread::sleep_for(seconds(8));
             n.faults().clear();
         }},
        {"busy",
         [&] {
             // Mask 0 leaves every node usable: a key whose generation succeeds meanwhile must
             // still be on all of them.
             d.fault_begin(0);
             for (size_t i = 0; i < d.node_count(); ++i) {
                 hsmsim::AnswerFault f;
                 f.command = hsmsim::CommandKey{'W', 0x060E};  // AES encryption
                 // If this status reaches the application it passes only because it is in the set
                 // given to unexpected() at the end; keep the two in step.
                 f.hsm_status = 187;
                 f.times = 20;
                 d.node(i).faults().add(f);
             }
             std::this_thread::sleep_for(seconds(3));
             for (size_t i = 0; i < d.node_count(); ++i) d.node(i).faults().clear();
         }},
        {"drop",
         [&] {
             d.fault_begin(bit);
             hsmsim::CloseAfter c;
             c.scope = hsmsim::Scope::Worker;
             c.worker_index = 0;
             c.messages = 1;
             n.faults().add(c);
             // Waits for the close to be seen, since settling before it would end the fault window
             // too early.
             if (!d.wait_connections_drop(victim, seconds(10))) failures += "drop: no close\n";
         }},
        {"remove",
         [&] {
             // Static, so the version keeps rising over the turns: the first turn sends 2 and 3,
             // the next 4 and 5.
             static int32_t version = 1;
             std::vector<hsmsim::ClusterEntry> without;
             // Builds the peer list without the victim. The comparison takes the node's index as
             // its node id.
             for (const hsmsim::ClusterEntry &e : d.sim().peers_of(d.node(0).node_id()))
                 if (e.node_id != static_cast<int32_t>(victim)) without.push_back(e);
             d.fault_begin(bit);
             d.node(0).set_cluster_info(++version, without);
             d.node(0).send_cluster_info();
             std::this_thread::sleep_for(seconds(5));
             d.node(0).set_cluster_info(++version, d.sim().peers_of(d.node(0).node_id()));
             d.node(0).send_cluster_info();
         }},
        {"keygen-refused",
         [&] {
             hsmsim::AnswerFault f;
             f.command = hsmsim::CommandKey{'V', 23};
             f.hsm_status = 0x11;
             f.times = -1;
             // Only one node refuses, yet the mask is 0: a generation answered with success must
             // still have its copy on that node.
             d.fault_begin(0);
             n.faults().add(f);
             std::this_thread::sleep_for(seconds(3));
             n.faults().clear();
         }},
        {"refuse",
         [&] {
             d.fault_begin(bit);
             // Refusal is set before the connections are closed; the other way round, the daemon
             // could reconnect in between.
             n.set_refuse_connections(true);
             n.close_connections(hsmsim::Scope::Any);
             std::this_thread::sleep_for(seconds(10));
             n.set_refuse_connections(false);
         }},
    };
    size_t turn = 0, cycles = 0;
    // Ends a fault. The wait comes before fault_end(), so calls made during recovery still count
    // as under a fault. It needs the load running, and a node that stays silent for 60 s is noted
    // without stopping the run.
    auto settle = [&](const char *what) {
        const std::string s = d.all_serving(seconds(60));
        d.fault_end();
        if (!s.empty()) failures += std::string(what) + ": " + s + "\n";
    };
    while (Clock::now() < end) {
        const auto cycle_end = Clock::now() + seconds(a.restart_every);
        d.fault_begin(bit);
        n.set_down(true);
        std::this_thread::sleep_for(seconds(10));
        n.set_down(false);
        settle("restart");
        // Six entries, so turns 0 to 5 go from "stall" to "refuse" and turn 6 is "stall" again.
        // The turn advances even when the fault is skipped below.
        const auto &[name, fault] = others[turn++ % others.size()];
        // Needs more than 20 s left in the cycle. The restart alone takes 10 s, so with
        // --restart-every 30 or less only restarts happen.
        if (Clock::now() + seconds(20) < cycle_end) {
            fault();
            settle(name);
        }
        // Runs with no fault in force. It deletes the kept keys, so the purge follows it to remove
        // their tombstones as well.
        const std::string r = d.replicas();
        d.purge_tombstones();
        if (!r.empty()) failures += "replicas: " + r;
        ++cycles;
        const std::time_t now = std::time(nullptr);
        char when[32];
        std::strftime(when, sizeof when, "%H:%M:%S", std::gmtime(&now));
        std::printf("%s cycle %zu: %s rounds %llu, daemon fds %zu rss %zu kB\n", when, cycles, name,
                    static_cast<unsigned long long>(d.rounds()), d.daemon_usage().fds,
                    d.daemon_usage().rss_kb);
        std::fflush(stdout);
        // Returns at once when the cycle has overrun. The smaller time keeps the last cycle from
        // sleeping past the end of the run.
        sleep_until(std::min(cycle_end, end));
    }
    d.stop_load();
    // Measured, not taken from --minutes, because a cycle begun just before the end still runs
    // through.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const soak::ProcessUsage at_end = d.daemon_usage();
    // Read after stop_load(), so requests still under way in a running load are not taken for lost
    // ones.
    const soak::TapCounts c = d.tap().counts();
    const soak::LatencySummary ok = d.latency(false), bad = d.latency(true);
    std::printf("run: %.0f s, %zu cycles, %llu rounds, %llu calls\n", secs, cycles,
                static_cast<unsigned long long>(d.rounds()),
                static_cast<unsigned long long>(d.calls()));
    std::printf("requests/s: %.1f (calls/s %.1f)\n", static_cast<double>(c.requests) / secs,
                static_cast<double>(d.calls() - calls0) / secs);
    std::printf("latency without fault: median %llu us, p99 %llu us (%zu calls)\n",
                static_cast<unsigned long long>(ok.median_us),
                static_cast<unsigned long long>(ok.p99_us), ok.count);
    std::printf("latency under a fault: median %llu us, p99 %llu us (%zu calls)\n",
                static_cast<unsigned long long>(bad.median_us),
                static_cast<unsigned long long>(bad.p99_us), bad.count);
    // Lost adds the requests still unanswered to those whose connection closed while they waited.
    std::printf("answers lost: %llu, duplicated: %llu, mismatched: %llu\n",
                static_cast<unsigned long long>(c.outstanding + c.closed_waiting),
                static_cast<unsigned long long>(c.duplicated),
                static_cast<unsigned long long>(c.mismatched));
    // Printed for the reader only; these figures do not affect the exit status.
    std::printf("daemon fds: start %zu, warm %zu, end %zu; rss kB: start %zu, warm %zu, end %zu\n",
                at_start.fds, warm.fds, at_end.fds, at_start.rss_kb, warm.rss_kb, at_end.rss_kb);
    say("%s", d.summary());
    // The listed statuses are accepted only for calls touched by a fault; outside one, anything
    // but 0 is a failure. 187 and 0x11 are the ones injected above.
    const std::string once = d.exactly_once(), wrong = d.wrong_answers(),
                      unexpected = d.unexpected({0x30000088, 0x30000080, 0xA8, 187, 0x11, 173});
    if (!once.empty()) failures += "exactly once: " + once + "\n";
    if (!wrong.empty()) failures += "wrong answers: " + wrong;
    if (!unexpected.empty()) failures += "statuses: " + unexpected + "\n";
    // Copied before stop(), so nothing the daemon logs while shutting down is in it.
    if (!a.keep_log.empty()) std::ofstream(a.keep_log) << d.daemon_log();
    // Stopped before the verdict, so that an unclean daemon exit also fails the run.
    const int stopped = d.stop();
    if (stopped != 0) failures += "daemon exit status " + std::to_string(stopped) + "\n";
    say("%s", failures.empty() ? std::string("all checks passed\n") : "FAILED:\n" + failures);
    return failures.empty() ? 0 : 1;
}

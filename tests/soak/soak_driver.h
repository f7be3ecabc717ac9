// The soak driver: N application threads of the SDK's client build, each on
// its own session of one logged-in registration, through the real
// kst_client_daemon (a child process) to simulated nodes in this process.
// Every thread runs the same mixed loop: HSM information, a replicated
// token AES key (labelled with the thread and round), a CBC encryption and
// decryption with it, a find by its label that must name that one handle,
// and its delete (one key in `keep_every` is kept for the replication
// check). A relay (tag_tap.h) between the SDK and the daemon checks that
// every request gets exactly one answer of its own class and opcode.
//
// A fault row drives it as: start(), start_load(), the fault through
// fault_begin() / the node API / fault_end(), stop_load(), then the
// checks: exactly_once(), unexpected(), replicas(), all_serving(), and the
// daemon's descriptors and memory against the level after warm-up.
#ifndef SOAK_DRIVER_H
#define SOAK_DRIVER_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tag_tap.h"

namespace hsmsim {
class Node;
class Simulator;
}  // namespace hsmsim

namespace roadtest {
class RoadRig;
}

namespace soak {

enum class Op : uint8_t { Info, Generate, Encrypt, Decrypt, Find, Delete };
constexpr size_t kOps = 6;
const char *op_name(Op op);

struct SoakOptions {
    int threads = 16;
    size_t nodes = 3;
    int workers = 2;
    int reconnect_interval = 1;
    // Extra settings of the daemon's "client" section (raw JSON values),
    // e.g. {"command_retry_attempt_count", "3"}.
    std::vector<std::pair<std::string, std::string>> daemon_extra;
    int keep_every = 8;  // one generated key in this many is not deleted
    // A pause between rounds of a thread (0: none), to keep a long run
    // from filling the nodes' logs.
    std::chrono::milliseconds pause{0};
};

// What the daemon process holds.
struct ProcessUsage {
    size_t fds = 0;
    size_t rss_kb = 0;
};
ProcessUsage process_usage(pid_t pid);

// Latency figures in microseconds.
struct LatencySummary {
    size_t count = 0;
    uint64_t median_us = 0;
    uint64_t p99_us = 0;
};

// One answered call as the application saw it.
struct CallResult {
    Op op;
    uint32_t status;
    bool fault;  // a fault was in force when it was sent or answered
};

class SoakDriver {
  public:
    SoakDriver();
    ~SoakDriver();
    SoakDriver(const SoakDriver &) = delete;
    SoakDriver &operator=(const SoakDriver &) = delete;

    // Starts the nodes, the daemon, the relay and the SDK (registered and
    // logged in): "" or what failed.
    std::string start(const SoakOptions &o);
    // Ends the load, the SDK, the daemon (SIGTERM) and the nodes: the
    // daemon's exit status (0 for a clean stop).
    int stop();

    // The load: every thread runs its loop until stop_load().
    void start_load();
    void stop_load();
    // Rounds completed by all threads so far.
    uint64_t rounds() const { return rounds_.load(); }
    // Waits until every thread completed `n` more rounds (false after
    // `limit`).
    bool wait_rounds(uint64_t n, std::chrono::milliseconds limit);

    // Fault controller: while a fault is in force the answers are counted
    // apart, and the nodes in `unusable` (bit per node index) are not
    // expected to hold the keys made meanwhile.
    void fault_begin(uint32_t unusable);
    void fault_end();
    bool fault_active() const { return fault_.load() != 0; }
    hsmsim::Node &node(size_t index);
    hsmsim::Simulator &sim();
    size_t node_count() const { return nodes_; }

    // Checks, each "" or what failed.
    // Every request answered once, none outstanding, none mismatched.
    std::string exactly_once() const;
    // Statuses outside `allowed` (0 always allowed; `allowed` only for
    // calls made or answered while a fault was in force).
    std::string unexpected(const std::set<uint32_t> &allowed) const;
    // Wrong data: a decryption that did not give the plaintext back, a find
    // that did not name the key.
    std::string wrong_answers() const;
    // Every kept key answered success is on every node that was usable
    // throughout its generation, with one handle and equal value; nodes
    // that hold it hold the same value. Then the kept keys are deleted.
    std::string replicas();
    // Every generation's copies against its answer, read from each node's
    // store: the live copies of one label carry one handle; an answer of 0
    // names that handle; an answer that every copy was removed leaves none.
    // Run before replicas(), which deletes the kept keys.
    std::string copies_match_answers();
    // Every node answers load again: each node's count of answered
    // requests, of any class, grows while the load runs (the load must be
    // running).
    std::string all_serving(std::chrono::milliseconds limit);
    // Removes the deleted (tombstoned) objects from every node's store, as
    // the HSMs of a cluster do among themselves; the simulated nodes keep
    // them, and a long run would fill their stores. The number removed.
    size_t purge_tombstones();
    // Waits until a node holds fewer than all of the daemon's connections
    // (false after `limit`).
    bool wait_connections_drop(size_t index, std::chrono::milliseconds limit);
    // Descriptors and memory of the daemon against `base`: "" when within
    // the margins.
    std::string usage_within(const ProcessUsage &base, size_t fd_margin,
                             size_t rss_margin_kb) const;

    // Figures.
    std::map<std::pair<Op, uint32_t>, uint64_t> status_counts(bool fault) const;
    LatencySummary latency(bool fault) const;
    uint64_t calls() const;
    std::string summary() const;  // statuses per operation, both ways

    pid_t daemon_pid() const;
    ProcessUsage daemon_usage() const { return process_usage(daemon_pid()); }
    std::string daemon_log() const;
    const TagTap &tap() const { return tap_; }
    roadtest::RoadRig &rig() { return *rig_; }

  private:
    struct Kept {
        uint64_t handle;
        uint32_t usable;  // nodes usable throughout the generation
        std::string label;
    };
    struct Made {
        std::string label;
        uint32_t status;
        uint64_t handle;
    };
    void worker(int index, uint32_t session);
    void record(Op op, uint32_t status, bool fault_at_send, uint64_t us);
    uint32_t usable_mask() const;
    uint64_t node_answers(size_t index) const;

    std::unique_ptr<roadtest::RoadRig> rig_;
    TagTap tap_;
    SoakOptions opts_;
    size_t nodes_ = 0;
    std::vector<uint32_t> sessions_;
    std::vector<std::thread> threads_;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> rounds_{0};
    unsigned loads_ = 0;                  // start_load calls (set before the threads start)
    std::atomic<uint32_t> fault_{0};      // fault generation; 0: none in force
    std::atomic<uint32_t> unusable_{0};   // nodes out while the fault is in force
    std::atomic<uint32_t> fault_seq_{0};  // counts fault_begin calls

    mutable std::mutex mu_;  // guards the tallies below
    std::map<std::pair<Op, uint32_t>, uint64_t> ok_counts_, fault_counts_;
    std::vector<uint32_t> ok_latency_, fault_latency_;
    std::vector<std::string> wrong_;
    std::vector<Kept> kept_;
    std::vector<Made> made_;  // every generation answered, in any way
};

}  // namespace soak

#endif

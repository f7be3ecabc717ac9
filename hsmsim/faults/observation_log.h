// What the simulated nodes saw and did, in the order it happened, for tests
// to read: the latest entries (a bounded window; a full one drops its oldest
// quarter) and,
// for good, per node counts of requests and answers by class and opcode.
// Thread-safe: node threads append, test threads read and wait.
#ifndef HSMSIM_OBSERVATION_LOG_H
#define HSMSIM_OBSERVATION_LOG_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "sim_types.h"

namespace hsmsim {

// Requests a node received and answers it sent for one command.
struct CommandCount {
    uint64_t requests = 0;
    uint64_t answers = 0;
};

class ObservationLog {
  public:
    using Entries = std::vector<Observation>;
    static constexpr size_t kDefaultCapacity = 200000;

    explicit ObservationLog(size_t capacity = kDefaultCapacity)
        : capacity_(capacity ? capacity : 1) {}

    void add(Observation obs);
    Entries snapshot() const;
    // The entries with the number of the first of them (dropped() then),
    // read together, so the numbers hold while nodes append and drop.
    Entries snapshot(size_t *first) const;
    size_t size() const;
    // Entries dropped to keep the bound; entry i of a snapshot has number
    // dropped() + i, which stays its number.
    size_t dropped() const;
    void clear();  // entries only; the counts stay
    // Waits until `pred` holds for the entries (checked on every append);
    // false when `timeout` passed first.
    bool wait_for(const std::function<bool(const Entries &)> &pred,
                  std::chrono::milliseconds timeout) const;
    // Entries of one kind, optionally of one class (0: any).
    Entries select(ObsKind kind, uint8_t msg_type = 0) const;

    // Counts of received messages and sent ones (answers and the node's own
    // messages) of one node by message class and opcode, since the start.
    CommandCount count(uint32_t node_id, uint8_t msg_type, uint16_t opcode) const;
    // Every count of a node, keyed by (class, opcode).
    std::map<std::pair<uint8_t, uint16_t>, CommandCount> counts(uint32_t node_id) const;

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable int waiting_ = 0;  // threads inside wait_for, under mu_
    const size_t capacity_;
    Entries entries_;
    size_t dropped_ = 0;
    std::map<std::tuple<uint32_t, uint8_t, uint16_t>, CommandCount> counts_;
};

}  // namespace hsmsim

#endif

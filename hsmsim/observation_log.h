// What the simulated nodes saw and did, in the order it happened, for tests
// to read. Thread-safe: node threads append, test threads read and wait.
#ifndef HSMSIM_OBSERVATION_LOG_H
#define HSMSIM_OBSERVATION_LOG_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "sim_types.h"

namespace hsmsim {

class ObservationLog {
  public:
    using Entries = std::vector<Observation>;

    void add(Observation obs);
    Entries snapshot() const;
    size_t size() const;
    void clear();
    // Waits until `pred` holds for the entries (checked on every append);
    // false when `timeout` passed first.
    bool wait_for(const std::function<bool(const Entries &)> &pred,
                  std::chrono::milliseconds timeout) const;
    // Entries of one kind, optionally of one class (0: any).
    Entries select(ObsKind kind, uint8_t msg_type = 0) const;

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Entries entries_;
};

}  // namespace hsmsim

#endif

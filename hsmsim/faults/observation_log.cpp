// Observation window and counts under one mutex; waiters, when there are
// any, are woken on every append.
#include "observation_log.h"

namespace hsmsim {

// Each observation goes two ways under the lock: into the running counts, which neither trimming
// nor clearing touches, and into the window of entries that readers copy out. The number of
// entries gone so far is also the number of the first one still held, so a reader can follow its
// place across snapshots. Waiters test their condition under the same lock, which is why an append
// cannot slip past them.
void ObservationLog::add(Observation obs) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Read under the lock: a thread not yet counted here takes the lock later and sees this
        // entry in its first check.
        wake = waiting_ > 0;
        if (obs.kind == ObsKind::Received || obs.kind == ObsKind::Sent) {
            CommandCount &c = counts_[{obs.node_id, obs.header.msg_type, obs.header.opcode}];
            ++(obs.kind == ObsKind::Received ? c.requests : c.answers);
        }
        // At the default capacity of 200000 this drops 50000 entries. Capacities below 4 drop one.
        if (entries_.size() >= capacity_) {
            // Dropping a quarter at a time keeps appends cheap.
            size_t n = capacity_ / 4 ? capacity_ / 4 : 1;
            entries_.erase(entries_.begin(), entries_.begin() + static_cast<long>(n));
            dropped_ += n;
        }
        entries_.push_back(std::move(obs));
    }
    // Notified after unlocking, so that woken threads don't run straight into a held lock.
    if (wake) cv_.notify_all();
}

ObservationLog::Entries ObservationLog::snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
}

ObservationLog::Entries ObservationLog::snapshot(size_t *first) const {
    std::lock_guard<std::mutex> lock(mu_);
    *first = dropped_;
    return entries_;
}

size_t ObservationLog::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
}

size_t ObservationLog::dropped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
}

void ObservationLog::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared entries count as dropped, so numbering goes on: with 10 dropped and 5 held, the next
    // entry is number 15.
    dropped_ += entries_.size();
    entries_.clear();
}

bool ObservationLog::wait_for(const std::function<bool(const Entries &)> &pred,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    // The predicate runs with mu_ held, so it must not call back into the log, whose mutex is not
    // recursive. It is checked once more at the timeout, and that result is returned.
    bool held = cv_.wait_for(lock, timeout, [&] { return pred(entries_); });
    --waiting_;
    return held;
}

ObservationLog::Entries ObservationLog::select(ObsKind kind, uint8_t msg_type) const {
    std::lock_guard<std::mutex> lock(mu_);
    Entries out;
    // Searches the window alone, so it can find fewer messages than the counts report.
    for (const Observation &o : entries_)
        if (o.kind == kind && (msg_type == 0 || o.header.msg_type == msg_type)) out.push_back(o);
    return out;
}

CommandCount ObservationLog::count(uint32_t node_id, uint8_t msg_type, uint16_t opcode) const {
    std::lock_guard<std::mutex> lock(mu_);
    // A command not yet seen reads as zeros and adds no entry to the map.
    auto it = counts_.find({node_id, msg_type, opcode});
    return it == counts_.end() ? CommandCount{} : it->second;
}

std::map<std::pair<uint8_t, uint16_t>, CommandCount> ObservationLog::counts(
    uint32_t node_id) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::pair<uint8_t, uint16_t>, CommandCount> out;
    for (const auto &[key, c] : counts_)
        if (std::get<0>(key) == node_id) out[{std::get<1>(key), std::get<2>(key)}] = c;
    return out;
}

}  // namespace hsmsim

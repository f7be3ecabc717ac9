// Append-only observation log guarded by one mutex; waiters are woken on
// every append.
#include "observation_log.h"

namespace hsmsim {

// Appends observations under mu_ and serves readers either with copies, through snapshot and
// select, or by letting wait_for sleep until an append satisfies its predicate.
void ObservationLog::add(Observation obs) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        entries_.push_back(std::move(obs));
    }
    cv_.notify_all();
}

ObservationLog::Entries ObservationLog::snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
}

size_t ObservationLog::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
}

void ObservationLog::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
}

bool ObservationLog::wait_for(const std::function<bool(const Entries &)> &pred,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    // `pred` is tested before the first wait, so entries already logged count. It runs with mu_
    // held and must look only at the entries it is given: calling size() or snapshot() from it
    // would lock mu_ twice.
    return cv_.wait_for(lock, timeout, [&] { return pred(entries_); });
}

ObservationLog::Entries ObservationLog::select(ObsKind kind, uint8_t msg_type) const {
    std::lock_guard<std::mutex> lock(mu_);
    Entries out;
    for (const Observation &o : entries_)
        if (o.kind == kind && (msg_type == 0 || o.header.msg_type == msg_type)) out.push_back(o);
    return out;
}

}  // namespace hsmsim

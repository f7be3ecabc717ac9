// Reordering of end-to-end request records by envelope sequence number.
// Single-threaded; the owner serialises calls.
#include "reorder_buffer.h"

namespace hsmsim {

ReorderBuffer::Verdict ReorderBuffer::offer(uint64_t seq, HeldRecord &rec) {
    if (seq < expected_ || held_.count(seq)) return Verdict::Replay;
    if (seq == expected_) {
        ++expected_;
        return Verdict::Ready;
    }
    if (held_.size() >= capacity_) return Verdict::Overflow;
    held_.emplace(seq, std::move(rec));
    return Verdict::Held;
}

bool ReorderBuffer::next(HeldRecord *out) {
    auto it = held_.find(expected_);
    if (it == held_.end()) return false;
    *out = std::move(it->second);
    held_.erase(it);
    ++expected_;
    return true;
}

void ReorderBuffer::reset() {
    expected_ = 1;
    held_.clear();
}

}  // namespace hsmsim

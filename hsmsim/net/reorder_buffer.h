// Puts the end-to-end request records of one session back in envelope
// sequence order before they are decrypted. Holds at most `capacity` early
// records; one owner thread.
#ifndef HSMSIM_REORDER_BUFFER_H
#define HSMSIM_REORDER_BUFFER_H

#include <chrono>
#include <map>

#include "wire.h"

namespace hsmsim {

// A record waiting for its turn, with when it arrived.
struct HeldRecord {
    Message msg;
    std::chrono::steady_clock::time_point arrived;
};

class ReorderBuffer {
  public:
    enum class Verdict {
        Ready,     // the expected record: process it, then drain next()
        Held,      // ahead of the expected one: kept
        Replay,    // a number already processed or already held: dropped
        Overflow,  // too many early records: dropped
    };

    explicit ReorderBuffer(size_t capacity = 128) : capacity_(capacity) {}

    // Offers record `seq`; only a held record is moved out of `rec`. On
    // Ready the expected number moves past it.
    Verdict offer(uint64_t seq, HeldRecord &rec);
    // The held record that is now expected, if any (moves the number on).
    bool next(HeldRecord *out);
    uint64_t expected() const { return expected_; }
    size_t held() const { return held_.size(); }
    // A new session starts again at 1.
    void reset();

  private:
    size_t capacity_;
    uint64_t expected_ = 1;
    std::map<uint64_t, HeldRecord> held_;
};

}  // namespace hsmsim

#endif

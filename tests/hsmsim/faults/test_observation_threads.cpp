// The observation log read while a node's thread appends: every entry of a
// window keeps the number its reader is told, also as the oldest ones drop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "observation_log.h"

namespace {

// A small window drops its oldest entry on every append, so a reader that
// took the first number and the entries apart would see them disagree.
TEST(ObservationLogThreads, WindowNumbersHoldWhileEntriesDrop) {
    hsmsim::ObservationLog log(4);
    std::atomic<bool> stop{false};
    uint64_t appended = 0;
    std::thread node([&] {
        for (; !stop; ++appended) {
            hsmsim::Observation o;
            o.seq = appended;  // entry i has number i
            log.add(o);
        }
    });
    size_t wrong = 0;
    constexpr size_t kReads = 100000;
    for (size_t r = 0; r < kReads; ++r) {
        size_t first = 0;
        hsmsim::ObservationLog::Entries window = log.snapshot(&first);
        for (size_t i = 0; i < window.size(); ++i) {
            if (window[i].seq != first + i) {
                ++wrong;
                break;
            }
        }
    }
    stop = true;
    node.join();
    EXPECT_EQ(wrong, 0u) << "of " << kReads << " windows";
    size_t first = 0;
    ASSERT_FALSE(log.snapshot(&first).empty());
    EXPECT_EQ(log.snapshot(&first).back().seq, appended - 1);
    EXPECT_EQ(first + log.size(), appended);
}

}  // namespace

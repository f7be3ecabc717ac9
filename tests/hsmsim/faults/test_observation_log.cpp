// The observation log alone: a bounded window whose entries keep their
// numbers, and counts by node, class and opcode that outlive the window.
#include <gtest/gtest.h>

#include "observation_log.h"

namespace {

// Fills the fields that the counts are keyed by (node, class, opcode) and puts n into the note,
// which identifies an entry that stayed in the window.
hsmsim::Observation obs(hsmsim::ObsKind kind, uint32_t node, uint8_t type, uint16_t opcode,
                        int n) {
    hsmsim::Observation o;
    o.kind = kind;
    o.node_id = node;
    o.header.msg_type = type;
    o.header.opcode = opcode;
    o.note = std::to_string(n);
    return o;
}

TEST(ObservationLog, KeepsTheLatestEntriesAndEveryCount) {
    hsmsim::ObservationLog log(8);
    for (int i = 0; i < 20; ++i) {
        log.add(obs(hsmsim::ObsKind::Received, 1, 'V', 13, i));
        if (i % 2 == 0) log.add(obs(hsmsim::ObsKind::Sent, 1, 'V', 13, i));
    }
    log.add(obs(hsmsim::ObsKind::Received, 2, 'Y', 1, 99));
    log.add(obs(hsmsim::ObsKind::Violation, 2, 'Y', 1, 100));
    auto all = log.snapshot();
    EXPECT_LE(all.size(), 8u);
    // Kept and dropped entries add up to everything added: 20 received, 10 sent for the even i,
    // and the two for node 2.
    EXPECT_EQ(log.dropped() + all.size(), 32u);
    EXPECT_EQ(all.back().note, "100") << "the newest stay";
    EXPECT_EQ(log.count(1, 'V', 13).requests, 20u);
    EXPECT_EQ(log.count(1, 'V', 13).answers, 10u);
    EXPECT_EQ(log.count(2, 'Y', 1).requests, 1u);
    EXPECT_EQ(log.count(2, 'Y', 1).answers, 0u) << "only received and sent messages count";
    EXPECT_EQ(log.count(1, 'Y', 1).requests, 0u);
    // All 30 entries of node 1 share one class and opcode, so they fold into a single count.
    EXPECT_EQ(log.counts(1).size(), 1u);
    log.clear();
    EXPECT_EQ(log.size(), 0u);
    // Cleared entries count as dropped, so the total stays at 32 although the window is empty.
    EXPECT_EQ(log.dropped(), 32u);
    EXPECT_EQ(log.count(1, 'V', 13).requests, 20u) << "clearing the window keeps the counts";
}

}  // namespace

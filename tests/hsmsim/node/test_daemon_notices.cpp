// The daemon's notices on a node's management connection: each kind is
// decoded into a Notice observation with its handles, masks and state, is
// never answered, and a body of the wrong length is recorded as a
// violation.
#include <cstring>

#include "sim_fixture.h"

namespace simtest {
namespace {

using hsmsim::ObsKind;

// Sends six hand-built notices down one management connection and checks them through the
// simulator's observation log, since the node gives no answer on the socket. The same rows supply
// what is sent and what the log must show, so the two are matched by index and the send order
// matters. The node fills the log in its own time, so the test waits for six Notice entries before
// reading them. The key body built here has handles at 0 and 8, masks at 16 and 20, the state at
// 144 and a fixed 1 at 145.
Bytes key_push(uint64_t h0, uint64_t h1, uint32_t m0, uint32_t m1, uint8_t state) {
    Bytes b(152, 0);
    std::memcpy(b.data(), &h0, 8);  // the daemon's host order
    std::memcpy(b.data() + 8, &h1, 8);
    std::memcpy(b.data() + 16, &m0, 4);
    std::memcpy(b.data() + 20, &m1, 4);
    b[144] = state;
    b[145] = 1;
    return b;
}

class DaemonNotices : public SimFixture {};

TEST_F(DaemonNotices, EveryKindIsRecordedAndNeverAnswered) {
    start_nodes(1);
    HsRun r;
    handshake(r.mgmt, &r.info);
    ASSERT_FALSE(HasFatalFailure());
    // Fifty 8-byte handle slots take bytes 0-399, then come the mask at 400 and the state at 404.
    // Only the first three slots are filled, with 0x700 to 0x702.
    Bytes split(408, 0);
    for (uint64_t i = 0; i < 3; ++i) {
        const uint64_t h = 0x700 + i;
        std::memcpy(split.data() + 8 * i, &h, 8);
    }
    const uint32_t split_mask = 0x5;
    std::memcpy(split.data() + 400, &split_mask, 4);
    split[404] = 1;
    struct Row {
        uint8_t kind;
        uint16_t opcode;
        Bytes body;
        std::vector<uint64_t> handles;
        std::vector<uint32_t> masks;
        uint8_t state;
    } rows[] = {
        {4, 23, key_push(0x10000031, 0, 0x7, 0, 1), {0x10000031, 0}, {0x7, 0}, 1},
        {5, 25, key_push(0x41, 0x42, 0x3, 0x1, 1), {0x41, 0x42}, {0x3, 0x1}, 1},
        {7, 45, key_push(0x51, 0, 0x6, 0, 2), {0x51, 0}, {0x6, 0}, 2},
        {9, 18, key_push(0x61, 0, 0x1, 0, 1), {0x61, 0}, {0x1, 0}, 1},
        {8, 24, split, {}, {0x5}, 1},
        {19, 23, {}, {}, {}, 0},
    };
    for (const Row &row : rows) r.mgmt.conn.send(make_header(row.kind, row.opcode), row.body);
    ASSERT_TRUE(sim_.log().wait_for(
        [](const hsmsim::ObservationLog::Entries &e) {
            size_t n = 0;
            for (const auto &o : e) n += o.kind == ObsKind::Notice;
            return n == 6;
        },
        milliseconds(5000)));
    const auto seen = sim_.log().select(ObsKind::Notice);
    ASSERT_EQ(seen.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const Row &row = rows[i];
        const hsmsim::DaemonNotice &n = seen[i].notice;
        SCOPED_TRACE(static_cast<int>(row.kind));
        EXPECT_EQ(seen[i].role, hsmsim::Role::Management);
        EXPECT_TRUE(n.well_formed);
        EXPECT_EQ(n.kind, row.kind);
        EXPECT_EQ(n.opcode, row.opcode);
        EXPECT_EQ(n.masks, row.masks);
        EXPECT_EQ(n.state, row.state);
        // Decoding keeps all 50 slots including the zero ones, so index 2 holds the last handle
        // set and index 3 is 0. The row's own handle list is not used here.
        if (row.kind == 8) {
            ASSERT_EQ(n.handles.size(), 50u);
            EXPECT_EQ(n.handles[2], 0x702u);
            EXPECT_EQ(n.handles[3], 0u);
        } else {
            EXPECT_EQ(n.handles, row.handles);
        }
    }
    // Nothing came back; a wrong length is a violation, still unanswered.
    r.mgmt.conn.send(make_header(4, 23), Bytes(151, 0));
    // This silence covers the six earlier notices too: an answer to one of them would still be
    // waiting on the socket and be read here first.
    EXPECT_FALSE(r.mgmt.conn.recv(milliseconds(300)).has_value());
    EXPECT_TRUE(sim_.log().wait_for(
        [](const hsmsim::ObservationLog::Entries &e) {
            for (const auto &o : e)
                if (o.kind == ObsKind::Violation &&
                    o.note.find("151 body bytes") != std::string::npos)
                    return true;
            return false;
        },
        milliseconds(5000)));
    // The short message still adds a Notice entry, the newest one, with well_formed false.
    EXPECT_FALSE(sim_.log().select(ObsKind::Notice).back().notice.well_formed);
}

}  // namespace
}  // namespace simtest

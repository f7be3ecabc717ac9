// Several threads sending on one server connection at once, as event
// threads do on a management connection: every record carries its own
// sequence number, and numbers follow the session's own record order, so
// the HSM, taking them in sequence order, decrypts every one.
#include <algorithm>
#include <thread>

#include "e2e_test_peer.h"

namespace e2etest {
namespace {

class E2eThreads : public E2eBench {};

TEST_F(E2eThreads, ConcurrentSendersKeepSequenceAndRecordOrderTogether) {
    FakeServerConn fake;
    fake.conn()->e2e = ready_handle();
    ASSERT_NE(fake.conn()->e2e, nullptr);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                RequestSpec spec;
                spec.opcode = static_cast<uint16_t>(t << 8 | i);
                spec.inputs = {pattern(64 + i, static_cast<uint8_t>(t))};
                Request r = make_request(spec);
                if (e2e_encrypt_msg(fake.conn(), &r.hdr, r.body.data(),
                                    static_cast<uint16_t>(r.body.size()), 0x40000001) != 0)
                    failures++;
            }
        });
    }
    for (std::thread &s : senders) s.join();
    EXPECT_EQ(failures, 0);
    std::vector<hsmsim::Message> msgs = fake.take_messages();
    ASSERT_EQ(msgs.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(peer_calls().stats_updates, kThreads * kPerThread);

    // The wire order may differ from the sequence order; the HSM reorders.
    std::vector<std::pair<uint64_t, size_t>> by_seq;
    for (size_t i = 0; i < msgs.size(); ++i) {
        hsmsim::RecordParts parts;
        std::string why;
        ASSERT_TRUE(hsmsim::split_request_record(msgs[i].hdr, msgs[i].body, &parts, &why)) << why;
        by_seq.emplace_back(parts.env.seq, i);
    }
    std::sort(by_seq.begin(), by_seq.end());
    std::vector<int> seen(kThreads * kPerThread, 0);
    for (size_t k = 0; k < by_seq.size(); ++k) {
        ASSERT_EQ(by_seq[k].first, k + 1);
        hsmsim::RecordParts parts;
        hsmsim::RequestPacket packet;
        std::string why;
        ASSERT_TRUE(peer_->open_request(msgs[by_seq[k].second], &parts, &packet, &why))
            << "seq " << k + 1 << ": " << why;
        const int t = packet.head.opcode >> 8, i = packet.head.opcode & 0xFF;
        EXPECT_EQ(packet.data, pattern(64 + i, static_cast<uint8_t>(t)));
        seen[t * kPerThread + i]++;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kPerThread);
}

}  // namespace
}  // namespace e2etest

// What only the road through the daemon shows of the crypto calls:
// non-blocking requests of several threads collected together, the
// largest AES-CBC input the end-to-end layer carries (and the daemon's
// refusal of the next size), and a 3DES key at its node's usage limit,
// which the daemon refreshes while a blocking call resends and a
// non-blocking one is told 153.
#include <atomic>
#include <thread>
#include <vector>

#include "crypto_fixture.h"
#include "zym2_status.h"

namespace {

using namespace cryptotest;
using roadtest::collect_all;
using roadtest::kPending;

const Bytes kAesKey = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");

class DaemonRequests : public CryptoFixture {};

// Four threads each send 30 AES-CBC encryptions of their own texts
// without waiting, then collect them all at once.
TEST_F(DaemonRequests, ThirtyNonBlockingRequestsPerThreadCollectedTogether) {
    const uint64_t k = key(KEY_TYPE_AES, kAesKey);
    constexpr int kThreads = 4, kEach = 30;
    std::atomic<int> failures{0};
    auto work = [&](int t) {
        std::vector<Bytes> in(kEach), out(kEach);
        std::vector<ResultEntry> entries(kEach);
        for (int i = 0; i < kEach; ++i) {
            in[i] = repeat(static_cast<uint8_t>(t * kEach + i), 64 + 16 * i);
            out[i].assign(in[i].size(), 0);
            uint32_t id = 0;
            StatusCode rc = Zym2EncryptAesCBC(s_, 1, static_cast<uint16_t>(in[i].size()),
                                              in[i].data(), out[i].data(), kIv.data(), k, &id);
            if (rc != kPending) ++failures;
            entries[i] = {id, kPending, 0};
        }
        if (collect_all(entries) != kEach) ++failures;
        for (int i = 0; i < kEach; ++i)
            if (out[i] != host_cipher("AES-256-CBC", true, kAesKey, kIv, in[i])) ++failures;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(node_violations(), "");
}

// The SDK accepts up to 0x7ff0 bytes, but an end-to-end record carries at
// most 16296 input bytes: 16272 bytes of AES-CBC pass (16296 with the IV
// and key handle), one more is refused by the daemon and never reaches the
// node.
TEST_F(DaemonRequests, LargestAesCbcTheRoadCarries) {
    const uint64_t k = key(KEY_TYPE_AES, kAesKey);
    Bytes in(16272), out(16272);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(Zym2EncryptAesCBC(s_, 0, 16272, in.data(), out.data(), kIv.data(), k, nullptr), 0u);
    EXPECT_EQ(out, host_cipher("AES-256-CBC", true, kAesKey, kIv, in));
    Bytes back(16272);
    ASSERT_EQ(Zym2DecryptAesCBC(s_, 0, 16272, out.data(), back.data(), kIv.data(), k, nullptr), 0u);
    EXPECT_EQ(back, in);

    const size_t seen = sim_.log().select(hsmsim::ObsKind::Received, 'W').size();
    Bytes big(16273), big_out(16288);
    EXPECT_EQ(Zym2EncryptAesCBC(s_, 0, 16273, big.data(), big_out.data(), kIv.data(), k, nullptr),
              0x40000117u);
    EXPECT_EQ(sim_.log().select(hsmsim::ObsKind::Received, 'W').size(), seen);
}

// A node that refuses a 3DES key after one use: the daemon refreshes the
// key there, a blocking call resends until it is fresh and then gets its
// answer, and a non-blocking call past the limit gets the node's 153.
class Des3Mitigation : public CryptoFixture {
  protected:
    void node_options(hsmsim::NodeConfig &c) override { c.des3_usage_limit = 1; }
    void daemon_options(aw::DaemonConfOptions &o) override {
        o.client_extra = {{"enable_3des_key_reuse", "\"yes\""}};
    }
    // Requests of message type `type` node 0 received.
    uint64_t received(uint8_t type) {
        uint64_t n = 0;
        for (const auto &[key, c] : sim_.log().counts(0))
            if (key.first == type) n += c.requests;
        return n;
    }
};

TEST_F(Des3Mitigation, BlockingResendsThroughTheRefreshNonBlockingGets153) {
    const Bytes k3 = hex("0123456789abcdef 23456789abcdef01 456789abcdef0123");
    const uint64_t k = key(KEY_TYPE_DES3, k3);
    const Bytes plain = hex("5468652071756663 6b2062726f776e20 666f78206a756d70");
    const Bytes want = host_cipher("DES-EDE3-ECB", true, k3, {}, plain);
    Bytes out(24);
    ASSERT_EQ(Zym2Encrypt3DesECB(s_, 0, 24, plain.data(), out.data(), k, nullptr), 0u);
    EXPECT_EQ(out, want);
    // Past the limit: the node's 153 starts the refresh; the call resends
    // while the daemon answers 0x4000005a, and succeeds once it is done.
    const uint64_t before = received('W');
    std::fill(out.begin(), out.end(), 0);
    EXPECT_EQ(Zym2Encrypt3DesECB(s_, 0, 24, plain.data(), out.data(), k, nullptr), 0u)
        << daemon_log();
    EXPECT_EQ(out, want);
    EXPECT_GE(received('W'), before + 2) << "the refused use and the resend reached the node";
    EXPECT_EQ(received(20), 1u) << "one refresh";
    EXPECT_NE(daemon_log().find("Started 3DES mitigation process for key:"), std::string::npos);

    // The refreshed key's one use is spent: a non-blocking request is
    // answered 153, unchanged.
    uint32_t id = 0;
    ASSERT_EQ(Zym2Encrypt3DesECB(s_, 1, 24, plain.data(), out.data(), k, &id), kPending);
    std::vector<ResultEntry> entries = {{id, kPending, 0}};
    EXPECT_EQ(collect_all(entries), 0u);
    EXPECT_EQ(entries[0].status, 153u);
}

}  // namespace

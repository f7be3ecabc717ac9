// Eight application threads through one daemon to one node, each on its
// own session and contexts. The first run mixes blocking and non-blocking
// AES, HMAC and RC4; the second keeps 30 requests in flight per thread
// (GCM one-shot, ECDSA sign and verify, EdDSA sign) and collects them with
// Zym2GetAllResults; the third keeps 30 bulk AES requests in flight per
// thread. Every answer equals the published or the host's value, and the
// node sees no broken frame.
#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "crypto_host.h"
#include "pk_vectors.h"
#include "zym2_crypto_aead.h"

namespace {

using cryptotrip::HostBytes;
using cryptotrip::HostKey;
using roadtest::collect_all;
using roadtest::kPending;

constexpr int kThreads = 8, kInFlight = 30;

HostBytes host_hmac_sha256(const HostBytes &key, const HostBytes &in) {
    HostBytes out(32);
    size_t n = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), in.data(),
              in.size(), out.data(), out.size(), &n);
    return out;
}

class DaemonStress : public cryptotrip::CryptoRoundTrip {
  protected:
    void daemon_options(aw::DaemonConfOptions &o) override { o.workers = 4; }

    // Runs `work(thread index, its session)` on eight threads; the number
    // of failures they counted.
    int run_threads(const std::function<void(int, uint32_t, std::atomic<int> &)> &work) {
        uint32_t sessions[kThreads];
        for (uint32_t &s : sessions) s = open_session();
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] { work(i, sessions[i], failures); });
        for (std::thread &t : threads) t.join();
        return failures.load();
    }
};

TEST_F(DaemonStress, BlockingAndNonBlockingAesHmacAndRc4) {
    const HostBytes aes_value = cryptotest::repeat(0x2B, 32),
                    mac_value = cryptotest::repeat(0x0B, 20), rc4_value = hex("0102030405");
    auto known = [&](uint32_t type, const HostBytes &value) {
        return cryptotest::import_known_key(s_, type, value);
    };
    const uint64_t aes = known(KEY_TYPE_AES, aes_value),
                   mac = known(KEY_TYPE_GENERIC_SECRET, mac_value),
                   rc4 = known(KEY_TYPE_RC4, rc4_value);
    int failures = run_threads([&](int i, uint32_t s, std::atomic<int> &failed) {
        auto fail_if = [&](bool bad) {
            if (bad) ++failed;
        };
        uint64_t ctx = 0;
        fail_if(Zym2AllocContext3(s, &ctx) != 0);
        fail_if(Zym2InitializeRc4(s, 0, ctx, rc4, nullptr) != 0);
        HostBytes stream;
        std::vector<HostBytes> data(kInFlight), out(kInFlight), macs(kInFlight);
        std::vector<ResultEntry> entries;
        const HostBytes iv(16, static_cast<uint8_t>(i));
        for (int r = 0; r < kInFlight; ++r) {
            data[r].assign(64, static_cast<uint8_t>(i * 31 + r));
            out[r].assign(64, 0);
            macs[r].assign(32, 0);
            // Even rounds wait for their answers, odd rounds do not.
            const uint32_t type = r % 2;
            uint32_t ids[2] = {};
            StatusCode want = type ? kPending : 0;
            fail_if(Zym2EncryptAesCBC(s, type, 64, data[r].data(), out[r].data(), iv.data(), aes,
                                      &ids[0]) != want);
            fail_if(Zym2Hmac(s, type, SHA256_TYPE, mac, 64, data[r].data(), macs[r].data(),
                             &ids[1]) != want);
            if (type)
                for (uint32_t id : ids) entries.push_back({id, kPending, 0});
            // RC4 runs in order on the thread's own context.
            HostBytes zeros(16, 0), part(16);
            fail_if(Zym2EncryptRc4(s, 0, ctx, 0, 16, zeros.data(), part.data(), nullptr) != 0);
            stream.insert(stream.end(), part.begin(), part.end());
        }
        fail_if(collect_all(entries) != entries.size());
        for (int r = 0; r < kInFlight; ++r) {
            fail_if(out[r] != cryptotest::host_cipher("AES-256-CBC", true, aes_value, iv, data[r]));
            fail_if(macs[r] != host_hmac_sha256(mac_value, data[r]));
        }
        fail_if(stream !=
                cryptotest::host_cipher("RC4", true, rc4_value, {}, HostBytes(stream.size(), 0)));
        fail_if(Zym2FreeContextNew(s, ctx) != 0);
    });
    EXPECT_EQ(failures, 0) << daemon_log();
    EXPECT_EQ(node_violations(), "");
}

// 30 requests in flight per thread, one of four kinds each: a GCM
// encryption (its IV made by the node, checked on the host), the RFC 6979
// P-256 signature with its listed k, the verification of that signature,
// and the RFC 8032 test 1 signature.
TEST_F(DaemonStress, ThirtyAeadAndSignatureRequestsInFlightPerThread) {
    const HostBytes gcm_key = random_bytes(32), aad = random_bytes(13);
    const uint64_t gcm = aes_object(gcm_key);
    const cryptotrip::Rfc6979Row &p256 = cryptotrip::kRfc6979[2];
    ASSERT_STREQ(p256.name, "P-256");
    const HostBytes x = hex(p256.x), k = hex(p256.k), r = hex(p256.r), s = hex(p256.s);
    const HostBytes digest = cryptotrip::sha256({'s', 'a', 'm', 'p', 'l', 'e'});
    const uint64_t ec =
        private_object(cryptotrip::host_ec(p256.nid, x).get(), static_cast<uint32_t>(p256.nid));
    const cryptotrip::Ed25519Row &ed = cryptotrip::kRfc8032[0];
    const HostBytes ed_secret = hex(ed.secret), ed_sig = hex(ed.sig);
    HostKey ed_host(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ed_secret.data(), 32),
                    EVP_PKEY_free);
    const uint64_t ed_key = private_object(ed_host.get(), NID_ED25519);

    struct Slot {
        HostBytes plain, out = HostBytes(80, 0), tag = HostBytes(16, 0);
        uint8_t iv_block[16] = {};
        uint16_t L = 32;
    };
    int failures = run_threads([&](int t, uint32_t sess, std::atomic<int> &failed) {
        auto fail_if = [&](bool bad) {
            if (bad) ++failed;
        };
        std::vector<Slot> slots(kInFlight);
        std::vector<ResultEntry> entries(kInFlight);
        for (int i = 0; i < kInFlight; ++i) {
            Slot &sl = slots[i];
            uint32_t id = 0;
            StatusCode rc = 0;
            switch (i % 4) {
                case 0:
                    sl.plain.assign(40, static_cast<uint8_t>(t * kInFlight + i));
                    rc = Zym2EncryptAesGcm(sess, 1, sl.iv_block, gcm, 13, aad.data(), 40,
                                           sl.plain.data(), sl.out.data(), sl.tag.data(), &id);
                    break;
                case 1:
                    rc = Zym2ECDSASign(sess, 1, p256.curve, ec, k.data(), 32, digest.data(), 32,
                                       sl.out.data(), sl.out.data() + 40, &id);
                    break;
                case 2:
                    rc = Zym2ECDSAVerify2(sess, 1, 32, ec, digest.data(), 32, r.data(), s.data(), 0,
                                          &id);
                    break;
                default:
                    rc = Zym2EdDSASign(sess, 1, &sl.L, ed_key, ZYM2_EDDSA_PURE, nullptr, 0, nullptr,
                                       0, sl.out.data(), nullptr, &id);
            }
            fail_if(rc != kPending);
            entries[i] = {id, kPending, 0};
        }
        fail_if(collect_all(entries) != kInFlight);
        for (int i = 0; i < kInFlight; ++i) {
            const Slot &sl = slots[i];
            switch (i % 4) {
                case 0: {
                    HostBytes sealed = cryptotrip::host_gcm_seal(
                        gcm_key, HostBytes(sl.iv_block, sl.iv_block + 12), aad, sl.plain);
                    fail_if(HostBytes(sl.out.begin(), sl.out.begin() + 40) !=
                            HostBytes(sealed.begin(), sealed.begin() + 40));
                    fail_if(sl.tag != HostBytes(sealed.begin() + 40, sealed.end()));
                    break;
                }
                case 1:
                    fail_if(HostBytes(sl.out.begin(), sl.out.begin() + 32) != r);
                    fail_if(HostBytes(sl.out.begin() + 40, sl.out.begin() + 72) != s);
                    break;
                case 2:
                    break;  // its status was 0
                default:
                    fail_if(HostBytes(sl.out.begin(), sl.out.begin() + 64) != ed_sig);
            }
        }
    });
    EXPECT_EQ(failures, 0) << daemon_log();
    EXPECT_EQ(node_violations(), "");
}

// Bulk both ways: 30 AES-CBC encryptions of 16,272 bytes in flight per
// thread, each request and answer more than one TLS record, so records pile
// up behind each other in the daemon's and the node's reads. Every answer
// comes (none waits for bytes that never follow) and equals the host's.
TEST_F(DaemonStress, ThirtyBulkAesRequestsInFlightPerThreadAllAnswered) {
    constexpr uint32_t kBulk = 16272;
    const HostBytes key_value = random_bytes(32);
    const uint64_t key = cryptotest::import_known_key(s_, KEY_TYPE_AES, key_value);
    int failures = run_threads([&](int t, uint32_t sess, std::atomic<int> &failed) {
        auto fail_if = [&](bool bad) {
            if (bad) ++failed;
        };
        const HostBytes iv(16, static_cast<uint8_t>(0x40 + t));
        std::vector<HostBytes> plain(kInFlight), out(kInFlight, HostBytes(kBulk, 0));
        std::vector<ResultEntry> entries(kInFlight);
        for (int i = 0; i < kInFlight; ++i) {
            plain[i] = random_bytes(kBulk);
            uint32_t id = 0;
            fail_if(Zym2EncryptAesCBC(sess, 1, kBulk, plain[i].data(), out[i].data(), iv.data(),
                                      key, &id) != kPending);
            entries[i] = {id, kPending, 0};
        }
        fail_if(collect_all(entries) != kInFlight);
        for (int i = 0; i < kInFlight; ++i)
            fail_if(out[i] !=
                    cryptotest::host_cipher("AES-256-CBC", true, key_value, iv, plain[i]));
    });
    EXPECT_EQ(failures, 0) << daemon_log();
    EXPECT_EQ(node_violations(), "");
}

}  // namespace

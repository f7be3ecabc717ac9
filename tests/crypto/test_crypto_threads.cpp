// Eight application threads of the direct build, each on its own link,
// session and contexts, mixing AES, HMAC and RC4 on one simulated node:
// every answer equals the host's OpenSSL and the node sees no broken
// frame. The request hook here forwards each thread's requests to that
// thread's link (the shared hook of direct_hsm_hook.h serves one link).
#include <openssl/core_names.h>

#include <atomic>
#include <thread>

#include "crypto_fixture.h"
#include "zym2_api.h"
#include "zym2_sessions.h"

namespace {

using namespace cryptotest;

// Each worker points this at its own link before its first call and clears it at the end; the main
// thread never sets it, so forward_own would answer its requests with ZYM2_ERR_INVALID_INPUT.
thread_local aw::directhsm::PlainHsmLink *t_link = nullptr;

StatusCode forward_own(uint32_t, uint32_t call_type, void *block) {
    if (call_type != CALL_REQUEST) return 7;
    if (!block || !t_link) return ZYM2_ERR_INVALID_INPUT;
    return t_link->exchange(static_cast<ApiRequest *>(block));
}

// The digest is chosen by name through the parameter list, and the 32-byte buffer is exactly one
// SHA-256 output.
Bytes host_hmac_sha256(const Bytes &key, const Bytes &in) {
    EVP_MAC *m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *c = EVP_MAC_CTX_new(m);
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    Bytes out(32);
    size_t n = 0;
    EVP_MAC_init(c, key.data(), key.size(), p);
    EVP_MAC_update(c, in.data(), in.size());
    EVP_MAC_final(c, out.data(), &n, out.size());
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(m);
    return out;
}

constexpr int kThreads = 8, kRounds = 30;

class CryptoThreads : public CryptoFixture {
  protected:
    void TearDown() override {
        // The hook is cleared before the links close, so no later request can be forwarded to a
        // closed link.
        kst_mgmt_request_handler_func_pointer = nullptr;
        for (auto &l : own_) l.close();
        CryptoFixture::TearDown();
    }
    aw::directhsm::PlainHsmLink own_[kThreads];
};

TEST_F(CryptoThreads, EightThreadsOnTheirOwnContexts) {
    const Bytes aes_value = repeat(0x2B, 32), mac_value = repeat(0x0B, 20),
                rc4_value = hex("0102030405");
    uint64_t aes = key(KEY_TYPE_AES, aes_value), mac = key(KEY_TYPE_GENERIC_SECRET, mac_value),
             rc4 = key(KEY_TYPE_RC4, rc4_value);
    uint32_t sessions[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        link(own_[i]);
        // A fatal failure inside a helper only returns from that helper, so it has to be checked
        // here to stop the test.
        ASSERT_FALSE(HasFatalFailure());
        sessions[i] = open(own_[i]);
        ASSERT_EQ(login(own_[i], sessions[i], "cu1", "cu1-password"), 0u);
    }
    // Set after the keys and logins are done and before any thread starts, so the workers only
    // read the pointer.
    kst_mgmt_request_handler_func_pointer = &forward_own;
    std::atomic<int> failures{0};
    auto work = [&](int i) {
        t_link = &own_[i];
        uint32_t s = sessions[i];
        // Workers only count failures; the main thread asserts on the total after the joins.
        auto fail_if = [&](bool bad) {
            if (bad) ++failures;
        };
        uint64_t ctx = 0;
        fail_if(Zym2AllocContext3(s, &ctx) != 0);
        fail_if(Zym2InitializeRc4(s, 0, ctx, rc4, nullptr) != 0);
        Bytes stream;
        for (int r = 0; r < kRounds; ++r) {
            // The fill byte differs for every thread and round: thread 0 uses 0 to 29, thread 1
            // starts at 31, and thread 7 ends at 7 * 31 + 29 = 246, still within a byte. An answer
            // delivered to the wrong thread would therefore not match.
            Bytes data(64, static_cast<uint8_t>(i * 31 + r)), iv(16, static_cast<uint8_t>(r));
            Bytes out(64), mac_out(32), rc4_out(16), zeros(16, 0);
            fail_if(Zym2EncryptAesCBC(s, 0, 64, data.data(), out.data(), iv.data(), aes, nullptr) !=
                    0);
            fail_if(out != host_cipher("AES-256-CBC", true, aes_value, iv, data));
            fail_if(Zym2Hmac(s, 0, SHA256_TYPE, mac, 64, data.data(), mac_out.data(), nullptr) !=
                    0);
            fail_if(mac_out != host_hmac_sha256(mac_value, data));
            fail_if(Zym2EncryptRc4(s, 0, ctx, 0, 16, zeros.data(), rc4_out.data(), nullptr) != 0);
            stream.insert(stream.end(), rc4_out.begin(), rc4_out.end());
        }
        // Encrypting zeros yields the bare keystream. The 30 pieces of 16 bytes must equal one
        // 480-byte host run, which holds only if the context carries its RC4 state from call to
        // call.
        fail_if(stream != host_cipher("RC4", true, rc4_value, {}, Bytes(stream.size(), 0)));
        fail_if(Zym2FreeContextNew(s, ctx) != 0);
        t_link = nullptr;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(work, i);
    // The workers use sessions, failures and the keys by reference, so all must finish before the
    // count is read and these locals go away.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(node_violations(), "");
}

}  // namespace

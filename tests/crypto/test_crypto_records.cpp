// Crypto-engine requests as the daemon sends them: end-to-end records on
// a worker session, the key handle in the record's extra block. AES with
// the DMA bit, a digest and a decrypt-and-encrypt come back as the host
// computes them; a record whose extra block names another key than its
// input is refused with 0x81 and noted.
#include <openssl/evp.h>

#include "key_fixture.h"

namespace simtest {
namespace {

constexpr uint64_t kNoKey = 0;

class CryptoRecords : public KeyFixture {
  protected:
    void SetUp() override {
        start({family_node(0)});
        sign_in(c_);
        daemon_login(d_);
    }
    // A record on the worker channel; its answer's status, data in *out.
    uint32_t record(uint8_t msg_type, uint16_t opcode, uint16_t req_class, uint16_t p1, uint16_t p2,
                    uint16_t rlen, const Bytes &data, uint64_t key, Bytes *out,
                    uint64_t context = 0) {
        PacketFields f;
        f.req_class = req_class;
        f.rlen = rlen;
        f.param1 = p1;
        f.param2 = p2;
        f.context = context;
        f.attest = msg_type == 'q';
        std::string err;
        E2eAnswer a;
        bool ok = send_packet(d_.worker, request_header(msg_type, opcode), f, data, &err, nullptr,
                              key ? &key : nullptr) &&
                  read_answer(d_.worker, &a, &err);
        EXPECT_TRUE(ok) << err;
        if (out) *out = a.data;
        return ok ? a.status : 0xFFFFFFFFu;
    }
    static Bytes be64(uint64_t v) {
        Bytes b(8);
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
        return b;
    }
    static Bytes join(std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    uint64_t aes_known(const Bytes &value) {
        TestRequest r = create_object_request(c_.session, secret_template(31, 16), value, 0);
        EXPECT_EQ(run(c_, r), 0u);
        return new_handle(r);
    }
    static Bytes host_ecb(const Bytes &key, const Bytes &in) {
        EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
        Bytes out(in.size() + 16);
        int n = 0;
        EVP_EncryptInit_ex2(x, EVP_aes_128_ecb(), key.data(), nullptr, nullptr);
        EVP_CIPHER_CTX_set_padding(x, 0);
        EVP_EncryptUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_CIPHER_CTX_free(x);
        out.resize(static_cast<size_t>(n));
        return out;
    }

    Caller c_;
    Daemon d_;
};

TEST_F(CryptoRecords, EngineRequestsAsTheDaemonSendsThem) {
    ASSERT_FALSE(HasFatalFailure());
    const Bytes value(16, 0x2B), plain(32, 0x41);
    uint64_t key = aes_known(value);
    Bytes out;
    // AES-ECB encrypt with the DMA bit in the opcode word.
    EXPECT_EQ(record('W', 0x068E, 4, 16, 0, 32, join({be64(key), plain}), key, &out), 0u);
    EXPECT_EQ(out, host_ecb(value, plain));
    // SHA-256 of "abc" on class 1, no key.
    Bytes digest;
    EXPECT_EQ(record('W', 0x0686, 1, 0, 3, 32, {'a', 'b', 'c'}, kNoKey, &digest), 0u);
    Bytes want(32);
    unsigned n = 0;
    EVP_Digest("abc", 3, want.data(), &n, EVP_sha256(), nullptr);
    EXPECT_EQ(digest, want);
    // AES-ECB to AES-ECB under the same key: the data comes back as it was.
    Bytes header(64, 0);
    header[1] = header[3] = 4;
    header[6] = 0x07;
    header[7] = 0x8E;
    header[9] = 16;
    header[12] = 0x06;
    header[13] = 0x8E;
    header[15] = 16;
    header[27] = 32;
    Bytes kb = be64(key);
    std::copy(kb.begin(), kb.end(), header.begin() + 32);
    std::copy(kb.begin(), kb.end(), header.begin() + 40);
    Bytes cipher = host_ecb(value, plain), reply;
    EXPECT_EQ(record('q', 0x0101, 15, 0, 0, 34, join({header, kb, cipher, kb}), key, &reply), 0u);
    ASSERT_EQ(reply.size(), 34u);
    EXPECT_EQ(reply[1], 32);
    EXPECT_EQ(Bytes(reply.begin() + 2, reply.end()), cipher);
    EXPECT_EQ(violations(), "");
    // A header whose encrypt key is not the encrypt key input.
    header[47] ^= 1;
    EXPECT_EQ(record('q', 0x0101, 15, 0, 0, 34, join({header, kb, cipher, kb}), key, &reply),
              0x81u);
    EXPECT_NE(violations().find("disagree with the header"), std::string::npos) << violations();
}

TEST_F(CryptoRecords, ExtraBlockNamingAnotherKeyIsRefused) {
    ASSERT_FALSE(HasFatalFailure());
    uint64_t key = aes_known(Bytes(16, 0x2B));
    Bytes out;
    EXPECT_EQ(record('W', 0x060E, 4, 16, 0, 16, join({be64(key), Bytes(16, 0)}), key + 1, &out),
              0x81u);
    EXPECT_NE(violations().find("key-handle input"), std::string::npos) << violations();
}

}  // namespace
}  // namespace simtest

// Crypto-engine commands arriving as e2e records, as the daemon sends them:
// no output descriptors travel, so the attestation byte alone tells the
// second GCM generation (a length word first) from the first, and the DMA
// bit of the opcode word changes nothing.
#include <openssl/evp.h>

#include <chrono>

#include "key_fixture.h"
#include "test_daemon_side.h"

namespace {

using namespace simtest;

class cryptoEngineRecords : public KeyFixture {
  protected:
    void SetUp() override { start({family_node(0)}); }

    // A stored AES-128 key of `key`, and the daemon's login beside it.
    uint64_t stored_key_and_daemon(const Bytes &key, Daemon &d) {
        Caller c;
        sign_in(c);
        if (HasFatalFailure()) return 0;
        TestRequest create = create_object_request(c.session, secret_template(31, 16), key);
        EXPECT_EQ(run(c, create), 0u);
        daemon_login(d);
        return new_handle(create);
    }
};

Bytes be64(uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return b;
}

Bytes host_gcm(const Bytes &key, const Bytes &iv, const Bytes &plain) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), iv.data());
    Bytes out(plain.size() + 16);
    int n = 0;
    EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
    EVP_CIPHER_CTX_free(c);
    return out;
}

const Bytes kIv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The common GCM slots: no AAD, the 12-byte IV in its 16-byte block, the
// key handle.
Bytes gcm_slots(const Bytes &iv, uint64_t handle) {
    Bytes data(8, 0);
    data.insert(data.end(), iv.begin(), iv.end());
    data.resize(24, 0);
    Bytes h = be64(handle);
    data.insert(data.end(), h.begin(), h.end());
    return data;
}

TEST_F(cryptoEngineRecords, GcmGenerationsByTheAttestationByte) {
    Bytes key(16, 0x3C);
    Daemon d;
    uint64_t handle = stored_key_and_daemon(key, d);
    ASSERT_FALSE(HasFatalFailure());

    Bytes iv = kIv, plain(32, 0x77);
    Bytes data = gcm_slots(iv, handle);
    data.insert(data.end(), plain.begin(), plain.end());
    Bytes sealed = host_gcm(key, iv, plain);

    for (bool second : {true, false}) {
        SCOPED_TRACE(second);
        PacketFields f;
        f.req_class = 4;
        f.param1 = 0x8000 | 32;
        f.param2 = 0x21;
        f.attest = second;
        f.rlen = static_cast<uint16_t>((second ? 34 : 32) + 32);
        std::string err;
        E2eAnswer a;
        ASSERT_TRUE(send_packet(d.worker, request_header('W', 0x088E), f, data, &err)) << err;
        ASSERT_TRUE(read_answer(d.worker, &a, &err)) << err;
        EXPECT_EQ(a.status, 0u);
        size_t at = second ? 2 : 0;
        ASSERT_EQ(a.data.size(), at + 16 + 32 + 16);
        if (second) EXPECT_EQ(a.data[0] << 8 | a.data[1], 64);
        EXPECT_EQ(Bytes(a.data.begin() + at, a.data.begin() + at + 12), iv);
        EXPECT_EQ(Bytes(a.data.begin() + at + 16, a.data.end()), sealed);
    }
}

// A second-generation decryption asks for the 2-byte length word first: a
// reply room smaller than the word is refused, not wrapped into a room for
// the whole plaintext.
TEST_F(cryptoEngineRecords, GcmLengthWordNeedsItsRoom) {
    Bytes key(16, 0x3C);
    Daemon d;
    uint64_t handle = stored_key_and_daemon(key, d);
    ASSERT_FALSE(HasFatalFailure());
    Bytes data = gcm_slots(kIv, handle), sealed = host_gcm(key, kIv, Bytes(32, 0x77));
    data.insert(data.end(), sealed.begin(), sealed.end());
    struct Row {
        uint16_t rlen;
        uint32_t status;
        size_t answered;
    } rows[] = {{0, 0x81, 0}, {1, 0x81, 0}, {2, 183, 2}, {34, 0, 34}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rlen);
        PacketFields f;
        f.req_class = 4;
        f.param1 = 32;
        f.param2 = 0x38;
        f.attest = 1;
        f.rlen = row.rlen;
        std::string err;
        E2eAnswer a;
        ASSERT_TRUE(send_packet(d.worker, request_header('W', 0x090E), f, data, &err)) << err;
        ASSERT_TRUE(read_answer(d.worker, &a, &err)) << err;
        EXPECT_EQ(a.status, row.status);
        EXPECT_EQ(a.data.size(), row.answered);
    }
}

// A raw private operation of the length-prefixed form (mode 0x8000) with a
// stored 1024-bit key: the answer's room must hold the length word first.
TEST_F(cryptoEngineRecords, RsaLengthWordNeedsItsRoom) {
    Caller c;
    sign_in(c);
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t priv = rsa_pair(c).second;
    Daemon d;
    daemon_login(d);
    ASSERT_FALSE(HasFatalFailure());
    Bytes data = be64(priv);
    data.push_back(0x42);
    struct Row {
        uint16_t rlen;
        uint32_t status;
        size_t answered;
    } rows[] = {{0, 0x81, 0}, {1, 0x81, 0}, {2, 183, 2}, {130, 0, 130}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rlen);
        PacketFields f;
        f.req_class = 4;
        f.param1 = 0x8000;
        f.rlen = row.rlen;
        std::string err;
        E2eAnswer a;
        ASSERT_TRUE(send_packet(d.worker, request_header('W', 0x0002), f, data, &err)) << err;
        ASSERT_TRUE(read_answer(d.worker, &a, &err)) << err;
        EXPECT_EQ(a.status, row.status);
        EXPECT_EQ(a.data.size(), row.answered);
    }
}

// AES-CCM (param1 32): the answer (counter block, ciphertext and tag when
// encrypting, the plaintext when decrypting) must fit the reply room, or
// the node answers 183 with nothing.
TEST_F(cryptoEngineRecords, CcmAnswerNeedsItsRoom) {
    Bytes key(16, 0x3C);
    Daemon d;
    uint64_t handle = stored_key_and_daemon(key, d);
    ASSERT_FALSE(HasFatalFailure());
    // B0: a 16-byte tag, an 11-byte nonce, a 4-byte length of 32.
    Bytes data = {0x3B, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 0, 0, 32};
    data.resize(32, 0);
    Bytes h = be64(handle);
    data.insert(data.end(), h.begin(), h.end());
    data.resize(data.size() + 32, 0x77);
    struct Row {
        uint16_t rlen;
        uint32_t status;
        size_t answered;
    } rows[] = {{0, 183, 0}, {63, 183, 0}, {64, 0, 64}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rlen);
        PacketFields f;
        f.req_class = 4;
        f.param1 = 32;
        f.rlen = row.rlen;
        std::string err;
        E2eAnswer a;
        ASSERT_TRUE(send_packet(d.worker, request_header('W', 0x068E), f, data, &err)) << err;
        ASSERT_TRUE(read_answer(d.worker, &a, &err)) << err;
        EXPECT_EQ(a.status, row.status);
        EXPECT_EQ(a.data.size(), row.answered);
    }
}

// A private or secret key whose use M is above 1 serves an engine request
// only while the node holds a key-use token naming it for the caller, not
// timed out, with at least M approvals; 0xD5 otherwise.
TEST_F(cryptoEngineRecords, KeysOfUseMAboveOneNeedAnApprovedToken) {
    Bytes key(16, 0x3C);
    Daemon d;
    const uint64_t handle = stored_key_and_daemon(key, d);
    ASSERT_FALSE(HasFatalFailure());
    Bytes data = gcm_slots(kIv, handle), plain(16, 0x77);
    data.insert(data.end(), plain.begin(), plain.end());
    using Clock = std::chrono::steady_clock;
    struct Row {
        const char *name;
        uint8_t use_m;
        uint16_t service;
        const char *user;
        size_t approvals;
        std::chrono::seconds age;
        uint32_t status;
    } rows[] = {
        {"M 1 needs no token", 1, 0, "", 0, {}, 0},
        {"no token", 2, 0, "", 0, {}, 0xD5},
        {"approved for cu1", 2, 5, "cu1", 2, {}, 0},
        {"more approvals than M", 2, 5, "cu1", 3, {}, 0},
        {"one approval short", 2, 5, "cu1", 1, {}, 0xD5},
        {"another user's token", 2, 5, "cu2", 2, {}, 0xD5},
        {"a key-management token", 2, 6, "cu1", 2, {}, 0xD5},
        {"timed out", 2, 5, "cu1", 2, std::chrono::seconds(601), 0xD5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim_.node(0).edit_state([&](hsmsim::HsmState &st) {
            for (hsmsim::Partition *p : st.all_partitions()) {
                p->quorum.tokens.clear();
                if (hsmsim::KeyObject *o = st.find_object(p->name, handle)) o->use_m = row.use_m;
                if (!row.service) continue;
                hsmsim::QuorumToken t;
                t.service = row.service;
                t.key = handle;
                t.user = row.user;
                t.validity = 600;
                t.issued = Clock::now() - row.age;
                for (size_t i = 0; i < row.approvals; ++i)
                    t.approvers.emplace_back(2, "co" + std::to_string(i));
                p->quorum.tokens.push_back(t);
            }
        });
        PacketFields f;
        f.req_class = 4;
        f.param1 = 0x8000 | 16;
        f.param2 = 0x21;
        f.rlen = 16 + 16 + 16;
        std::string err;
        E2eAnswer a;
        ASSERT_TRUE(send_packet(d.worker, request_header('W', 0x080E), f, data, &err)) << err;
        ASSERT_TRUE(read_answer(d.worker, &a, &err)) << err;
        EXPECT_EQ(a.status, row.status);
    }
}

}  // namespace

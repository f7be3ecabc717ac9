// What crypto-engine calls make of their answers, against the fake daemon:
// the 3DES resend while a key's usage is mitigated (with a counting pause),
// statuses a call turns into success, SHA-3's lengths, the decrypt-and-
// encrypt length word, returned IV and padded outputs, and many
// non-blocking requests per thread collected together.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "byte_order.h"
#include "decrypt_encrypt_cases.h"
#include "engine_cases.h"
#include "in_flight.h"
#include "msg_codec.h"
#include "request_frame.h"
#include "transport_fixture.h"
#include "zym2_sessions.h"

namespace {

using fake::Action;
using fake::Match;
using namespace ec;

constexpr StatusCode kMitigation = 0x4000005A;
constexpr StatusCode kCryptoRepliesPending = 0x40000080;

Match opcode(int op) {
    Match m;
    m.opcode = op;
    return m;
}

Action answer(uint32_t status) {
    Action a;
    a.status = status;
    return a;
}

Action answer_with(Bytes payload) {
    Action a;
    a.payload = std::move(payload);
    return a;
}

uint32_t g_slept_ms;
uint32_t g_pauses;

void counting_pause(uint32_t ms) {
    g_slept_ms += ms;
    ++g_pauses;
}

class CryptoReplies : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        start();
        g_slept_ms = g_pauses = 0;
        zym2::sleep_ms = counting_pause;
    }
    void TearDown() override {
        zym2::sleep_ms = saved_pause_;
        TransportTest::TearDown();
    }
    size_t sent(int op) {
        size_t n = 0;
        for (const fake::Message &m : daemon().received()) n += m.header.opcode == op;
        return n;
    }

  private:
    void (*saved_pause_)(uint32_t) = zym2::sleep_ms;
};

StatusCode encrypt_3des(uint32_t req_type, uint32_t *id, uint8_t *out) {
    static const Bytes in = pattern(16, 1), iv = pattern(8, 2);
    return Zym2Encrypt3Des(kSession, req_type, 16, in.data(), out, iv.data(), kKey, id);
}

TEST_F(CryptoReplies, A3DesRequestIsResentOnceTheMitigationEnds) {
    daemon().script(opcode(0x040E), answer(kMitigation));
    uint8_t out[16] = {};
    uint32_t id = 0;
    EXPECT_EQ(encrypt_3des(0, &id, out), 0u);
    EXPECT_EQ(sent(0x040E), 2u);
    EXPECT_EQ(g_pauses, 1u);
    EXPECT_EQ(g_slept_ms, 10u);
    EXPECT_EQ(id, daemon().received().back().header.req_id) << "the id of the answered send";
    EXPECT_EQ(out[0], 2) << "the echoed IV";
}

// With key reuse on, the daemon turns the HSM's 153 into 0x4000005a, body
// and all: the resend must still ask for the whole output.
TEST_F(CryptoReplies, A3DesResendAsksForTheWholeOutputAgain) {
    Action short_body = answer(kMitigation);
    short_body.payload = Bytes(4, 0x99);
    daemon().script(opcode(0x040E), short_body);
    uint8_t out[16] = {};
    EXPECT_EQ(encrypt_3des(0, nullptr, out), 0u);
    std::vector<fake::Message> got = daemon().received();
    ASSERT_EQ(sent(0x040E), 2u);
    EXPECT_EQ(capture_engine(got.back()).outputs.at(0).len, 16u);
    EXPECT_EQ(zym2_reply_payload_len(&got.back().header), 16u);
    EXPECT_EQ(Bytes(out, out + 8), pattern(8, 2)) << "the echoed IV, then the key handle";
    EXPECT_EQ(get_be64(out + 8), kKey);
}

TEST_F(CryptoReplies, A3DesRequestMitigatedThroughoutEndsWith153) {
    daemon().script(opcode(0x040E), answer(kMitigation), 2000);
    uint8_t out[16];
    EXPECT_EQ(encrypt_3des(0, nullptr, out), 153u);
    EXPECT_EQ(sent(0x040E), 1u + 1806u);
    EXPECT_EQ(g_pauses, 1806u);
    // 10 + 20 + ... + 90 ms, then 100 ms for each of the other 1797 resends.
    EXPECT_EQ(g_slept_ms, 450u + 1797u * 100u);
}

TEST_F(CryptoReplies, A3DesStatusOtherThanMitigationIsNotResent) {
    daemon().script(opcode(0x050E), answer(153));
    uint8_t out[16];
    static const Bytes in = pattern(16, 1);
    EXPECT_EQ(Zym2Decrypt3DesECB(kSession, 0, 16, in.data(), out, kKey, nullptr), 153u);
    EXPECT_EQ(sent(0x050E), 1u);
    EXPECT_EQ(g_pauses, 0u);
}

TEST_F(CryptoReplies, ANonBlocking3DesRequestIsNotResent) {
    daemon().script(opcode(0x040E), answer(kMitigation));
    static uint8_t out[16];
    uint32_t id = 0;
    EXPECT_EQ(encrypt_3des(1, &id, out), kCryptoRepliesPending);
    EXPECT_EQ(poll_until_done(id), kMitigation);
    EXPECT_EQ(sent(0x040E), 1u);
    EXPECT_EQ(g_pauses, 0u);
}

TEST_F(CryptoReplies, InitialHashValuesAreOpenSslsOwn) {
    uint8_t digest[64];
    static const Bytes msg = pattern(3, 'a');
    for (uint32_t type : {SHA384_TYPE, SHA512_TYPE, SHA224_TYPE}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(Zym2Hash(kSession, 0, type, 3, msg.data(), digest, nullptr), 0u);
        std::vector<Bytes> in = daemon().received().back().inputs();
        ASSERT_EQ(in.size(), 2u);
        EXPECT_EQ(in[0], openssl_initial_value(type));
    }
    DrbgGenerateArgs a{};
    a.context = kCtx;
    a.session = kSession;
    ASSERT_EQ(Zym2DrbgGenerate(&a), 0u);
    EXPECT_EQ(daemon().received().back().inputs().at(1), openssl_initial_value(SHA512_TYPE));
}

TEST_F(CryptoReplies, StatusesThatMeanSuccess) {
    // The key check's "sanity checks passed" is success; for a MAC it is not.
    daemon().script(opcode(0x0607), answer(291), 2);
    EXPECT_EQ(Zym2Mac(kSession, 0, 0, SHA256_TYPE, kKey, 0, nullptr, nullptr, nullptr), 0u);
    uint8_t mac[32];
    static const Bytes data = pattern(8, 1);
    EXPECT_EQ(Zym2Mac(kSession, 0, 0, SHA256_TYPE, kKey, 8, data.data(), mac, nullptr), 291u);

    // A DRBG asked for 0 bytes succeeds; busy and prediction resistance do not.
    DrbgGenerateArgs g{};
    g.context = kCtx;
    g.session = kSession;
    for (auto [status, expected] :
         {std::pair<uint32_t, uint32_t>{326, 0}, {321, 321}, {322, 322}}) {
        daemon().script(opcode(0x0101), answer(status));
        EXPECT_EQ(Zym2DrbgGenerate(&g), expected) << status;
    }
    DrbgReseedArgs r{};
    r.context = kCtx;
    r.session = kSession;
    daemon().script(opcode(0x0101), answer(326));
    EXPECT_EQ(Zym2DrbgReseed(&r), 326u) << "only generate turns 326 into 0";
}

TEST_F(CryptoReplies, Sha3Lengths) {
    static const Bytes msg = pattern(5, 'x');
    uint8_t hash[128];
    uint16_t len = 0;
    // Without a hash buffer: the size, 183, nothing sent.
    EXPECT_EQ(Zym2SHA3(kSession, 0, SHA3_384_TYPE, 5, msg.data(), &len, nullptr, nullptr), 183u);
    EXPECT_EQ(len, 48u);
    EXPECT_EQ(sent(277), 0u);

    // The 16-byte reply header goes nowhere: the hash is what follows it.
    Bytes reply = pattern(16, 0xAA), digest = pattern(48, 0x30);
    reply.insert(reply.end(), digest.begin(), digest.end());
    daemon().script(opcode(277), answer_with(reply));
    len = 64;
    EXPECT_EQ(Zym2SHA3(kSession, 0, SHA3_384_TYPE, 5, msg.data(), &len, hash, nullptr), 0u);
    EXPECT_EQ(len, 48u);
    EXPECT_EQ(Bytes(hash, hash + 48), digest);

    daemon().script(opcode(277), answer(0x81));
    len = 100;
    EXPECT_EQ(Zym2SHA3(kSession, 0, SHAKE_256_TYPE, 5, msg.data(), &len, hash, nullptr), 0x81u);
    EXPECT_EQ(len, 100u) << "a failed call leaves the wanted length";
}

// A one-shot request with GCM encryption: the length word, the IV the HSM
// chose, the output and the tag come back in that order.
TEST_F(CryptoReplies, DecryptAndEncryptTakesTheLengthWordAndTheIv) {
    dec::Fixed &f = dec::fixed();
    uint8_t out[32] = {}, tag[16] = {}, iv[16] = {};
    uint16_t out_len = 32;
    DecryptEncryptArgs a{};
    a.decrypt_cipher = ZYM2_CIPHER_3DES;
    a.decrypt_mode = ZYM2_MODE_CBC;
    a.decrypt_iv = f.iv8.data();
    a.decrypt_iv_length = 8;
    a.encrypt_cipher = ZYM2_CIPHER_AES;
    a.encrypt_mode = ZYM2_MODE_GCM;
    a.encrypt_iv = iv;
    a.encrypt_iv_length = 12;
    a.encrypt_tag = tag;
    a.encrypt_tag_length = 16;
    a.session = kSession;
    a.input = f.input.data();
    a.input_length = 32;
    a.output = out;
    a.output_length = &out_len;
    Bytes reply = Layout(2).be16(0, 0x0040);
    Bytes hsm_iv = pattern(16, 0xE0), data = pattern(32, 0x10), hsm_tag = pattern(16, 0xF0);
    for (const Bytes *p : {&hsm_iv, &data, &hsm_tag})
        reply.insert(reply.end(), p->begin(), p->end());
    daemon().script(opcode(0x0101), answer_with(reply));
    uint32_t id = 0;
    a.request_id = &id;
    EXPECT_EQ(Zym2DecryptAndEncrypt(&a), 0u);
    EXPECT_EQ(out_len, 32u) << "0x40 less the tag and the IV block";
    EXPECT_EQ(Bytes(iv, iv + 12), Bytes(hsm_iv.begin(), hsm_iv.begin() + 12));
    EXPECT_EQ(iv[12], 0) << "only the IV's length is copied";
    EXPECT_EQ(Bytes(out, out + 32), data);
    EXPECT_EQ(Bytes(tag, tag + 16), hsm_tag);
    EXPECT_EQ(id, daemon().received().back().header.req_id);
    EXPECT_EQ(a.encrypt_mode, uint32_t{ZYM2_MODE_GCM});

    // AES-CTR sides record mode -1.
    a.decrypt_cipher = ZYM2_CIPHER_AES_CTR;
    a.decrypt_iv = f.iv16.data();
    a.decrypt_iv_length = 16;
    a.encrypt_cipher = ZYM2_CIPHER_AES_CTR;
    a.encrypt_iv_length = 16;
    out_len = 32;
    EXPECT_EQ(Zym2DecryptAndEncrypt(&a), 0u);
    EXPECT_EQ(a.decrypt_mode, 0xFFFFFFFFu);
    EXPECT_EQ(a.encrypt_mode, 0xFFFFFFFFu);
}

// One-shot CBC, ECB and CTR encryption ask for the capacity rounded up to
// 8: what does not fit the caller's buffer must not be written into it.
TEST_F(CryptoReplies, DecryptAndEncryptWritesNoMoreThanTheCapacity) {
    dec::Fixed &f = dec::fixed();
    auto args = [&f](uint8_t *out, uint16_t *out_len) {
        DecryptEncryptArgs a{};
        a.decrypt_cipher = ZYM2_CIPHER_AES;
        a.decrypt_mode = ZYM2_MODE_ECB;
        a.encrypt_cipher = ZYM2_CIPHER_AES;
        a.encrypt_mode = ZYM2_MODE_CBC;
        a.encrypt_iv = f.enc_iv;
        a.encrypt_iv_length = 16;
        a.session = kSession;
        a.input = f.input.data();
        a.input_length = 32;
        a.output = out;
        *out_len = 30;
        a.output_length = out_len;
        return a;
    };
    Bytes data = pattern(32, 0x10);
    for (uint16_t reported : {32, 30}) {
        SCOPED_TRACE(reported);
        Bytes reply = Layout(2).be16(0, reported);
        reply.insert(reply.end(), data.begin(), data.end());
        daemon().script(opcode(0x0101), answer_with(reply));
        uint8_t buffer[32];
        std::memset(buffer, 0xEE, sizeof buffer);
        uint16_t out_len;
        DecryptEncryptArgs a = args(buffer, &out_len);
        StatusCode rc = Zym2DecryptAndEncrypt(&a);
        EXPECT_EQ(capture_engine(daemon().received().back()).outputs.back().len, 32u)
            << "the request asks for the capacity rounded up to 8";
        EXPECT_EQ(out_len, reported);
        EXPECT_EQ(buffer[30], 0xEE);
        EXPECT_EQ(buffer[31], 0xEE);
        if (reported == 32) {
            EXPECT_EQ(rc, 183u) << "the caller needs a larger buffer";
            EXPECT_EQ(buffer[0], 0xEE);
        } else {
            EXPECT_EQ(rc, 0u);
            EXPECT_EQ(Bytes(buffer, buffer + 30), Bytes(data.begin(), data.begin() + 30));
        }
    }
}

// A multi-part final of 20 bytes: its output field is the part in whole
// blocks (32), asked for exactly, since the released IV and key follow it.
// Under AES-CBC all 32 are the caller's, so room for 20 is refused unsent
// with the 32 needed; under AES-GCM the 20 bytes are, and the padding
// stays in a zeroed copy.
TEST_F(CryptoReplies, MultipartFinalReceivesWholeBlocks) {
    struct Case {
        const char *name;
        uint32_t mode;
        uint16_t room;
        StatusCode rc;
        uint16_t length;  // *output_length after the call
    } cases[] = {
        {"CBC into room for the part", ZYM2_MODE_CBC, 20, 0x4000020E, 32},
        {"CBC into room for the blocks", ZYM2_MODE_CBC, 32, 0, 32},
        {"CBC into more room than the blocks", ZYM2_MODE_CBC, 48, 0, 32},
        {"GCM into room for the part", ZYM2_MODE_GCM, 20, 0, 20},
    };
    dec::Fixed &f = dec::fixed();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[48], dec_iv[12], temp_key[32], tag[16];
        std::memset(buffer, 0xEE, sizeof buffer);
        uint16_t out_len = c.room;
        uint32_t dec_iv_len = 12, temp_key_len = 32;
        bool gcm = c.mode == ZYM2_MODE_GCM;
        DecryptEncryptArgs a{};
        a.decrypt_cipher = ZYM2_CIPHER_AES;
        a.decrypt_mode = ZYM2_MODE_GCM;
        a.decrypt_tag = f.tag16.data();
        a.decrypt_tag_length = 16;
        a.multipart = 1;
        a.step = ZYM2_STEP_FINAL;
        a.decrypt_context = kCtx;
        a.encrypt_cipher = ZYM2_CIPHER_AES;
        a.encrypt_mode = c.mode;
        a.encrypt_context = gcm ? kCtx2 : 0;
        a.reencrypt_tag = gcm ? tag : nullptr;
        a.dec_iv = dec_iv;
        a.dec_iv_len = &dec_iv_len;
        a.temp_key = temp_key;
        a.temp_key_len = &temp_key_len;
        a.session = kSession;
        a.input = f.input.data();
        a.input_length = 20;
        a.output = buffer;
        a.output_length = &out_len;
        Bytes part = pattern(32, 0x10), gcm_tag = pattern(16, 0x30), iv = pattern(12, 0x50),
              key = pattern(32, 0x60), reply = part;
        if (gcm) reply.insert(reply.end(), gcm_tag.begin(), gcm_tag.end());
        for (const Bytes *p : {&iv, &key}) reply.insert(reply.end(), p->begin(), p->end());
        if (c.rc == 0) daemon().script(opcode(0x0101), answer_with(reply));
        size_t sent = daemon().received().size();
        EXPECT_EQ(Zym2DecryptAndEncrypt(&a), c.rc);
        EXPECT_EQ(out_len, c.length);
        if (c.rc) {
            EXPECT_EQ(daemon().received().size(), sent) << "nothing sent";
            EXPECT_EQ(Bytes(buffer, buffer + sizeof buffer), Bytes(sizeof buffer, 0xEE));
            continue;
        }
        EXPECT_EQ(capture_engine(daemon().received().back()).outputs.front().len, 32u);
        EXPECT_EQ(Bytes(buffer, buffer + c.length), Bytes(part.begin(), part.begin() + c.length));
        EXPECT_EQ(buffer[c.length], 0xEE);
        if (gcm) EXPECT_EQ(Bytes(tag, tag + 16), gcm_tag);
        EXPECT_EQ(Bytes(dec_iv, dec_iv + 12), iv);
        EXPECT_EQ(Bytes(temp_key, temp_key + 32), key);
    }
}

// The performance tool's pattern: every thread keeps 30 requests in flight
// and collects them together; each output is the echo of its own request.
TEST_F(CryptoReplies, ThirtyNonBlockingRequestsPerThreadAreCollectedTogether) {
    constexpr int kThreads = 4, kInFlight = 30;
    struct Slot {
        Bytes in = Bytes(32);
        uint8_t out[64] = {};
    };
    std::vector<std::vector<Slot>> slots(kThreads, std::vector<Slot>(kInFlight));
    auto issue = [&slots](int t, int i, uint32_t *id) {
        Slot &s = slots[t][i];
        for (size_t k = 0; k < s.in.size(); ++k) s.in[k] = static_cast<uint8_t>(t * 31 + i + k);
        switch (i % 4) {
            case 0:
                return Zym2EncryptRc4(kSession, 1, kCtx, 0, 32, s.in.data(), s.out, id);
            case 1:
                return Zym2Hash(kSession, 1, SHA256_TYPE, 32, s.in.data(), s.out, id);
            case 2:
                return Zym2EncryptAesECB(kSession, 1, 32, s.in.data(), s.out, kKey, id);
            default:
                return Zym2HmacUpdate(kSession, 1, kCtx, SHA256_TYPE, 32, s.in.data(), id);
        }
    };
    // Outputs are the echoed inputs: the data itself for RC4 and hash, the
    // 8-byte key handle then the data for AES-ECB.
    auto check = [&slots](int t, int i) {
        const Slot &s = slots[t][i];
        if (i % 4 == 0 || i % 4 == 1) return Bytes(s.out, s.out + 32) == s.in;
        if (i % 4 == 2)
            return get_be64(s.out) == kKey &&
                   Bytes(s.out + 8, s.out + 32) == Bytes(s.in.begin(), s.in.begin() + 24);
        return true;
    };
    EXPECT_EQ(run_in_flight(kThreads, kInFlight, issue, check), 0);
}

}  // namespace

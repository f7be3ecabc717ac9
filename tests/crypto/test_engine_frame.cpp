// The node's reading of crypto-engine frames: rows keyed by the opcode
// word without its DMA bit (calls made with global_dma_mode 1), and broken
// frames, each answered 0x81 and noted as a violation: a class other than
// the operation's, a key-handle field that is not the key input, an H(0)
// that is not FIPS 180-4's, inputs that do not add up.
#include "crypto_fixture.h"
#include "msg_codec.h"
#include "zym2_init.h"

namespace {

using namespace cryptotest;

class EngineFrame : public CryptoFixture {
  protected:
    void TearDown() override {
        global_dma_mode = 0;
        CryptoFixture::TearDown();
    }
    // A request as the SDK frames it, with `edit` applied before it goes.
    uint32_t raw(uint16_t opcode, uint16_t req_class, std::vector<Bytes> in, uint32_t out_len,
                 uint16_t p1, uint16_t p2, uint64_t key_field = 0, uint64_t context = 0) {
        simtest::TestRequest r = simtest::bare_request(opcode, s_, out_len);
        r.req.req_class = req_class;
        r.in = std::move(in);
        if (!out_len) r.out.clear();
        r.bind();
        r.req.param1 = p1;
        r.req.param2 = p2;
        r.req.context = context;
        r.req.timeout_s = 10;
        links_[0].send_attestation_byte(false);
        if (key_field) {
            // The link leaves the key-handle field out; the codec carries
            // it when asked to, as the daemon's records do.
            SerializeSpec spec{};
            spec.apply_in_used = 1;
            spec.inconn = ~uint64_t{0};
            r.req.key_handle = key_field;
            uint8_t *msg = nullptr;
            size_t len = 0;
            EXPECT_EQ(zym2_serialize_request(&r.req, &spec, &msg, &len), 0u);
            bool sent = links_[0].conn().send_bytes(Bytes(msg, msg + len));
            std::free(msg);
            EXPECT_TRUE(sent);
            auto m = links_[0].conn().recv();
            return m ? m->hdr.status : 0xFFFFFFFFu;
        }
        links_[0].exchange(&r.req);
        return r.req.status;
    }
    static Bytes be64(uint64_t v) {
        Bytes b(8);
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
        return b;
    }
};

// With global_dma_mode 1 the opcode words carry bit 7 (random too, whose
// DMA byte stays 0); the node serves them by the rows without it.
TEST_F(EngineFrame, DmaBitDoesNotChangeTheRow) {
    global_dma_mode = 1;
    const Bytes k16 = hex("2b7e151628aed2a6abf7158809cf4f3c");
    uint64_t k = key(KEY_TYPE_AES, k16);
    Bytes plain(32, 0x41), out(32);
    ASSERT_EQ(Zym2EncryptAesECB(s_, 0, 32, plain.data(), out.data(), k, nullptr), 0u);
    EXPECT_EQ(out, host_cipher("AES-128-ECB", true, k16, {}, plain));
    Bytes digest(32);
    ASSERT_EQ(Zym2Hash(s_, 0, SHA256_TYPE, 3, text("abc").data(), digest.data(), nullptr), 0u);
    EXPECT_EQ(digest, hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    Bytes random(64, 0);
    ASSERT_EQ(Zym2Random(s_, 0, 64, random.data(), nullptr), 0u);
    EXPECT_NE(random, Bytes(64, 0));
    uint64_t c = context();
    DrbgInitArgs a{};
    a.context = c;
    a.session = s_;
    a.nonce_length = 16;
    EXPECT_EQ(Zym2DrbgInit(&a), 0u) << "the DRBG word 0x0101 by its param2";
    EXPECT_EQ(node_violations(), "");
}

TEST_F(EngineFrame, BrokenFramesAreViolations) {
    const Bytes k16 = hex("2b7e151628aed2a6abf7158809cf4f3c");
    uint64_t k = key(KEY_TYPE_AES, k16);
    Bytes data(16, 0x33), iv(16, 0), h0_bad(64, 0);
    auto expect_violation = [&](const char *what, uint32_t status) {
        SCOPED_TRACE(what);
        EXPECT_EQ(status, 0x81u);
        EXPECT_NE(node_violations(), "");
        sim_.log().clear();
    };
    sim_.log().clear();
    // AES on class 1 (it names a key: class 4).
    expect_violation("class", raw(0x060E, 1, {iv, be64(k), data}, 16, 0, 0));
    // A key-handle field that is not the key input.
    expect_violation("key field", raw(0x060E, 4, {iv, be64(k), data}, 16, 0, 0, k + 1));
    // SHA-512 with an initial value that is not FIPS 180-4's.
    expect_violation("H(0)", raw(0x0606, 1, {h0_bad, data}, 64, 0, SHA512_TYPE));
    // AES-CTR whose param1 is not the data length.
    expect_violation("CTR length", raw(0x0018, 4, {iv, be64(k), data}, 16, 17, 0));
    // An unknown cipher mode word.
    expect_violation("mode", raw(0x060E, 4, {iv, be64(k), data}, 16, 8, 0));
    // A DRBG header that names more personalisation than is sent.
    Bytes header = {0, 9, 0, 0, 0, 0, 0, 0};
    Bytes h0 =
        hex("6a09e667f3bcc908bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1"
            "510e527fade682d19b05688c2b3e6c1f1f83d9abfb41bd6b5be0cd19137e2179");
    expect_violation("DRBG header", raw(0x0101, 1, {header, h0, be64(100), be64(16), text("short")},
                                        0, 0, 0x800A, 0, context()));
    // The same requests framed right are served.
    EXPECT_EQ(raw(0x060E, 4, {iv, be64(k), data}, 16, 0, 0, k), 0u);
    EXPECT_EQ(node_violations(), "");
}

}  // namespace

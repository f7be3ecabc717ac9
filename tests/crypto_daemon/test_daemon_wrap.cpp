// Key wrap through the client build, the real daemon and a node whose KEK
// (handle 4) holds the RFC 3394 section 4.6 key: the published RFC 3394
// and 5649 vectors through the buffer wrap (227) both ways, and a key of
// known value wrapped (225) by every AES mechanism, opened on the host.
#include "crypto_fixture.h"
#include "wrap_host.h"
#include "wrap_vectors.h"
#include "zym2_wrap.h"

namespace {

using cryptotest::Bytes;
using wraphost::hex;

const Bytes kKek = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
constexpr uint64_t kKekHandle = 4;

class DaemonWrap : public cryptotest::CryptoFixture {
  protected:
    void node_options(hsmsim::NodeConfig &c) override {
        c.keys.user_kek.assign(kKek.begin(), kKek.end());
    }
};

TEST_F(DaemonWrap, Rfc3394And5649VectorsThroughTheBufferWrap) {
    for (const wraphost::KeyWrapVector &r : wraphost::kKeyWrapVectors) {
        SCOPED_TRACE(r.name);
        Bytes kek = hex(r.kek), data = hex(r.data), want = hex(r.wrapped);
        uint64_t k = kek == kKek ? kKekHandle : key(KEY_TYPE_AES, kek);
        uint8_t out[64], back[64];
        uint32_t len = sizeof out, back_len = sizeof back;
        ASSERT_EQ(Zym2AesWrapUnwrapBuffer4(s_, k, data.data(), static_cast<uint32_t>(data.size()),
                                           0, out, &len, 1, r.mechanism, nullptr),
                  0u);
        EXPECT_EQ(Bytes(out, out + len), want);
        ASSERT_EQ(Zym2AesWrapUnwrapBuffer4(s_, k, want.data(), static_cast<uint32_t>(want.size()),
                                           0, back, &back_len, 0, r.mechanism, nullptr),
                  0u);
        EXPECT_EQ(Bytes(back, back + back_len), data);
    }
    // 4242: padded on the host, RFC 3394 at the node, the pad checked and
    // stripped on the way back; a changed byte fails the integrity check.
    const Bytes data = hex("C37B7E6492584340BED12207808941155068F738");
    uint8_t out[64], back[64];
    uint32_t len = sizeof out, back_len = sizeof back;
    ASSERT_EQ(
        Zym2AesWrapUnwrapBuffer4(s_, kKekHandle, data.data(), 20, 0, out, &len, 1, 4242, nullptr),
        0u);
    Bytes padded = data;
    padded.insert(padded.end(), 4, 4);
    EXPECT_EQ(Bytes(out, out + len), wraphost::kw(true, kKek, padded));
    ASSERT_EQ(
        Zym2AesWrapUnwrapBuffer4(s_, kKekHandle, out, len, 0, back, &back_len, 0, 4242, nullptr),
        0u);
    EXPECT_EQ(Bytes(back, back + back_len), data);
    out[3] ^= 1;
    back_len = sizeof back;
    EXPECT_EQ(
        Zym2AesWrapUnwrapBuffer4(s_, kKekHandle, out, len, 0, back, &back_len, 0, 4240, nullptr),
        0x129u);
    EXPECT_EQ(node_violations(), "");
}

TEST_F(DaemonWrap, KnownKeyWrappedByEveryAesMechanismOpensOnTheHost) {
    const Bytes value = hex("8899AABBCCDDEEFF00112233445566770123456789ABCDEFFEDCBA9876543210");
    const Bytes iv = hex("000102030405060708090A0B0C0D0E0F");
    const uint64_t k = key(KEY_TYPE_AES, value);
    auto wrapped = [&](uint32_t mechanism, const uint8_t *with_iv) {
        Bytes out(512);
        uint32_t len = static_cast<uint32_t>(out.size());
        EXPECT_EQ(Zym2WrapKey5(s_, kKekHandle, k, with_iv, mechanism, -1, 0, out.data(), &len, 1,
                               nullptr),
                  0u)
            << mechanism;
        out.resize(len <= out.size() ? len : 0);
        return out;
    };
    EXPECT_EQ(wraphost::kw(false, kKek, wrapped(4240, nullptr)), value);
    EXPECT_EQ(wraphost::kwp(false, kKek, wrapped(4241, nullptr)), value);
    Bytes padded = wraphost::kw(false, kKek, wrapped(4242, nullptr));
    EXPECT_EQ(padded, cryptotest::cat(value, Bytes(8, 8)));
    const EVP_CIPHER *cbc = wraphost::aes("CBC", 32), *ecb = wraphost::aes("ECB", 32);
    EXPECT_EQ(wraphost::cipher(cbc, false, kKek, iv.data(), wrapped(4226, iv.data())), value);
    EXPECT_EQ(wraphost::cipher(cbc, false, kKek, iv.data(), wrapped(4229, iv.data()), true), value);
    for (uint8_t pad : {0, 1, 2}) {
        SCOPED_TRACE(static_cast<int>(pad));
        WrapParams p{};
        p.pad_type = pad;
        uint8_t out[128];
        uint32_t len = sizeof out;
        ASSERT_EQ(
            Zym2WrapWithTemplateExtended(s_, 1, 1, 4225, kKekHandle, k, out, &len, &p, nullptr),
            0u);
        EXPECT_EQ(wraphost::cipher(ecb, false, kKek, nullptr, Bytes(out, out + len), pad == 1),
                  value);
    }
    uint8_t gcm_iv[16] = {}, tag[16] = {};
    const uint8_t aad[5] = {'h', 'e', 'l', 'l', 'o'};
    WrapParams p{};
    p.iv = gcm_iv;
    p.iv_len = 16;
    p.tag = tag;
    p.tag_len = 16;
    p.aad = aad;
    p.aad_len = 5;
    uint8_t out[128];
    uint32_t len = sizeof out;
    ASSERT_EQ(Zym2WrapWithTemplateExtended(s_, 1, 1, 4231, kKekHandle, k, out, &len, &p, nullptr),
              0u);
    EXPECT_EQ(wraphost::gcm_decrypt(kKek, Bytes(gcm_iv, gcm_iv + 12), Bytes(aad, aad + 5),
                                    Bytes(out, out + len), Bytes(tag, tag + 16)),
              value);
    EXPECT_EQ(node_violations(), "");
}

}  // namespace

// The direct build's crypto calls: SHA-3, a management request handed to
// the request hook, whose answer's reply header is dropped and whose hash
// lands in the caller's buffer; and an engine request (ECDSA signing on
// P-521) whose 72-byte fields reach the hook from zeroed copies.
#include "capturing_hook.h"
#include "zym2_crypto.h"
#include "zym2_crypto_pk.h"

namespace {

class CryptoDirectBuild : public HookTest {};

TEST_F(CryptoDirectBuild, Sha3GoesToTheHook) {
    static const Bytes msg = pattern(7, 'm');
    Answer a;
    a.payload = pattern(16, 0xAA);
    Bytes digest = pattern(28, 0x30);
    a.payload.insert(a.payload.end(), digest.begin(), digest.end());
    answer(a);
    uint8_t hash[64] = {};
    uint16_t len = 28;
    uint32_t id = 0;
    ASSERT_EQ(Zym2SHA3(cases::kSession, 0, SHA3_224_TYPE, 7, msg.data(), &len, hash, &id), 0u);
    ASSERT_EQ(sent().size(), 1u);
    Captured expected = cases::mgmt(277, cases::kMasked, {Bytes(4), msg}, {16, 28});
    expected.param2 = SHA3_224_TYPE;
    EXPECT_EQ(sent()[0], expected);
    EXPECT_EQ(Bytes(hash, hash + 28), digest);
    EXPECT_EQ(len, 28u);
    EXPECT_EQ(id, log().ids.back());
}

TEST_F(CryptoDirectBuild, EcdsaSignGoesToTheHook) {
    static const Bytes k = pattern(66, 0x20), digest = pattern(20, 0x40);
    Answer a;
    Bytes r = pattern(72, 0x80), s = pattern(72, 0xA0);
    a.payload = r;
    a.payload.insert(a.payload.end(), s.begin(), s.end());
    answer(a);
    uint8_t got_r[72], got_s[72];
    uint32_t id = 0;
    ASSERT_EQ(Zym2ECDSASign(cases::kSession, 0, ZYM2_CURVE_P521, 0x1234, k.data(), 66,
                            digest.data(), 20, got_r, got_s, &id),
              0u);
    ASSERT_EQ(sent().size(), 1u);
    const Captured &c = sent()[0];
    EXPECT_EQ(c.opcode, 0x601E);
    EXPECT_EQ(c.req_class, 4);
    EXPECT_EQ(c.handle, cases::kMasked);
    EXPECT_EQ(c.timeout_s, 10u);
    EXPECT_EQ(c.param1, 66 << 8 | 4);
    EXPECT_EQ(c.key_handle, 0x1234u);
    ASSERT_EQ(c.inputs.size(), 4u);
    Bytes k_field = k;
    k_field.resize(72);
    Bytes digest_field = digest;
    digest_field.resize(24);
    EXPECT_EQ(c.inputs[1], k_field);
    EXPECT_EQ(c.inputs[3], digest_field);
    EXPECT_EQ(c.outputs, (std::vector<uint32_t>{72, 72}));
    EXPECT_EQ(Bytes(got_r, got_r + 72), r);
    EXPECT_EQ(Bytes(got_s, got_s + 72), s);
    EXPECT_EQ(id, log().ids.back());
}

}  // namespace

// The direct build's SHA-3 call: a management request handed to the
// request hook, whose answer's reply header is dropped and whose hash lands
// in the caller's buffer.
#include "capturing_hook.h"
#include "zym2_crypto.h"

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

}  // namespace

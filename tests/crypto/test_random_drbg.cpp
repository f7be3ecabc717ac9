// Random bytes and the DRBG of a context through the direct build's calls:
// instantiation with and without supplied entropy, reseed, generate, and
// the statuses the node answers by state (322, 326) and by fault (321).
#include "crypto_fixture.h"

namespace {

using namespace cryptotest;

// The helpers fill zeroed argument structs, so fields they do not set stay 0, and return the raw
// status for each test to judge.
class RandomDrbg : public CryptoFixture {
  protected:
    StatusCode init(uint64_t c, const Bytes &entropy, bool pr, uint64_t interval = 1000) {
        DrbgInitArgs a{};
        a.context = c;
        a.session = s_;
        a.reseed_interval = interval;
        // Empty entropy goes as a null pointer with length 0, which is how a test asks for
        // instantiation without supplied entropy.
        a.entropy = entropy.empty() ? nullptr : entropy.data();
        a.entropy_length = static_cast<uint16_t>(entropy.size());
        a.nonce_length = 16;
        static const Bytes pers = text("crypto tests");
        a.personalization = pers.data();
        a.personalization_length = static_cast<uint16_t>(pers.size());
        a.prediction_resistance = pr ? 1 : 0;
        return Zym2DrbgInit(&a);
    }
    StatusCode generate(uint64_t c, Bytes *out, bool pr = false) {
        DrbgGenerateArgs g{};
        g.context = c;
        g.session = s_;
        g.output = out->data();
        // The vector's size is the request: an empty one asks for zero bytes.
        g.output_length = static_cast<uint16_t>(out->size());
        g.prediction_resistance = pr ? 1 : 0;
        static const Bytes addin = text("more");
        g.additional_input = addin.data();
        g.additional_input_length = static_cast<uint16_t>(addin.size());
        return Zym2DrbgGenerate(&g);
    }
    StatusCode reseed(uint64_t c, const Bytes &entropy, bool pr = false) {
        DrbgReseedArgs r{};
        r.context = c;
        r.session = s_;
        r.entropy = entropy.empty() ? nullptr : entropy.data();
        r.entropy_length = static_cast<uint16_t>(entropy.size());
        r.prediction_resistance = pr ? 1 : 0;
        return Zym2DrbgReseed(&r);
    }
};

TEST_F(RandomDrbg, RandomBytes) {
    Bytes a(1000, 0), b(1000, 0);
    ASSERT_EQ(Zym2Random(s_, 0, 1000, a.data(), nullptr), 0u);
    ASSERT_EQ(Zym2Random(s_, 0, 1000, b.data(), nullptr), 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(1000, 0));
}

// Runs two contexts side by side, one seeded by the caller and one without supplied entropy but
// with prediction resistance, so each must keep its own state and settings.
TEST_F(RandomDrbg, InstantiateReseedGenerate) {
    uint64_t supplied = context(), own = context();
    ASSERT_EQ(init(supplied, repeat(0x42, 48), false), 0u);
    ASSERT_EQ(init(own, {}, true), 0u);
    Bytes a(100), b(100), c(100);
    ASSERT_EQ(generate(supplied, &a), 0u);
    ASSERT_EQ(generate(supplied, &b), 0u);
    ASSERT_EQ(generate(own, &c, true), 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(reseed(supplied, repeat(0x17, 32)), 0u);
    EXPECT_EQ(reseed(own, {}, true), 0u);
    ASSERT_EQ(generate(supplied, &a), 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(node_violations(), "");
}

// 326 (no bytes asked) returns 0; prediction resistance of a context made
// without it answers 322; a context without a DRBG 0x82.
TEST_F(RandomDrbg, StatusesByState) {
    uint64_t c = context();
    Bytes out(16);
    // Must come before init, while the context has no DRBG.
    EXPECT_EQ(generate(c, &out), 0x82u);
    ASSERT_EQ(init(c, repeat(0x42, 48), false), 0u);
    Bytes none;
    EXPECT_EQ(generate(c, &none), 0u) << "326 is taken as success";
    // The context was made with prediction resistance off, so generate and reseed are both refused
    // when they ask for it.
    EXPECT_EQ(generate(c, &out, true), 322u);
    EXPECT_EQ(reseed(c, {}, true), 322u);
    // 16 bytes are refused where the 48 above were accepted.
    EXPECT_EQ(init(c, repeat(0x42, 16), false), 0x81u) << "less entropy than the strength";
}

// The busy DRBG service comes from the node's answer faults.
TEST_F(RandomDrbg, BusyByFault) {
    uint64_t c = context();
    // Done before the fault is added: instantiation travels under the same 0x0101 word, so a fault
    // set earlier could be spent on it.
    ASSERT_EQ(init(c, {}, false), 0u);
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{'W', 0x0101};
    f.header_status = 321;
    sim_.node(0).faults().add(f);
    Bytes out(16);
    // The fault answers one request. The same call then succeeds, which shows that a busy answer
    // leaves the DRBG usable.
    EXPECT_EQ(generate(c, &out), 321u);
    EXPECT_EQ(generate(c, &out), 0u);
}

}  // namespace

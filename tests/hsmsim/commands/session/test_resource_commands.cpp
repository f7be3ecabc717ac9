// What a node offers the daemon's resource tracker beside the key store:
// a registration counted as logged in, the 3DES usage counter with its
// resets (a re-inserted masked object, the token key's refresh message),
// the refresh message itself, and the knobs on contexts; plain, as a
// direct client sends them.
#include "byte_order.h"
#include "key_fixture.h"
#include "msg_codec.h"

namespace simtest {
namespace {

constexpr uint64_t kKey = 0x0000000000120001ULL;

class ResourceCommands : public KeyFixture {
  protected:
    Caller c_;
    PlainHsmLink &l_ = c_.link;
    uint32_t &s_ = c_.session;

    // A link and an open session, without a login, on a node that counts
    // the registration as logged in, with `tweak` applied to its
    // configuration.
    void start_node(const std::function<void(hsmsim::NodeConfig &)> &tweak = {}) {
        hsmsim::NodeConfig c = family_node(0);
        c.registration_logged_in = true;
        if (tweak) tweak(c);
        start({c});
        link(l_);
        if (HasFatalFailure()) return;
        s_ = open(l_);
    }
    // A 3DES-CBC encryption of 16 bytes under `key`, its key handle in the
    // request part as the daemon sends it (the direct link leaves it out):
    // the header status; the ciphertext in *out.
    uint32_t des3(uint32_t session, uint64_t key, Bytes *out = nullptr) {
        TestRequest r = bare_request(0x48E, session, 16);
        r.req.req_class = 4;
        Bytes handle(8);
        for (int i = 0; i < 8; ++i) handle[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
        r.in = {Bytes(8, 0), handle, Bytes(16, 0xAB)};
        r.bind();
        r.req.param1 = r.req.param2 = 0;  // CBC
        r.req.key_handle = key;
        SerializeSpec spec{};
        spec.apply_in_used = 1;
        spec.inconn = ~uint64_t{0};
        uint8_t *msg = nullptr;
        size_t len = 0;
        EXPECT_EQ(zym2_serialize_request(&r.req, &spec, &msg, &len), 0u);
        bool sent = l_.conn().send_bytes(Bytes(msg, msg + len));
        std::free(msg);
        EXPECT_TRUE(sent);
        auto m = l_.conn().recv();
        if (!m) return 0xFFFFFFFFu;
        if (out) *out = m->body;
        return m->hdr.status;
    }
    uint32_t run(TestRequest &r) { return KeyFixture::run(c_, r); }
    uint32_t run(TestRequest &&r) { return KeyFixture::run(c_, r); }
    // The token key's refresh message on the management connection; the
    // 'l' answer.
    std::optional<TestMsg> refresh(uint64_t key) {
        DaemonMsgHeader h = make_header(20);
        h.cli_unique_value = key;
        h.inconn = ~0ull;
        Bytes body(24, 0);
        for (int i = 0; i < 8; ++i) body[i] = static_cast<uint8_t>(key >> (8 * i));
        body[8] = 0x11;
        body[16] = 0x22;
        EXPECT_TRUE(l_.conn().send(h, body));
        return l_.conn().recv_class('l');
    }
};

// The daemon deletes what its applications made; a key the node no longer
// holds answers 168, which the daemon takes as gone.
TEST_F(ResourceCommands, RegistrationCountedAsLoggedInReachesTheKeyStore) {
    start_node();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(run(handle_request(17, s_, kKey)), hsmsim::kHsmInvalidHandle);
    TestRequest alloc = context_request(1, s_, 0);
    EXPECT_EQ(run(alloc), 0u);
    Caller cu;
    sign_in(cu);
    ASSERT_FALSE(HasFatalFailure());
    uint64_t key = aes_key(cu, 32, false);
    TestRequest del = handle_request(17, cu.session, key);
    EXPECT_EQ(KeyFixture::run(cu, del), 0u);
    TestRequest again = handle_request(17, cu.session, key);
    EXPECT_EQ(KeyFixture::run(cu, again), hsmsim::kHsmInvalidHandle) << "deleted once";
    for (uint32_t status : {0x40000081u, 0x30000082u, 281u, 187u}) {
        hsmsim::AnswerFault f;
        f.command = hsmsim::CommandKey{'V', 17};
        f.hsm_status = status;
        sim_.node(0).faults().add(f);
        TestRequest told = handle_request(17, cu.session, aes_key(cu, 32, false));
        EXPECT_EQ(KeyFixture::run(cu, told), status) << "as the node is told";
    }
}

TEST_F(ResourceCommands, NotLoggedInWithoutTheSetting) {
    start({family_node(0)});
    link(l_);
    ASSERT_FALSE(HasFatalFailure());
    s_ = open(l_);
    EXPECT_EQ(run(handle_request(17, s_, kKey)), hsmsim::kHsmNotLoggedIn);
    TestRequest alloc = context_request(1, s_, 0);
    EXPECT_EQ(run(alloc), hsmsim::kHsmNotLoggedIn);
}

// 3DES uses of a key are counted per node; past the limit the node refuses
// with 153 until the key is refreshed by message 20 or comes back by a
// masked-object insert.
TEST_F(ResourceCommands, Des3UsageCounterAndItsResets) {
    hsmsim::NodeConfig cfg = family_node(0);
    cfg.des3_usage_limit = 2;
    start({cfg});
    sign_in(c_);
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t key = generate(c_, kMechDes3, secret_template(21, 24, false));
    const uint64_t other = generate(c_, kMechDes3, secret_template(21, 24, false));
    Bytes first, second;
    EXPECT_EQ(des3(s_, key, &first), 0u);
    EXPECT_EQ(first.size(), 16u) << "the ciphertext alone: no reply word";
    EXPECT_EQ(des3(s_, key, &second), 0u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(des3(s_, key), hsmsim::kHsmTooManyRecords);
    EXPECT_EQ(des3(s_, other), 0u) << "another key";

    TestRequest out = extract_request(240, s_, key, 5120);
    ASSERT_EQ(run(out), 0u);
    ASSERT_EQ(out.out.size(), 2u);
    ASSERT_EQ(run(handle_request(17, s_, key)), 0u);
    TestRequest in = insert_request(241, s_, key, out.out[1]);
    ASSERT_EQ(run(in), 0u);
    EXPECT_EQ(new_handle(in), key);
    EXPECT_EQ(des3(s_, key), 0u) << "the re-inserted key starts again";
    EXPECT_EQ(des3(s_, key), 0u);
    EXPECT_EQ(des3(s_, key), hsmsim::kHsmTooManyRecords);
    ASSERT_TRUE(refresh(key));
    EXPECT_EQ(des3(s_, key), 0u) << "refreshed";
}

TEST_F(ResourceCommands, RefreshMessageIsEchoedAsL) {
    start_node();
    ASSERT_FALSE(HasFatalFailure());
    std::optional<TestMsg> m = refresh(kKey);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->hdr.status, 0u);
    EXPECT_EQ(m->hdr.in_len, 24u);
    ASSERT_EQ(m->body.size(), 24u);
    EXPECT_EQ(m->body[0], 0x01);
    EXPECT_EQ(m->body[2], 0x12);
    EXPECT_EQ(m->body[8], 0x11);
    EXPECT_EQ(m->body[16], 0x22);
    struct Row {
        const char *name;
        std::optional<uint32_t> status;
        std::optional<size_t> len;
    } rows[] = {{"another status", 0x99u, std::nullopt},
                {"23 bytes", std::nullopt, 23},
                {"25 bytes", std::nullopt, 25}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        hsmsim::AnswerFault f;
        f.command = hsmsim::CommandKey{20, 0};
        f.header_status = r.status;
        f.body_len = r.len;
        sim_.node(0).faults().add(f);
        m = refresh(kKey);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->hdr.status, r.status.value_or(0));
        EXPECT_EQ(m->body.size(), r.len.value_or(24));
    }
}

TEST_F(ResourceCommands, ContextKnobs) {
    start_node([](hsmsim::NodeConfig &c) { c.context_low_bits = 0x3FF; });
    ASSERT_FALSE(HasFatalFailure());
    TestRequest alloc = context_request(1, s_, 0);
    ASSERT_EQ(run(alloc), 0u);
    uint64_t handle = rd_be64(alloc.out[0].data() + 16);
    EXPECT_EQ(handle & 0x3FF, 0x3FFu);
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{'Y', 2};
    f.hsm_status = 0x40000081;
    sim_.node(0).faults().add(f);
    EXPECT_EQ(run(context_request(2, s_, handle)), 0x40000081u) << "freed, answered otherwise";
    EXPECT_EQ(run(context_request(2, s_, handle)), hsmsim::kHsmInvalidHandle);
    TestRequest again = context_request(1, s_, 0);
    ASSERT_EQ(run(again), 0u);
    uint64_t other = rd_be64(again.out[0].data() + 16);
    EXPECT_EQ(run(context_request(2, s_, other & ~0x3FFull)), 0u) << "bits 0-9 ignored";
}

}  // namespace
}  // namespace simtest

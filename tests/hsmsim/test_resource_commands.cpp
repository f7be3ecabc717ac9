// The stand-ins a node offers the daemon's resource tracker until the key
// store exists: session-key delete, masked-object extract and insert, the
// 3DES usage counter, the token key's refresh message, and the knobs on
// contexts; plain, as a direct client sends them.
#include "byte_order.h"
#include "msg_codec.h"
#include "family_fixture.h"

namespace simtest {
namespace {

// Runs one simulated node per test and talks to it over a single plain link. A test first starts
// the node, which fills the link and session that later steps use, then builds requests with the
// static helpers and sends them through run, des3 or refresh. It judges the node by the returned
// status, by bytes at fixed offsets in the reply and by the node's log. Answer faults are added
// just before the request they should change, and the tests count on each being spent by that one
// answer.
constexpr uint64_t kKey = 0x0000000000120001ULL;

// The link and session belong to one test at a time, since gtest builds a new fixture object for
// each TEST_F. Requests go out one after another on that link, each waiting for its answer.
class ResourceCommands : public FamilyFixture {
  protected:
    PlainHsmLink l_;
    uint32_t s_ = 0;

    // A link and an open session on a node that counts the registration as
    // logged in, with `tweak` applied to its configuration.
    void start_node(const std::function<void(hsmsim::NodeConfig &)> &tweak = {}) {
        // The tweak runs last, so it can override anything set here, even the logged-in setting.
        hsmsim::NodeConfig c = family_node(0);
        c.registration_logged_in = true;
        if (tweak) tweak(c);
        start({c});
        link(l_);
        // A fatal assertion inside a helper only leaves that helper, so the session must not be
        // opened on a link that failed. Tests repeat the check after start_node for the same
        // reason.
        if (HasFatalFailure()) return;
        s_ = open(l_);
    }
    static TestRequest with_input(uint16_t opcode, uint32_t session, const Bytes &input,
                                  uint32_t reply_len, uint16_t req_class = 0) {
        TestRequest r = bare_request(opcode, session, reply_len);
        r.req.req_class = req_class;
        r.in.push_back(input);
        return r;
    }
    static TestRequest key_delete(uint32_t session, uint64_t key) {
        Bytes in(32, 0);
        // The handle fills the last 8 of the 32 input bytes, big-endian, at offsets 24 to 31. A
        // shorter input has no handle in it.
        put_be64(in.data() + 24, key);
        return with_input(17, session, in, 16);
    }
    static TestRequest insert(uint32_t session, uint64_t key, uint32_t flag) {
        // A 16-byte head of session, flag and key handle, all big-endian, then 40 zero bytes in
        // place of a masked object.
        Bytes in(16 + 40, 0);
        put_be32(in.data(), session);
        put_be32(in.data() + 4, flag);
        put_be64(in.data() + 8, key);
        return with_input(241, session, in, 16);
    }
    // A 3DES request with its key in the request part (the direct link
    // leaves the key out): the reply word, or the header status; the data
    // behind the reply word in *echo.
    uint32_t des3(uint32_t session, uint64_t key, Bytes *echo = nullptr) {
        TestRequest r = with_input(0x40E, session, Bytes(16, 0xAB), 32, 1);
        r.bind();
        r.req.key_handle = key;
        SerializeSpec spec{};
        spec.apply_in_used = 1;
        spec.inconn = ~uint64_t{0};
        uint8_t *msg = nullptr;
        size_t len = 0;
        // The serializer allocates the message; it is copied into Bytes for sending and must then
        // be released with free.
        EXPECT_EQ(zym2_serialize_request(&r.req, &spec, &msg, &len), 0u);
        bool sent = l_.conn().send_bytes(Bytes(msg, msg + len));
        std::free(msg);
        EXPECT_TRUE(sent);
        auto m = l_.conn().recv();
        // Two values outside the node's own statuses tell transport trouble apart: 0xFFFFFFFF when
        // no answer came, 0xFFFFFFFE when the body is too short for a reply word.
        if (!m) return 0xFFFFFFFFu;
        // Data starts at offset 16 of the body. With nothing behind that offset, the caller's
        // buffer keeps its old content.
        if (echo && m->body.size() > 16) echo->assign(m->body.begin() + 16, m->body.end());
        if (m->hdr.status) return m->hdr.status;
        return m->body.size() >= 4 ? rd_be32(m->body.data()) : 0xFFFFFFFEu;
    }
    // Takes a named request when the test reads its reply buffers afterwards; the overload below
    // takes temporaries whose status is all that matters.
    uint32_t run(TestRequest &r) { return plain(l_, r); }
    uint32_t run(TestRequest &&r) { return plain(l_, r); }
    // The token key's refresh message on the management connection; the
    // 'l' answer.
    std::optional<TestMsg> refresh(uint64_t key) {
        DaemonMsgHeader h = make_header(20);
        h.cli_unique_value = key;
        h.inconn = ~0ull;
        Bytes body(24, 0);
        // The body carries the handle least significant byte first, unlike the big-endian command
        // inputs: 0x120001 becomes 01 00 12 and five zeros. The marks at 8 and 16 make the other
        // two 8-byte words recognisable in the echo.
        for (int i = 0; i < 8; ++i) body[i] = static_cast<uint8_t>(key >> (8 * i));
        body[8] = 0x11;
        body[16] = 0x22;
        EXPECT_TRUE(l_.conn().send(h, body));
        return l_.conn().recv_class('l');
    }
};

TEST_F(ResourceCommands, KeyDeleteAnswersAndItsStatusKnob) {
    start_node();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(run(key_delete(s_, kKey)), 0u);
    EXPECT_EQ(run(with_input(17, s_, Bytes(8, 0), 16)), hsmsim::kHsmInvalidInput) << "no key";
    for (uint32_t status : {168u, 0x40000081u, 0x30000082u, 281u, 187u, 0x99u}) {
        hsmsim::AnswerFault f;
        f.command = hsmsim::CommandKey{'V', 17};
        f.hsm_status = status;
        sim_.node(0).faults().add(f);
        EXPECT_EQ(run(key_delete(s_, kKey)), status);
    }
    // Refused and faulted requests count too: one good delete, one without a key and six with a
    // set status make 8.
    EXPECT_EQ(sim_.log().count(0, 'V', 17).requests, 8u);
}

TEST_F(ResourceCommands, NotLoggedInWithoutTheSetting) {
    start({family_node(0)});
    link(l_);
    ASSERT_FALSE(HasFatalFailure());
    // Opening a session works without the login; only the commands sent on it are refused.
    s_ = open(l_);
    EXPECT_EQ(run(key_delete(s_, kKey)), hsmsim::kHsmNotLoggedIn);
    TestRequest alloc = context_request(1, s_, 0);
    EXPECT_EQ(run(alloc), hsmsim::kHsmNotLoggedIn);
}

TEST_F(ResourceCommands, ExtractGivesAMaskedObjectOfTheConfiguredLength) {
    start_node([](hsmsim::NodeConfig &c) { c.masked_object_len = 5112; });
    ASSERT_FALSE(HasFatalFailure());
    TestRequest r = with_input(240, s_, Bytes(24, 0), 8192);
    ASSERT_EQ(run(r), 0u);
    ASSERT_GE(r.out[0].size(), 20u);
    // The object's length is a big-endian word at offset 16, and the object itself follows from
    // offset 20.
    EXPECT_EQ(rd_be32(r.out[0].data() + 16), 5112u);
    EXPECT_EQ((5112 - 8) % 16, 0);
    // A short body, as a knob.
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{'V', 240};
    // Leaves the 20 bytes up to the object and 100 of its 5112 bytes.
    f.body_len = 20 + 100;
    sim_.node(0).faults().add(f);
    TestRequest cut = with_input(240, s_, Bytes(24, 0), 8192);
    ASSERT_EQ(run(cut), 0u);
    EXPECT_EQ(rd_be32(cut.out[0].data() + 16), 5112u) << "the word promises more than comes";
    EXPECT_EQ(cut.out[0][20 + 100], 0) << "nothing past the cut";
    EXPECT_EQ(run(insert(s_, kKey, 1)), 0u);
    // Taken just before the odd insert, so that only its own entry is measured. The node still
    // answers 0 to flag 2; the objection shows in the log alone.
    size_t violations = sim_.log().select(hsmsim::ObsKind::Violation).size();
    EXPECT_EQ(run(insert(s_, kKey, 2)), 0u);
    EXPECT_EQ(sim_.log().select(hsmsim::ObsKind::Violation).size(), violations + 1)
        << "the daemon inserts with flag 1";
}

// 3DES uses of a key are counted per node; past the limit the node refuses
// with 153 until the key is refreshed by message 20 or a re-insert.
TEST_F(ResourceCommands, Des3UsageCounterAndItsResets) {
    start_node([](hsmsim::NodeConfig &c) { c.des3_usage_limit = 2; });
    ASSERT_FALSE(HasFatalFailure());
    Bytes echo;
    EXPECT_EQ(des3(s_, kKey, &echo), 0u);
    EXPECT_EQ(echo, Bytes(16, 0xAB)) << "a stand-in answer: the data echoed";
    EXPECT_EQ(des3(s_, kKey), 0u);
    EXPECT_EQ(des3(s_, kKey), hsmsim::kHsmTooManyRecords);
    // Counts are kept per key, so a neighbouring handle still works while the first is exhausted.
    EXPECT_EQ(des3(s_, kKey + 1), 0u) << "another key";
    EXPECT_EQ(run(insert(s_, kKey, 1)), 0u);
    EXPECT_EQ(des3(s_, kKey), 0u);
    EXPECT_EQ(des3(s_, kKey), 0u);
    EXPECT_EQ(des3(s_, kKey), hsmsim::kHsmTooManyRecords);
    // Waiting for the answer ensures the node has handled the refresh before the next 3DES request
    // goes out.
    ASSERT_TRUE(refresh(kKey));
    EXPECT_EQ(des3(s_, kKey), 0u);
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
        // Plain messages are matched by message type with opcode 0, where HSM commands use their
        // class letter and opcode.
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
    // The fault changed only the answer: the context was really freed, so a second free finds no
    // such handle.
    EXPECT_EQ(run(context_request(2, s_, handle)), hsmsim::kHsmInvalidHandle);
    TestRequest again = context_request(1, s_, 0);
    ASSERT_EQ(run(again), 0u);
    uint64_t other = rd_be64(again.out[0].data() + 16);
    // Clears the ten low bits the node had set, for example ending 0x3FF becomes ending 0x000, and
    // the free must still find the context.
    EXPECT_EQ(run(context_request(2, s_, other & ~0x3FFull)), 0u) << "bits 0-9 ignored";
}

}  // namespace
}  // namespace simtest

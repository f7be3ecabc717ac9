// Session commands of the simulated HSM, sent plain as a direct client
// sends them: the round trip a management client runs, the application and
// nonce checks of open and close, closing all or a partition's sessions,
// session information, the end of a registration and the commands answered
// unsupported.
#include "family_fixture.h"

namespace simtest {
namespace {

using hsmsim::kHsmInvalidSession;

// Opens, uses and closes sessions on a one-node simulator and compares the status word that comes
// back with the expected one. A test starts the node, links a client, which registers an
// application, opens a session through that link and passes the handle on to the request builders.
// plain() sends a request and leaves the answer in its output buffers, from which new handles are
// read at offset 16. Handles belong to the link that opened them, so the tests with two links
// check both sides. The test of an ended registration uses raw channels instead, since it must
// close the management connection on its own.
constexpr uint32_t kAppNotRegistered = 0x8A, kUnsupported = 0x07, kBadPartition = 0xC5;

class Sessions : public FamilyFixture {};

TEST_F(Sessions, DirectClientRoundTrip) {
    start({family_node(0)});
    PlainHsmLink l;
    link(l);
    // A failed ASSERT inside link() returns from link() alone, so the test has to stop itself
    // before it uses a link that was not set up.
    ASSERT_FALSE(HasFatalFailure());
    uint32_t s = open(l);
    ASSERT_NE(s, kOpenFailed);
    // The mask keeps bits 14 to 29, where a handle carries its application's id. The low 14 bits
    // tell sessions of one application apart and are left out of the comparison.
    EXPECT_EQ(s & 0x3FFFC000, l.info().app_id & 0x3FFFC000) << "a session of the application";
    // The states follow PKCS #11 for read-write sessions: 2 is public, 3 a logged-in user, 4 a
    // logged-in officer.
    EXPECT_EQ(login_state(l, s), 2u);

    Bytes nonce;
    ASSERT_EQ(login(l, s, "cu1", "cu1-password", kCU, &nonce), 0u);
    EXPECT_EQ(nonce.size(), l.info().nonce.size());
    // The login answers a nonce of its own. It has the length of the registration nonce but must
    // not repeat it.
    EXPECT_NE(nonce, l.info().nonce);
    EXPECT_EQ(login_state(l, s), 3u);

    TestRequest alloc = context_request(1, s, 0);
    ASSERT_EQ(plain(l, alloc), 0u);
    uint64_t ctx = rd_be64(alloc.out[0].data() + 16);
    // A context address is nonzero, a multiple of 1024 and below 2^56. For example 0x400 would
    // pass, while 0x600 leaves 512 and fails.
    EXPECT_NE(ctx, 0u);
    EXPECT_EQ(ctx % 1024, 0u);
    EXPECT_LT(ctx, uint64_t{1} << 56);

    // The two 3s are the protocol version, which TLS puts in the first two bytes of the 48-byte
    // premaster secret; 3, 3 is TLS 1.2.
    TestRequest pms = premaster_request(s, ctx, 3, 3);
    ASSERT_EQ(plain(l, pms), 0u);
    EXPECT_EQ(pms.req.out_size[1], 48u);
    EXPECT_EQ(pms.out[1][0], 3);
    EXPECT_EQ(pms.out[1][1], 3);
    EXPECT_NE(pms.out[1], Bytes(48, 0));

    TestRequest free_ctx = context_request(2, s, ctx);
    EXPECT_EQ(plain(l, free_ctx), 0u);
    TestRequest out = logout_request(s);
    EXPECT_EQ(plain(l, out), 0u);
    // Logout ends the login and not the session: the state falls back from 3 to 2 and the handle
    // still works until the close.
    EXPECT_EQ(login_state(l, s), 2u);
    TestRequest close = close_session_request(s, l.info().nonce);
    EXPECT_EQ(plain(l, close), 0u);
    TestRequest info = session_info_request(s);
    EXPECT_EQ(plain(l, info), kHsmInvalidSession);
    // The whole text is compared, so this also shows that no earlier step of the round trip left a
    // violation. The one entry comes from asking about the closed session.
    EXPECT_EQ(violations(), "session information for session " + std::to_string(s) + "; ");
    hsmsim::CommandCount logins = sim_.log().count(0, 'V', 13);
    EXPECT_EQ(logins.requests, 1u);
    EXPECT_EQ(logins.answers, 1u);
    EXPECT_EQ(sim_.log().count(0, 'Y', 1).requests, 1u);
}

// Open and close name the application by its registration nonce: 4 bytes
// (inline on close) or longer (a nonce element on both).
TEST_F(Sessions, OpenAndCloseCheckTheApplicationAndItsNonce) {
    start({family_node(0)});
    for (uint16_t size : {4, 32}) {
        SCOPED_TRACE(testing::Message() << "nonce of " << size);
        PlainHsmLink l;
        link(l, 0, size);
        ASSERT_FALSE(HasFatalFailure());
        const Bytes &nonce = l.info().nonce;
        // The short nonce is a true prefix, 3 of 4 or 31 of 32 bytes, and the flipped one differs
        // in its last bit. A comparison that stopped early would accept one of them.
        Bytes flipped = nonce, short_nonce(nonce.begin(), nonce.end() - 1);
        flipped.back() ^= 0x01;
        // Adding 1 << 14 moves to the next application id, and the mask keeps a carry inside the
        // field: 0x3FFFC000 becomes 0x40000000 and then 0. The result therefore differs from the
        // link's own id in every case.
        uint32_t other_app = (l.info().app_id + (1u << 14)) & 0x3FFFC000;
        struct Open {
            const char *what;
            uint32_t app;
            Bytes nonce;
            uint32_t status;
        } opens[] = {{"flipped nonce", l.info().app_id, flipped, kAppNotRegistered},
                     {"short nonce", l.info().app_id, short_nonce, kAppNotRegistered},
                     {"another application", other_app, nonce, kAppNotRegistered},
                     {"its own", l.info().app_id, nonce, 0}};
        // The refused opens come before the valid one, which shows that a wrong nonce does not end
        // the registration.
        for (const Open &o : opens) {
            TestRequest r = open_session_request(o.app, o.nonce);
            EXPECT_EQ(plain(l, r), o.status) << o.what;
        }
        TestRequest v2 = open_session_request(l.info().app_id, nonce, 261);
        ASSERT_EQ(plain(l, v2), 0u);
        uint32_t s = rd_be32(v2.out[0].data() + 16);

        TestRequest wrong = close_session_request(s, flipped);
        EXPECT_EQ(plain(l, wrong), kAppNotRegistered);
        EXPECT_EQ(login_state(l, s), 2u) << "still open";
        // The same handle now closes with the right nonce, so the refusal above was about the
        // nonce. The repeat below fails on the handle, although its nonce is right.
        TestRequest right = close_session_request(s, nonce);
        EXPECT_EQ(plain(l, right), 0u);
        TestRequest again = close_session_request(s, nonce);
        EXPECT_EQ(plain(l, again), kHsmInvalidSession);
    }
}

// A session opened with the extra output answers 52 bytes; the handle is
// in the first 20.
TEST_F(Sessions, OpenWithTheExtraOutput) {
    start({family_node(0)});
    PlainHsmLink l;
    link(l);
    ASSERT_FALSE(HasFatalFailure());
    // The two outputs are 20 and 32 bytes, 52 together. The handle takes bytes 16 to 19, the end
    // of the first.
    TestRequest r = open_session_request(l.info().app_id, l.info().nonce, 36, true);
    ASSERT_EQ(plain(l, r), 0u);
    EXPECT_EQ(r.req.out_size[0], 20u);
    EXPECT_EQ(r.req.out_size[1], 32u);
    EXPECT_NE(rd_be32(r.out[0].data() + 16), 0u);
}

// Close all closes the sessions of one application; close partition
// sessions those of every application in the partition.
TEST_F(Sessions, CloseAllAndCloseByPartition) {
    start({family_node(0)});
    // Two links to one node are two registrations, so they have separate application ids in the
    // same partition.
    PlainHsmLink a, b;
    link(a);
    link(b);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t a1 = open(a), a2 = open(a), b1 = open(b);
    TestRequest all = close_all_request(a.info().app_id);
    EXPECT_EQ(plain(a, all), 0u);
    // Link a asks about its own handles here. An invalid session then means that it was closed,
    // not that it is foreign.
    for (uint32_t s : {a1, a2}) {
        TestRequest info = session_info_request(s);
        EXPECT_EQ(plain(a, info), kHsmInvalidSession);
    }
    EXPECT_EQ(login_state(b, b1), 2u) << "another application's session stays";

    // Closing all sessions leaves the registration in place, so a can open again. This session
    // gives the partition close one of another application to reach.
    uint32_t a3 = open(a);
    TestRequest other = partition_sessions_request(b1, "PARTITION_2");
    EXPECT_EQ(plain(b, other), kBadPartition);
    // The request names b1 as its session and closes that one too, along with a3 of the other
    // link.
    TestRequest mine = partition_sessions_request(b1, "PARTITION_1");
    EXPECT_EQ(plain(b, mine), 0u);
    TestRequest gone_a = session_info_request(a3), gone_b = session_info_request(b1);
    EXPECT_EQ(plain(a, gone_a), kHsmInvalidSession);
    EXPECT_EQ(plain(b, gone_b), kHsmInvalidSession);
}

// Another registration's session is foreign: no command of this one reaches it.
TEST_F(Sessions, AnotherApplicationsSessionIsForeign) {
    start({family_node(0)});
    PlainHsmLink a, b;
    link(a);
    link(b);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t theirs = open(b);
    // The close carries a's own valid nonce and the login cu1's password, so the foreign handle is
    // what these requests fail on.
    TestRequest requests[] = {session_info_request(theirs), logout_request(theirs),
                              close_session_request(theirs, a.info().nonce),
                              login_request(theirs, kCU, "cu1", block(a, theirs, "cu1-password"))};
    for (TestRequest &r : requests)
        EXPECT_EQ(plain(a, r), kHsmInvalidSession) << "opcode " << r.req.opcode;
    // State 2 shows that a's requests neither logged b's session in nor closed it.
    EXPECT_EQ(login_state(b, theirs), 2u);
}

TEST_F(Sessions, SessionInformationTellsWhoIsLoggedIn) {
    start({family_node(0)});
    PlainHsmLink l;
    link(l);
    ASSERT_FALSE(HasFatalFailure());
    struct Row {
        const char *user;
        uint32_t type;
        uint32_t state;
    } rows[] = {{"cu1", kCU, 3}, {"co1", kCO, 4}};
    for (const Row &r : rows) {
        // Login state belongs to a session. The one from the row before stays logged in, so this
        // row needs a new one.
        uint32_t s = open(l);
        ASSERT_EQ(login(l, s, r.user, std::string(r.user) + "-password", r.type), 0u) << r.user;
        TestRequest info = session_info_request(s);
        ASSERT_EQ(plain(l, info), 0u);
        EXPECT_EQ(rd_be32(info.out[0].data() + 16), 0u) << r.user;
        EXPECT_EQ(rd_be32(info.out[0].data() + 20), r.state) << r.user;
        // 6 is the sum of the PKCS #11 flags 4, serial session, and 2, read-write session.
        EXPECT_EQ(rd_be32(info.out[0].data() + 24), 6u) << "serial, read-write";
    }
}

// A registration ends with its management connection: a worker it leaves
// behind opens no session (one would never be closed), while the
// registration's opened sessions went with it.
TEST_F(Sessions, AnEndedRegistrationOpensNoSessions) {
    start({family_node(0)});
    Channel mgmt, w0;
    MgmtInfo info;
    handshake(mgmt, &info);
    worker(mgmt, w0, 0, info);
    ASSERT_FALSE(HasFatalFailure());
    std::string err;
    TestRequest before = open_session_request(info.app_id, info.nonce);
    // The open succeeds over the worker while the registration lives, so the later refusal on the
    // same connection comes from the ended registration.
    ASSERT_EQ(run_e2e(w0, before, &err), 0u) << err;
    uint32_t opened = rd_be32(before.out[0].data() + 16);

    mgmt.conn.close();
    // The simulator notices the close in its own time. Without this wait the next requests could
    // arrive while the registration still exists.
    ASSERT_TRUE(sim_.log().wait_for(
        [](const hsmsim::ObservationLog::Entries &all) {
            return std::any_of(all.begin(), all.end(), [](const hsmsim::Observation &o) {
                return o.kind == hsmsim::ObsKind::Closed && o.role == hsmsim::Role::Management;
            });
        },
        std::chrono::seconds(5)));
    TestRequest gone = session_info_request(opened);
    EXPECT_NE(run_e2e(w0, gone, &err), 0u) << "went with its registration";
    TestRequest after = open_session_request(info.app_id, info.nonce);
    EXPECT_EQ(run_e2e(w0, after, &err), kAppNotRegistered) << err;
}

TEST_F(Sessions, EncryptionAndServerParametersAreUnsupported) {
    start({family_node(0)});
    PlainHsmLink l;
    link(l);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t s = open(l);
    // Each row gives an opcode and the size of its first output buffer.
    struct Row {
        uint16_t opcode;
        uint32_t reply;
    } rows[] = {{12, 80}, {262, 4664}, {263, 80}};
    for (const Row &r : rows) {
        TestRequest req = bare_request(r.opcode, s, r.reply);
        req.in.push_back(Bytes(52, 0));
        EXPECT_EQ(plain(l, req), kUnsupported) << r.opcode;
        // The status has to agree in the three places a caller can find it: the result of the
        // call, the request's status field and the first word of the reply.
        EXPECT_EQ(req.req.status, kUnsupported) << r.opcode;
        EXPECT_EQ(req.reply_word(), kUnsupported) << r.opcode;
    }
}

}  // namespace
}  // namespace simtest

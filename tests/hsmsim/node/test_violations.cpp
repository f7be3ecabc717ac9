// The HSM side refuses what a faulty daemon would send, answers with an HSM
// status and records the violation: one row per mistake.
#include <cstring>

#include "sim_fixture.h"

namespace simtest {
namespace {

// Takes a fresh connection through the management steps up to a chosen one, sends a wrong message
// in its place, then checks the status answered and the text of the recorded violation. The step
// is found by comparing names, so the strings in the rows must match the step names exactly. Each
// row has its own connection and HsRun, while one node serves them all and its log is cleared in
// between. Two further tests cover a worker index used twice and a registration that is refused in
// its body instead of its header.
class Violations : public SimFixture {
  protected:
    // Runs the management steps before the one named `before` ("" = none).
    void run_until(HsRun &r, const std::string &before) {
        ASSERT_TRUE(connect(r.mgmt));
        for (const HsStep &s : management_steps(r.mgmt, e2e_config(), &r.info)) {
            // An empty name stops right after connecting. A name that matches no step would let
            // the whole handshake run.
            if (before.empty() || s.name == before) return;
            std::string err;
            // A failed ASSERT leaves only this helper, so the caller has to look at
            // HasFatalFailure before going on.
            ASSERT_TRUE(run_step(s, &err)) << err;
        }
    }
};

// Body of a 'K' message: application id at 0-3, master flag at 4, suite name from 5 with zeros
// after it. The name can have at most 103 characters, as the body is 108 bytes.
Bytes k_body(uint32_t app_id, uint8_t master, const char *suite) {
    Bytes k(108, 0);
    std::memcpy(k.data(), &app_id, 4);  // little-endian host
    k[4] = master;
    std::memcpy(k.data() + 5, suite, std::strlen(suite));
    return k;
}

// Passed through k_body on a little-endian host, a swapped id goes out big-endian: 0x0102 is sent
// as 00 00 01 02 instead of 02 01 00 00.
uint32_t swap32(uint32_t v) {
    return __builtin_bswap32(v);
}

// The master's authorize as a record whose two parameters are left 0.
void authorize_without_parameters(Channel &mgmt) {
    PacketFields f;
    f.session = mgmt.session;
    f.rlen = 16;
    f.opcode = 221;
    Bytes d(24, 0), tls;
    for (int i = 0; i < 4; ++i) {
        // The session id stands both at 12, as the master, and at 20, as the session to authorize,
        // because the master authorizes itself.
        d[12 + i] = static_cast<uint8_t>(mgmt.session >> (24 - 8 * i));
        d[20 + i] = d[12 + i];
    }
    std::string err;
    ASSERT_TRUE(mgmt.e2e->seal(request_packet(f, d), &tls, &err)) << err;
    DaemonMsgHeader h = request_header('V', 221, 0xFFFFFFFF);
    h.e2e_msg = 2;
    h.nonblocking = 1;
    mgmt.conn.send(h, request_record(++mgmt.send_seq, tls, 16));
}

TEST_F(Violations, MistakesAreRefusedWithAStatusAndObserved) {
    constexpr const char *kSuite = "ECDHE-RSA-AES256-GCM-SHA384";
    struct Row {
        const char *name;
        const char *before;  // management step the mistake replaces ("" = at once)
        // Receives the run so far, so a row can use the application id, partition or session that
        // earlier steps obtained.
        std::function<void(HsRun &)> send;
        // Expected answer: plain header status, or (e2e) plaintext status.
        bool e2e;
        uint32_t status;
        const char *violation;
    } rows[] = {
        {"0xF4 before version", "version",
         [](HsRun &r) { r.mgmt.conn.send(make_header(0xF4), Bytes(48, 0)); }, false,
         hsmsim::kHsmBadState, "not expected in stage fresh"},
        {"'K' as the first message", "version",
         [](HsRun &r) { r.mgmt.conn.send(make_header('K', 0, 1), k_body(1, 1, kSuite)); }, false,
         hsmsim::kHsmBadState, "not expected in stage fresh"},
        {"another daemon version", "version",
         [](HsRun &r) {
             // Differs from the accepted version bytes 2 9 7 2 only in the fourth.
             r.mgmt.conn.send(make_header(11), {2, 9, 7, 1, 0, 0, 0, 0});
         },
         false, 0x40000234, "daemon version"},
        {"0xF5 with an unknown token", "version",
         [](HsRun &r) { r.mgmt.conn.send(make_header(0xF5), Bytes(48, 7)); }, false,
         hsmsim::kHsmInvalidInput, "0xF5"},
        {"registration without its size parameters", "registration",
         [](HsRun &r) {
             Bytes body = registration_body(r.info.partition, 32);
             // The header status expected for this row is 0, so the mistake is seen in the
             // violation text alone.
             body[4] = body[6] = 0;
             r.mgmt.conn.send(request_header('V', 146), body);
         },
         false, 0, "parameters or buffers"},
        {"authorize without its size parameters", "authorize",
         [](HsRun &r) { authorize_without_parameters(r.mgmt); }, true, hsmsim::kHsmInvalidInput,
         "parameters 0/0"},
        {"'K' with the application id in wire order", "'K'",
         [](HsRun &r) {
             r.mgmt.conn.send(make_header('K', 0, 1), k_body(swap32(r.info.app_id), 1, kSuite));
         },
         false, hsmsim::kHsmInvalidInput, "byte order"},
        {"'K' as a worker on the management connection", "'K'",
         [](HsRun &r) {
             r.mgmt.conn.send(make_header('K', 0, 1), k_body(r.info.app_id, 0, kSuite));
         },
         false, hsmsim::kHsmInvalidInput, "master flag"},
        {"'K' with a CBC suite", "'K'",
         [](HsRun &r) {
             r.mgmt.conn.send(make_header('K', 0, 1),
                              k_body(r.info.app_id, 1, "ECDHE-RSA-AES256-SHA384"));
         },
         false, hsmsim::kHsmInvalidInput, "suite"},
        {"'K' without the handshake marker", "'K'",
         [](HsRun &r) { r.mgmt.conn.send(make_header('K'), k_body(r.info.app_id, 1, kSuite)); },
         false, hsmsim::kHsmInvalidInput, "marker"},
        {"authorize sent plain", "authorize",
         [](HsRun &r) { r.mgmt.conn.send(request_header('V', 221, 0xFFFFFFFF), Bytes(24, 0)); },
         false, hsmsim::kHsmBadState, "must come as a record"},
        {"HSM information before authorize", "authorize",
         [](HsRun &r) {
             // The end-to-end session is already set up at this point but not authorized, so the
             // request can be sealed and the refusal comes back sealed as well.
             std::string err;
             send_request(r.mgmt, request_header('V', 148), 0, 732, {}, &err);
         },
         true, hsmsim::kHsmInvalidSession, "unauthorized"},
        {"authorize of a session that is no worker", "HSM information",
         [](HsRun &r) {
             // The master is authorized by now and its id at 12-15 is right, so the refusal can
             // only concern the session named at 20-23.
             Bytes d(24, 0);
             for (int i = 0; i < 4; ++i)
                 d[12 + i] = static_cast<uint8_t>(r.mgmt.session >> (24 - 8 * i));
             d[23] = 0x55;  // a session nobody holds
             std::string err;
             send_request(r.mgmt, request_header('V', 221, 0), 0, 16, d, &err);
         },
         true, hsmsim::kHsmInvalidSession, "not a ready worker"},
        {"partition information for another partition", "partition information",
         [](HsRun &r) {
             Bytes d(36, 0);
             for (int i = 0; i < 4; ++i)
                 d[12 + i] = static_cast<uint8_t>(r.mgmt.session >> (24 - 8 * i));
             // Session and lengths are those of a good request; only the name is wrong.
             std::memcpy(d.data() + 20, "OTHER", 5);
             std::string err;
             send_request(r.mgmt, request_header('V', 162), 0, 264, d, &err);
         },
         true, hsmsim::kHsmInvalidPartition, "another partition"},
    };
    start_nodes(1);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim_.log().clear();
        HsRun r;
        run_until(r, row.before);
        // run_until may have given up half way, and its failed ASSERT does not end this test by
        // itself.
        ASSERT_FALSE(HasFatalFailure());
        row.send(r);
        auto m = r.mgmt.conn.recv();
        ASSERT_TRUE(m);
        if (row.e2e) {
            E2eAnswer a;
            std::string err;
            // open_answer accepts only header status 0, so a refusal inside the session carries
            // its status in the sealed plaintext.
            ASSERT_TRUE(open_answer(r.mgmt, *m, &a, &err)) << err;
            EXPECT_EQ(a.status, row.status);
        } else {
            EXPECT_EQ(m->hdr.status, row.status);
        }
        EXPECT_NE(violations().find(row.violation), std::string::npos) << violations();
    }
}

TEST_F(Violations, TwoWorkersWithOneIndexAreRefused) {
    start_nodes(1);
    Channel mgmt, w0, w1;
    MgmtInfo info, seen;
    handshake(mgmt, &info);
    worker(mgmt, w0, 0, info);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(connect(w1));
    std::string err;
    // The second worker has its own connection and session, so only the index clashes. The index
    // first reaches the node when the master authorizes the worker, which is why the error has to
    // name that step.
    EXPECT_FALSE(run_steps(worker_steps(mgmt, w1, 0, e2e_config(), &info, &seen), &err));
    EXPECT_NE(err.find("authorize"), std::string::npos) << err;
    EXPECT_NE(violations().find("worker index 0 already belongs"), std::string::npos)
        << violations();
}

TEST_F(Violations, RegistrationForAnotherPartitionAnswersItsStatusWord) {
    start_nodes(1);
    HsRun r;
    ASSERT_TRUE(connect(r.mgmt));
    std::string err;
    ASSERT_TRUE(run_step(version_step(r.mgmt, &r.info), &err)) << err;
    ASSERT_TRUE(run_step(details_step(r.mgmt, &r.info), &err)) << err;
    // Changed only after the details step has filled in the real name, so the registration is
    // otherwise as usual.
    r.info.partition = "OTHER";
    HsStep reg = register_step(r.mgmt, &r.info);
    // Sending and taking are called separately so that the raw answer can be looked at in between.
    ASSERT_TRUE(reg.send(&err));
    auto m = r.mgmt.conn.recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->hdr.status, 0u);
    ASSERT_GE(m->body.size(), 152u);
    // The refusal is a big-endian status word in body bytes 0-3, with the header status left 0;
    // byte 3 is its lowest byte.
    EXPECT_EQ(m->body[3], hsmsim::kHsmInvalidPartition);
    EXPECT_FALSE(reg.take(*m, &err));
    EXPECT_NE(violations().find("registration names partition"), std::string::npos);
}

}  // namespace
}  // namespace simtest

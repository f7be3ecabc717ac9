// The utility's client against three simulated nodes: start-up through
// node 0's utility port, members, membership refresh, session and mode
// rules, logout, and the answers the client must refuse.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "client_helpers.h"
#include "e2e_layer.h"
#include "mgmt_cluster_fixture.h"
#include "test_daemon_side.h"

namespace mgmttest {

// Table rows name only the fields they need.
#pragma clang diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace amberw;
using hsmsim::AnswerFault;
using hsmsim::ClusterEntry;
using hsmsim::Scope;
using hsmsim::Step;

// Picks the answer by handshake step, on the utility port only. All other fields keep their
// defaults, so the caller adds the damage itself, such as patches, body_len or times.
AnswerFault utility_fault(Step step) {
    AnswerFault f;
    f.step = step;
    f.scope = Scope::Utility;
    return f;
}

// Picks the answer by message class and opcode instead of by step. It serves commands sent after
// start-up, while utility_fault serves the handshake.
AnswerFault command_fault(uint8_t cls, uint16_t opcode) {
    AnswerFault f;
    f.command = hsmsim::CommandKey{cls, opcode};
    f.scope = Scope::Utility;
    return f;
}

class Startup : public MgmtCluster {};

TEST_F(Startup, NodeZeroAndItsTwoMembersGoEndToEnd) {
    std::string out;
    // One entry with default fields is enough: servers 1 and 2 are not configured here and come
    // from the cluster list that node 0 gives.
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    const uint16_t p0 = sim_->node(0).util_port(), p1 = sim_->node(1).util_port(),
                   p2 = sim_->node(2).util_port();
    // Each line is searched for on its own, so their order in the output is not checked. The
    // expected texts need the real ports, which is why these are read from the simulator first.
    for (const std::string &line :
         {std::string("\nConnecting to the server(s), it may take time\ndepending on the "
                      "server(s) load, please wait...\n"),
          "\nConnecting to 'server 0': hostname '127.0.0.1', port " + std::to_string(p0) + "...\n",
          std::string("Received server version : 2.09.07.02, SDK version: 2.09.07.02\n"),
          "Connected to 'server 0': hostname '127.0.0.1', port " + std::to_string(p0) + "...\n",
          std::string("\nE2E enabled on server 0(127.0.0.1)\n"),
          std::string("\nConnecting to servers in the cluster.\n"),
          "Connected to 'server 1': hostname '127.0.0.1', port " + std::to_string(p1) + "...\n",
          "Connected to 'server 2': hostname '127.0.0.1', port " + std::to_string(p2) + "...\n",
          std::string("\nE2E enabled on server 2(127.0.0.1)\n")})
        EXPECT_TRUE(has(out, line)) << line << "\nin:\n" << out;
    EXPECT_EQ(get_num_of_servers(), 3);
    // The lines above name end-to-end mode for servers 0 and 2 only; this loop covers server 1 as
    // well.
    for (int id = 0; id < 3; ++id) EXPECT_TRUE(e2e_active(id)) << id;
    EXPECT_EQ(clust_info.count, 3u);
    EXPECT_EQ(violations(), "");

    // An SDK request through the hook, end to end, on server 1.
    uint8_t info[248] = {};
    ASSERT_EQ(getPartitionInfo(server(1), server(1)->partition_name, info), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(info), "PARTITION_1");
    EXPECT_EQ(violations(), "");
    auto roles = sim_->log().select(hsmsim::ObsKind::Received);
    // An empty violation list would also result from a log that saw nothing, so at least one
    // message must have been received in the utility role.
    EXPECT_TRUE(std::any_of(roles.begin(), roles.end(),
                            [](const auto &o) { return o.role == hsmsim::Role::Utility; }));
}

TEST_F(Startup, FirstConfiguredNodeDownAndAMemberFailing) {
    sim_->node(0).set_refuse_connections(true);
    std::string out;
    // Node 0 is configured first and down; node 1 answers and lists node 0,
    // whose bring-up fails and keeps its slot; node 2 is connected from the list.
    ASSERT_EQ(connect({{0}, {1}, {2}}, &out), 0) << out;
    // Server ids follow the order of connection, not the node number: with node 0 down, node 1
    // becomes 'server 0'.
    EXPECT_TRUE(has(out, "Connected to 'server 0': hostname '127.0.0.1', port " +
                             std::to_string(sim_->node(1).util_port())))
        << out;
    // Only connected servers are counted. The failed member still holds a slot, so three slots are
    // in use and the count is 2.
    EXPECT_EQ(get_num_of_servers(), 2);
    // All nodes share one address, so the port is what tells them apart when a slot is looked up.
    int down = find_server_id("127.0.0.1", sim_->node(0).util_port());
    ASSERT_GE(down, 0) << out;
    EXPECT_FALSE(server(down)->connected);
    EXPECT_GE(find_server_id("127.0.0.1", sim_->node(2).util_port()), 0);
    // Node 1 holds id 0, which leaves ids 1 and 2 for the other two. If the failed node 0 took 1,
    // node 2 must be 2, and the other way round.
    EXPECT_EQ(find_server_id("127.0.0.1", sim_->node(2).util_port()), down == 1 ? 2 : 1);
    // The third configured entry was never tried on its own.
    EXPECT_FALSE(has(out, "Connecting to 'server 2': hostname '127.0.0.1', port " +
                              std::to_string(sim_->node(2).util_port()) + "...\n\nE2E"));

    // A refresh with an unchanged version leaves the failed member as it is.
    std::string refresh =
        captured([] { EXPECT_EQ(get_latest_cluster_info(kMembershipRefresh, true), 0); });
    EXPECT_FALSE(server(down)->connected);
    EXPECT_FALSE(has(refresh, "Updating Cluster Info."));
}

TEST_F(Startup, NoNodeReachable) {
    for (size_t i = 0; i < 3; ++i) sim_->node(i).set_refuse_connections(true);
    std::string out;
    EXPECT_EQ(connect({{0}}, &out), 1);
    EXPECT_TRUE(has(out, "No servers are reachable\n")) << out;
    EXPECT_EQ(get_num_of_servers(), 0);
}

class Membership : public MgmtCluster {};

// Works on its own copy of the simulator's entries and changes node 2's flag alone. Nothing
// reaches a node until the result is given to set_cluster_info.
std::vector<ClusterEntry> listing(hsmsim::Simulator &sim, bool node2_enabled) {
    std::vector<ClusterEntry> all = sim.cluster_entries();
    for (ClusterEntry &e : all)
        if (e.node_id == 2) e.enabled = node2_enabled;
    return all;
}

TEST_F(Membership, NewestVersionWinsTiesToTheLowerId) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    // Versions 7 and 7 over 6: server 1 (lower id) lists node 2 enabled,
    // server 2 lists it disabled; server 1's list is applied.
    sim_->node(0).set_cluster_info(6, listing(*sim_, true));
    sim_->node(1).set_cluster_info(7, listing(*sim_, true));
    sim_->node(2).set_cluster_info(7, listing(*sim_, false));
    out = captured([] { EXPECT_EQ(get_latest_cluster_info(kMembershipRefresh, true), 0); });
    EXPECT_TRUE(has(out, "Updating Cluster Info.\n")) << out;
    EXPECT_EQ(clust_info.version, 7);
    // Servers 1 and 2 both report version 7, so the version alone cannot show whose list was
    // applied. Server 2 staying up does, because its own list has it disabled.
    EXPECT_TRUE(e2e_active(2));
    EXPECT_EQ(get_num_of_servers(), 3);
}

TEST_F(Membership, DisabledMemberIsDroppedAndItsSlotFreed) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    // Looked up before the refresh, while the member still has a slot to be found in.
    int id = find_server_id("127.0.0.1", sim_->node(2).util_port());
    ASSERT_GE(id, 0);
    // One node with the newer list is enough, since the refresh applies the newest version it is
    // given.
    sim_->node(0).set_cluster_info(2, listing(*sim_, false));
    out = captured([] { EXPECT_EQ(get_latest_cluster_info(kMembershipRefresh, true), 0); });
    // A member disabled by the list loses its slot, so the pointer is null. A member that merely
    // failed to connect keeps its slot with connected false, as in
    // FirstConfiguredNodeDownAndAMemberFailing.
    EXPECT_EQ(server(id), nullptr) << out;
    EXPECT_EQ(get_num_of_servers(), 2);
}

TEST_F(Membership, FewerConnectedThanEnabledAsksUnlessInformation) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    // Refusing new connections before the disconnect keeps node 2 down, so two servers are
    // connected while the list still enables three.
    sim_->node(2).set_refuse_connections(true);
    disconnect_server(server(2));
    // The length 2 covers the letter and the newline without the terminating NUL. The stream is
    // opened for reading only, so the string literal is not written to despite the cast.
    FILE *answer = fmemopen(const_cast<char *>("n\n"), 2, "r");
    set_prompt_input(answer);
    // With false as second argument the shortfall leads to the question, and the answer "n" makes
    // the refresh return 1.
    out = captured([] { EXPECT_EQ(get_latest_cluster_info(kMembershipRefresh, false), 1); });
    // The prompt must let go of the stream before fclose, or a later question would read from a
    // closed file.
    set_prompt_input(nullptr);
    std::fclose(answer);
    EXPECT_TRUE(has(out,
                    "*************************CAUTION********************************\n"
                    "Few nodes in the cluster are down or disconnected\n"
                    "****************************************************************\n"
                    "\nDo you want to continue(y/n)?"))
        << out;
    // Node 2 is still down and no answer is supplied, so this returns 0 only because true
    // suppresses the question.
    out = captured([] { EXPECT_EQ(get_latest_cluster_info(kMembershipRefresh, true), 0); });
    EXPECT_FALSE(has(out, "CAUTION")) << out;
    EXPECT_EQ(get_latest_cluster_info(0, false), 0) << "other markers do nothing";
}

class Sessions : public MgmtCluster {};

TEST_F(Sessions, FipsAndPaymentModeMustAgree) {
    // node2 changes node 2 before the client connects; node2_connected and line are what the
    // client must then show for that server.
    struct Row {
        const char *name;
        std::function<void(hsmsim::Node &)> node2;
        bool node2_connected;
        const char *line;
    };
    // The modes of the servers already connected set the expected value. With fips states 2, 2 and
    // 0, node 2 is the one refused, and awpay 1 is refused against the 0 of the others. A zeroized
    // partition keeps its link but only in limited mode.
    const Row rows[] = {
        {"fips 2/2/0", [](hsmsim::Node &n) { n.update([](auto &c) { c.fips_state = 0; }); }, false,
         "Incorrect fips state: 0 received. Expected fips state: 2"},
        {"zeroized partition is exempt from fips",
         [](hsmsim::Node &n) { n.edit_state([](auto &s) { s.admin.zeroised = true; }); }, true,
         "\nServer 2(127.0.0.1) is in unencrypted mode now...\nrunning in limited commands mode\n"},
        {"awpay differs", [](hsmsim::Node &n) { n.update([](auto &c) { c.awpay_mode = 1; }); },
         false, "Incorrect awpay state: 1 received. Expected awpay state: 0"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts from a fresh set-up, since the change to node 2 and the connected
        // servers would otherwise carry over into the next row. googletest has already called
        // SetUp once before the body, so the fixture has to bear being set up again.
        SetUp();
        r.node2(sim_->node(2));
        std::string out;
        testing::internal::CaptureStderr();
        // Start-up succeeds even in the rows where node 2 is refused, because the other two
        // servers are connected.
        ASSERT_EQ(connect({{}}, &out), 0) << out;
        std::string err = testing::internal::GetCapturedStderr();
        int id = find_server_id("127.0.0.1", sim_->node(2).util_port());
        ASSERT_GE(id, 0);
        EXPECT_EQ(static_cast<bool>(server(id)->connected), r.node2_connected);
        // The two captured streams are joined so that the row need not say whether its line goes
        // to stdout or stderr.
        EXPECT_TRUE(has(out + err, r.line)) << out << err;
        TearDown();
    }
}

TEST_F(Sessions, NonceSizesAndALongNonceRefused) {
    for (int nonce : {4, 8, 128}) {
        SCOPED_TRACE(nonce);
        SetUp();
        std::string out;
        Entry e;
        e.nonce_size = nonce;
        ASSERT_EQ(connect({e}, &out), 0) << out;
        // The opened session is closed before the e2e session (4: nonce
        // inside the body; longer: the nonce element).
        EXPECT_TRUE(e2e_active(0));
        EXPECT_EQ(server(0)->sess.nonce.nonce_len, nonce);
        EXPECT_EQ(violations(), "");
        TearDown();
    }
    AnswerFault f = utility_fault(Step::Register);
    f.times = -1;
    // Two bytes at offset 20 become 0x0081, which is 129: one more than 128, the longest nonce
    // accepted in the loop above.
    f.patches = {{20, {0x00, 0x81}}};
    sim_->node(0).faults().add(f);
    std::string out;
    // Only one entry is configured, so when its registration is refused there is no server left
    // and start-up returns 1.
    EXPECT_EQ(connect({{}}, &out), 1);
    EXPECT_TRUE(has(out, std::string("\nappInit failed: ") + Zym2ResultAsString(0x44400085)))
        << out;
}

TEST_F(Sessions, NoOwnerCertificateFileMeansLimitedMode) {
    std::string out;
    Entry e;
    e.owner_cert = dir_->file("missing-owner.pem");
    // A missing file does not fail start-up: the server is connected, but without end-to-end
    // encryption and with limited_mode set.
    ASSERT_EQ(connect({e}, &out), 0) << out;
    EXPECT_TRUE(has(out, e.owner_cert + ",\npartition owner certificate not exist at given path\n"))
        << out;
    EXPECT_TRUE(has(out, "\nServer 0(127.0.0.1) is in unencrypted mode now...\n"));
    EXPECT_FALSE(e2e_active(0));
    EXPECT_EQ(server(0)->limited_mode, 1u);
}

TEST_F(Sessions, ForeignOwnerCaRefusesTheHsmCertificate) {
    std::string out;
    Entry e;
    // This file exists and can be read, but its CA did not issue the HSM's certificate. The
    // failure therefore comes from the certificate check and not from the missing-file path tested
    // above.
    e.owner_cert = pki_->e2e_foreign_ca_cert;
    ASSERT_EQ(connect({e}, &out), 0) << out;
    EXPECT_TRUE(has(out, "Certificate ERROR: [ ")) << out;
    EXPECT_TRUE(has(out, "\nenabled_e2e failed on server 0(127.0.0.1)\n")) << out;
    EXPECT_FALSE(e2e_active(0));
}

TEST_F(Sessions, LogoutWithMutualAuthTakes139AndReconnectsQuietly) {
    std::string out;
    Entry e;
    e.mutual = true;
    ASSERT_EQ(connect({e}, &out), 0) << out;
    ASSERT_TRUE(e2e_active(0));
    sim_->node(0).faults().add(command_fault(MSG_CLASS_MGMT, 14));
    AnswerFault f = command_fault(MSG_CLASS_MGMT, 14);
    f.hsm_status = 139;
    sim_->node(0).faults().clear();
    sim_->node(0).faults().add(f);
    // With mutual authentication the client takes status 139 as a completed logout and returns 0.
    // The checks below require the server to be end to end again, without the version line that a
    // first connection prints.
    out = captured([this] { EXPECT_EQ(logoutHSMCommand(server(0)), 0); });
    EXPECT_FALSE(has(out, "Received server version")) << out;
    EXPECT_FALSE(has(out, "logoutHSM failed")) << out;
    EXPECT_TRUE(e2e_active(0)) << out;

    // Without mutual authentication 139 is a failure.
    TearDown();
    SetUp();
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    // The same status is answered as before and only the entry's mutual flag differs, so the
    // change of result from 0 to 139 comes from that flag.
    sim_->node(0).faults().add(f);
    out = captured([this] { EXPECT_EQ(logoutHSMCommand(server(0)), 139); });
    EXPECT_TRUE(has(out, "logoutHSM failed: ")) << out;
}

class Answers : public MgmtCluster {};

TEST_F(Answers, AnswerOfAnotherOpcodeIsSkipped) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    AnswerFault f = command_fault(kRawClusterInfo, 0);
    f.other_opcode_first = true;
    sim_->node(0).faults().add(f);
    ClusterInfo info{};
    EXPECT_EQ(getClusterInfo(server(0), &info), 0);
    // The count of 3 shows that the client read on to the proper answer and did not decode the
    // first one as cluster information.
    EXPECT_EQ(info.count, 3u);
}

TEST_F(Answers, ShortServerInformationFailsTheHandshake) {
    AnswerFault f = utility_fault(Step::ServerDetails);
    f.times = -1;
    f.body_len = 40;
    sim_->node(0).faults().add(f);
    std::string out;
    // The information is part of the basic handshake, so the only configured server is lost and
    // start-up returns 1. A failed end-to-end handshake, by contrast, still lets start-up return
    // 0.
    EXPECT_EQ(connect({{}}, &out), 1);
    EXPECT_TRUE(has(out, "Server Handshake failed\n")) << out;
}

TEST_F(Answers, ClusterInfoPastItsTableIsRefused) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    // Each patch is an offset in the answer and the bytes to put there. The first row writes the
    // count 33, low byte first, at offset 8640; the second fills the 128 bytes from offset 0 with
    // 'a', leaving no terminator among them.
    const std::pair<const char *, std::vector<std::pair<size_t, std::vector<uint8_t>>>> rows[] = {
        {"count 33", {{8640, {33, 0, 0, 0, 0, 0, 0, 0}}}},
        {"host name without NUL", {{0, std::vector<uint8_t>(128, 'a')}}},
    };
    // Both rows share one connection, which works because a refused table does not cost the server
    // its link.
    for (const auto &[name, patches] : rows) {
        SCOPED_TRACE(name);
        AnswerFault f = command_fault(kRawClusterInfo, 0);
        f.patches = patches;
        sim_->node(0).faults().add(f);
        ClusterInfo info{};
        out = captured([&] { EXPECT_EQ(getClusterInfo(server(0), &info), -1); });
        EXPECT_TRUE(has(out, "getClusterInfo failed : invalid cluster information\n")) << out;
        // The record itself was sound and only its content was refused, so the server stays
        // connected. Damaged records, tested below, drop it.
        EXPECT_TRUE(server(0)->connected);
    }
}

// Short, replayed and skipped-ahead records (the node numbers its answer
// one past the one expected) all drop the server.
TEST_F(Answers, ShortReplayedOrSkippedRecordsDropTheServer) {
    for (auto kind : {hsmsim::RecordFaultKind::Short, hsmsim::RecordFaultKind::Replay,
                      hsmsim::RecordFaultKind::Skip}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // Each kind ends with server 0 dropped, so the next one needs a new connection.
        SetUp();
        std::string out;
        ASSERT_EQ(connect({{}}, &out), 0) << out;
        hsmsim::RecordFault rf;
        rf.kind = kind;
        rf.scope = Scope::Utility;
        rf.short_len = 16;
        sim_->node(0).faults().add(rf);
        uint8_t info[248];
        out = captured([&] {
            // The result is not looked at; the printed lines and the connected flag below decide
            // the test.
            getPartitionInfo(server(0), server(0)->partition_name, info);
            // A replay needs an earlier answer to repeat, so this kind gets a second request.
            if (kind == hsmsim::RecordFaultKind::Replay)
                getPartitionInfo(server(0), server(0)->partition_name, info);
        });
        EXPECT_TRUE(has(out,
                        "\nE2E decrypt failed. Disconnecting with 'server 0': hostname "
                        "'127.0.0.1', port "))
            << out;
        if (kind == hsmsim::RecordFaultKind::Replay)
            EXPECT_TRUE(has(out, "Received reply attack with seq no: ")) << out;
        if (kind == hsmsim::RecordFaultKind::Skip) {
            unsigned got = 0, expected = 0;
            size_t at = out.find("Received out of order resp with seq no: ");
            // Must stop the test here, because the next statement adds this position to the
            // buffer's address.
            ASSERT_NE(at, std::string::npos) << out;
            // sscanf returns the number of values read, so 2 means both sequence numbers were
            // found. It does not tell whether the text after the second one matched, so the
            // difference is checked separately below.
            ASSERT_EQ(std::sscanf(out.c_str() + at,
                                  "Received out of order resp with seq no: %u, expected seq no: "
                                  "%u, Diff: 1\n",
                                  &got, &expected),
                      2)
                << out;
            EXPECT_EQ(got, expected + 1) << out;
        }
        EXPECT_FALSE(server(0)->connected);
        TearDown();
    }
}

TEST_F(Answers, FinishFlightOfAnotherLengthFailsTheE2eHandshake) {
    AnswerFault f = utility_fault(Step::E2eFinish);
    f.body_len = 52;
    sim_->node(0).faults().add(f);
    std::string out;
    // The connection itself is made before the end-to-end handshake, so start-up still returns 0
    // although that handshake fails.
    ASSERT_EQ(connect({{0}}, &out), 0) << out;
    EXPECT_TRUE(has(out, "E2E failed: handshake failed\n")) << out;
    EXPECT_TRUE(has(out, "\nenabled_e2e failed on server 0(127.0.0.1)\n")) << out;
    EXPECT_FALSE(e2e_active(0));
}

class Keepalive : public MgmtCluster {};

TEST_F(Keepalive, IdleServersArePingedAndASilentOneDroppedAt19s) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    hsmsim::Liveness silent;
    // The node still logs the pings it receives but does not answer them, so it looks alive on the
    // wire and silent to the client.
    silent.ignore_pings = true;
    sim_->node(1).faults().set_liveness(silent);
    int id = find_server_id("127.0.0.1", sim_->node(1).util_port());
    size_t pings = sim_->log().select(hsmsim::ObsKind::Received, kRawPing).size();
    // The keepalive clock is moved by hand, in microseconds, so the test covers 19 seconds without
    // waiting for them.
    keepalive_clock_advance(6 * 1000000LL);
    out = captured([] {
        ping_servers();
        check_server_status();
    });
    // All three servers are pinged, the silent one included. At 6 seconds its silence is not yet
    // long enough to drop it.
    EXPECT_EQ(sim_->log().select(hsmsim::ObsKind::Received, kRawPing).size(), pings + 3);
    EXPECT_TRUE(server(id)->connected) << out;
    keepalive_clock_advance(13 * 1000000LL);
    out = captured([] { check_server_status(); });
    // 6 + 13 makes 19 seconds without a sign of life from node 1. The other two answered the ping
    // at 6 seconds, so they are only 13 seconds idle, and the exact comparison shows that no line
    // is printed for them.
    EXPECT_EQ(out, "Keepalive expired, disconnecting server[ 127.0.0.1 ]\n");
    EXPECT_FALSE(server(id)->connected);
    EXPECT_EQ(get_num_of_servers(), 2);
}

TEST_F(Keepalive, BusyServerCountsAsActive) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    // A request holding server 0 for 30 s: each tick finds it busy.
    std::lock_guard<std::mutex> busy(server(0)->mutex);
    // Six ticks of 5 seconds and one microsecond pass, a little over 30 seconds in all, well
    // beyond the 19 at which a silent server is dropped.
    for (int s = 0; s < 30; s += 5) {
        keepalive_clock_advance(5 * 1000000LL + 1);
        // These calls run on the thread that already holds server 0's mutex, so they must pass
        // over a busy server. Waiting for the lock would hang the test.
        out = captured([] {
            ping_servers();
            check_server_status();
        });
    }
    // out holds the last tick only. A drop in an earlier tick would show here, in the connected
    // flag.
    EXPECT_TRUE(server(0)->connected) << out;
    EXPECT_FALSE(has(out, "disconnecting server[ ")) << out;
}

TEST_F(Keepalive, KilledNodeIsDroppedAtItsNextPing) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    int id = find_server_id("127.0.0.1", sim_->node(2).util_port());
    sim_->node(2).set_down(true);
    keepalive_clock_advance(6 * 1000000LL);
    // check_server_status is not called, so the drop must come from the ping itself and not from
    // the keepalive limit.
    out = captured([] { ping_servers(); });
    EXPECT_TRUE(has(out, "Connection terminated for server 127.0.0.1 on port ")) << out;
    EXPECT_FALSE(server(id)->connected);
}

class Neighbours : public MgmtCluster {};

// The daemon's handshake on the same nodes' main ports is unchanged while
// the utility is connected.
TEST_F(Neighbours, DaemonOnTheMainPortIsUnaffected) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    simtest::Channel mgmt;
    std::string err;
    simtest::ClientTls tls{true, pki_->ca_path, pki_->client.cert, pki_->client.key};
    // This is port(), the daemon's port, and not util_port(), on a node to which the utility is
    // connected at the same time.
    ASSERT_TRUE(mgmt.conn.connect(sim_->node(0).port(), tls, &err)) << err;
    simtest::E2eClientConfig e2e;
    e2e.owner_ca = pki_->e2e_owner_ca;
    simtest::MgmtInfo info;
    EXPECT_TRUE(simtest::management_handshake(mgmt, e2e, &info, &err)) << err;
    // Checked before the raw message goes out, since that message adds a violation of its own.
    EXPECT_EQ(violations(), "");
    // And the utility's raw classes are refused there.
    EXPECT_TRUE(mgmt.conn.send(simtest::make_header(kRawClusterInfo), {}));
    auto answer = mgmt.conn.recv();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->hdr.status, 0u);
    EXPECT_TRUE(has(violations(), "off the utility channel"));
}

}  // namespace

}  // namespace mgmttest

namespace mgmttest {

namespace {

using namespace amberw;

class UtilityChannel : public MgmtCluster {
  protected:
    // A raw message on server 0's link under its mutex, as the request
    // channel sends them.
    void send_raw(uint8_t cls, const Bytes &body) {
        // Sends only and reads nothing back, so an answer, if there is one, is left for the next
        // reader. The lock ends with this call, which lets the next request take it. The body
        // length is cast to 16 bits, so bodies must stay below 65536 bytes.
        ServerConn *s = server(0);
        std::lock_guard<std::mutex> lock(s->mutex);
        Bytes msg = raw_message(cls, body.data(), static_cast<uint16_t>(body.size()));
        // A fatal assertion returns from this helper only; the calling test carries on after it.
        ASSERT_EQ(
            server_send_request(s, msg.data(), kModeRaw, 0, static_cast<uint32_t>(msg.size())), 0);
    }
};

// 249 hands the partition a password key and is not answered; a body of
// another length is a protocol violation. 35 answers its status only.
TEST_F(UtilityChannel, PasswordKeyAndStatus) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    Bytes body(48, 0);
    // Fills 32 bytes, 13 to 44, each with its own index, and leaves the other 16 at zero.
    for (size_t i = 13; i < 45; ++i) body[i] = static_cast<uint8_t>(i);
    send_raw(249, body);
    EXPECT_EQ(getServerStatus(server(0)), 0) << "the status answer is the next one read";
    EXPECT_EQ(violations(), "");
    auto acted = sim_->log().select(hsmsim::ObsKind::Acted, 249);
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(acted.empty());
    EXPECT_EQ(acted.back().note, "password key");
    send_raw(249, Bytes(47, 0));
    // The body of 47 bytes is recorded as a violation, yet the link still carries the next
    // request.
    EXPECT_EQ(getServerStatus(server(0)), 0);
    EXPECT_TRUE(has(violations(), "249 body of 47 bytes"));
}

// A second registration on the same connection is taken only once the
// partition is zeroized, and then replaces the first. One the node refuses
// leaves the first in place: its application id still opens a session.
TEST_F(UtilityChannel, RegistrationAgainAfterZeroize) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    ServerConn *s = server(0);
    uint32_t first = s->sess.app_id;
    // The partition is not zeroized yet, so a second registration is refused with 0x82.
    out = captured([s] { EXPECT_EQ(appInitCommand(s), 0x82); });
    sim_->node(0).edit_state([](hsmsim::HsmState &st) { st.admin.zeroised = true; });
    // Keeps the right partition name while a wrong one is put in place to make the node refuse the
    // registration. It is copied back before the session is opened.
    char partition[sizeof s->partition_name];
    std::memcpy(partition, s->partition_name, sizeof partition);
    std::snprintf(s->partition_name, sizeof s->partition_name, "other");
    out = captured([s] { EXPECT_NE(appInitCommand(s), 0); });
    std::memcpy(s->partition_name, partition, sizeof partition);
    // A refused registration must not overwrite the stored id, because the session opened next
    // depends on it.
    EXPECT_EQ(s->sess.app_id, first) << out;
    out = captured([s] { EXPECT_EQ(openSessionCommand(s), 0); });
    EXPECT_EQ(out, "");
    // With the right name and a zeroized partition the registration is taken, and the new id
    // replaces the first.
    out = captured([s] { EXPECT_EQ(appInitCommand(s), 0); });
    EXPECT_NE(s->sess.app_id, first) << out;
}

}  // namespace

}  // namespace mgmttest

namespace {

// An HSM whose end-to-end certificate has expired: the certificate error
// is printed and the server stays in limited-commands mode.
TEST(ExpiredE2eCertificate, RefusedWithTheCertificateError) {
    // Without this, writing to a connection that the other side has closed would end the whole
    // test program.
    std::signal(SIGPIPE, SIG_IGN);
    aw::TempDir dir("aw-mgmt-expired");
    aw::testpki::TestPki pki = aw::testpki::write_test_pki(dir.path());
    hsmsim::NodeConfig c;
    c.tls.cert = pki.server.cert;
    c.tls.key = pki.server.key;
    c.tls.client_ca = pki.ca_cert;
    c.e2e.cert = pki.e2e_server_expired.cert;
    c.e2e.key = pki.e2e_server_expired.key;
    c.e2e.owner_ca = pki.e2e_owner_ca;
    hsmsim::Simulator sim;
    std::string err;
    ASSERT_TRUE(sim.start({c}, &err)) << err;
    // This test has no fixture, so it prepares the TLS library and the SDK's request hook itself,
    // before connecting.
    amberw::ssl_library_init();
    kst_mgmt_request_handler_func_pointer = amberw::kst_mgmt_common_request_handler;
    std::string path = dir.file("conf.json");
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // written out and closed before parse_config opens it.
    std::ofstream(path) << "{\"servers\": [{\"enable\": \"yes\", \"hostname\": \"127.0.0.1\", "
                           "\"port\": "
                        << sim.node(0).util_port() << ", \"certificate\": \"" << pki.client.cert
                        << "\", \"pkey\": \"" << pki.client.key << "\", \"CAfile\": \""
                        << pki.ca_cert << "\", \"CApath\": \"" << pki.ca_path
                        << "\", \"owner_cert_path\": \"" << pki.e2e_owner_ca << "\"}]}";
    testing::internal::CaptureStdout();
    ASSERT_EQ(amberw::parse_config(path.c_str()), 0);
    // The expired certificate costs the server its end-to-end mode but not its connection, so the
    // result is 0.
    EXPECT_EQ(amberw::connect_to_servers(&amberw::conf), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(mgmttest::has(out, "Certificate ERROR: [ certificate has expired ] ")) << out;
    EXPECT_TRUE(mgmttest::has(out, "\nServer 0(127.0.0.1) is in unencrypted mode now...")) << out;
    // These are globals of the client. The servers are freed, the count is cleared and both modes
    // go back to -1, so that a later test in the same process does not measure its servers against
    // this node.
    amberw::free_all_servers();
    amberw::connected_servers_cnt = 0;
    amberw::g_fips_state = -1;
    amberw::g_awpay_state = -1;
}

}  // namespace

// The server handshake against injected faults, one row per fault: the
// line the daemon logs, the server's record left in state 9 with every
// connection closed, and the reconnect by a new record, whose handshake
// then completes (each fault fires once). Rows that the handshake must
// survive assert completion without a failure line instead.
#include "cluster_harness.h"

namespace awtest {
namespace {

using hsmsim::AnswerFault;
using hsmsim::Scope;
using hsmsim::Step;

// Fields not set here keep their AnswerFault defaults, so a row changes only what it is about.
// Scope::Any leaves the session open; rows that must hit one kind of connection pass Management or
// Worker.
AnswerFault fault(Step step, Scope scope = Scope::Any) {
    AnswerFault f;
    f.step = step;
    f.scope = scope;
    return f;
}

// The bytes are given in the order they go on the wire, so each row has to match the byte order of
// the field it patches.
AnswerFault patched(Step step, size_t offset, std::vector<uint8_t> bytes) {
    AnswerFault f = fault(step);
    f.patches.push_back({offset, std::move(bytes)});
    return f;
}

// The rows fill this by position, so a new field belongs at the end, with a default; one put in
// the middle would shift the values of the longer rows.
struct Row {
    const char *name;
    // A function rather than a finished fault, because the test decides when to build and arm it.
    std::function<AnswerFault()> make;
    std::string logged;             // the line (or part of it) the fault leads to
    bool survives = false;          // the handshake goes on
    int nodes = 1;                  // 2: the fault is armed on node 1
    bool worker_authorize = false;  // armed once the master session is authorized
    bool stalls = false;            // only the 120 s limit ends it
    std::function<void(hsmsim::NodeConfig &)> node_tweak = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of dumping
// the object's bytes.
void PrintTo(const Row &r, std::ostream *os) {
    *os << r.name;
}

const Row kRows[] = {
    {"version_status",
     [] {
         // The daemon logs this status in decimal, so 0x10 is expected as "error: 16".
         auto f = fault(Step::Version);
         f.header_status = 0x10;
         return f;
     },
     "failed. Command: 11, opcode: 0, error: 16"},
    {"f4_63_bytes",
     [] {
         auto f = fault(Step::ServerDetails);
         f.body_len = 63;
         return f;
     },
     "ERR: handle_server_details_msg: Invalid message:244 received of length 63 received"},
    {"f4_error_status",
     [] {
         auto f = fault(Step::ServerDetails);
         f.header_status = 0x82;
         return f;
     },
     "Received error:0x82 before completing handshake for msg_type:0xf4"},
    {"f4_node_id_32",
     [] {
         // The node id is read low byte first: {32, 0, 0, 0} is logged as 32.
         return patched(Step::ServerDetails, 16, {32, 0, 0, 0});
     },
     "ERR: handle_server_details_msg: Invalid node id:32 received from server [127.0.0.1:"},
    {"f4_name_without_nul", [] { return patched(Step::ServerDetails, 15, {'P'}); },
     "INF: app_init_to_hsm: **** initialize PPPPPPPPPPPPPPP\n", true, 1, false, false,
     [](hsmsim::NodeConfig &c) { c.partition = std::string(15, 'P'); }},
    {"register_status",
     [] {
         auto f = fault(Step::Register);
         f.hsm_status = 0xC5;
         return f;
     },
     "]: App Initialize failed 197 :"},
    {"register_nonce_129",
     [] {
         // High byte first, unlike the node id: {0, 129} is 129. With the next row it pins the
         // limit, since 128 completes and 129 fails.
         return patched(Step::Register, 20, {0, 129});
     },
     "appInit failed to server 127.0.0.1 due to"},
    {"register_nonce_128",
     [] {
         return patched(Step::Register, 20, {0, 128});
     },
     "Daemon APP INIT SUCCESS to server: 127.0.0.1", true},
    {"J_5_bytes",
     [] {
         auto f = fault(Step::E2eInit, Scope::Management);
         f.body_len = 5;
         return f;
     },
     "Received invalid E2E HS message: 74 of size: 5"},
    {"D_instead_of_J",
     [] {
         // Only the type changes; the length stays as the node built it, hence "size: 4" beside
         // 68, the code of 'D'.
         auto f = fault(Step::E2eInit, Scope::Management);
         f.msg_type = 'D';
         return f;
     },
     "Received invalid E2E HS message: 68 of size: 4"},
    {"G_50_bytes",
     [] {
         auto f = fault(Step::E2eFinish, Scope::Management);
         f.body_len = 50;
         return f;
     },
     "ERR: do_e2e_encryption_handshake: Handshake failed"},
    {"G_60_bytes",
     [] {
         auto f = fault(Step::E2eFinish, Scope::Management);
         f.body_len = 60;
         return f;
     },
     "INF: e2e_server_finish_msg: Handshake done, established SSL with firmware", true},
    {"management_busy",
     [] {
         auto f = fault(Step::HsmInfo);
         f.header_status = 187;
         return f;
     },
     "failed. Command: 86, opcode: 148, error: 187"},
    {"worker_busy_restarts",
     [] {
         // The same status 187 that ends the handshake in the management_busy row only makes a
         // worker's handshake start over, so this row survives.
         auto f = fault(Step::E2eHello, Scope::Worker);
         f.header_status = 187;
         return f;
     },
     "INF: client_server_e2e_worker_hs_sm: Retrying the e2e encryption on node 0 connid", true},
    {"hsm_info_status",
     [] {
         // The status is four bytes, high byte first, so 0x82 in the last one is logged as 130.
         return patched(Step::HsmInfo, 0, {0, 0, 0, 0x82});
     },
     "ERR: handle_hsm_info_response: GetHSMInfo failed 130 :"},
    {"worker_authorize_req_id",
     [] {
         // The master session's own authorize matches this step and scope too and would use up the
         // one-shot fault, so the row sets worker_authorize to have it armed later.
         auto f = fault(Step::Authorize, Scope::Management);
         f.req_id = 2;  // = workers
         return f;
     },
     "Invalid worker id:2 received from conn:", false, 1, true},
    {"fips_255", [] { return patched(Step::PartitionInfo, 64, {255}); },
     "Incorrect fips state: 255 received from node: 0"},
    {"fips_mismatch", [] { return patched(Step::PartitionInfo, 64, {3}); },
     "Incorrect fips state: 3 received from node: 1. Expected fips state: 2", false, 2},
    {"awpay_mismatch", [] { return patched(Step::PartitionInfo, 178, {1}); },
     "Incorrect awpay state: 1 received from node: 1. Expected awpay state: 0", false, 2},
    {"plain_authorize",
     [] {
         auto f = fault(Step::Authorize, Scope::Management);
         f.plain = true;
         return f;
     },
     "Unsupported command:86 (opcode: 221) received in non-E2E from server: 0", false, 1, false,
     true},
    {"hang_before_completion",
     [] {
         auto f = fault(Step::HsmInfo);
         f.unsolicited_before = 'p';
         return f;
     },
     "Received mgmt_cmd_tracker message[0x70] from server: [127.0.0.1 : "},
    {"cluster_info_during_handshake",
     [] {
         auto f = fault(Step::HsmInfo);
         f.unsolicited_before = 'U';
         return f;
     },
     "CLUSTER_INFO message received from server: [127.0.0.1 : ", true},
};

class HandshakeFault : public ClusterHarness, public testing::WithParamInterface<Row> {};

TEST_P(HandshakeFault, LogsFailsAndReconnects) {
    const Row &r = GetParam();
    use_offset_clock();
    ASSERT_NO_FATAL_FAILURE(start_sim(r.nodes, r.node_tweak));
    // The last node is the faulted one: 0 in a one-node row, 1 in a two-node row.
    const uint32_t node = static_cast<uint32_t>(r.nodes - 1);
    if (r.nodes == 2) sim_.node(0).faults().add(aw::announce_cluster());  // node 1 is faulted
    if (!r.worker_authorize) sim_.node(node).faults().add(r.make());
    // The faulted node refuses connections until the test holds the record
    // the fault is to fail: a test thread that looked only after the
    // failure would find the reconnect's record and take it for that one.
    ASSERT_TRUE(sim_.node(node).set_refuse_connections(true));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ServerCtx *first = nullptr;
    if (r.nodes == 2) {
        ASSERT_TRUE(wait_log(completed(0))) << log_text();
        ASSERT_TRUE(poll_until([&] { return (first = get_server_by_nodeid(1)) != nullptr; }));
    } else {
        // The node has refused every connection so far, so the record is taken from the head of
        // the daemon's list, under the list's lock because daemon threads use it too.
        ASSERT_TRUE(poll_until([&] {
            pthread_mutex_lock(&clust_srv_lock);
            first = clust_list ? server_of(clust_list) : nullptr;
            pthread_mutex_unlock(&clust_srv_lock);
            return first != nullptr;
        }));
    }
    // Its refused connect waits in the reconnect list, retried once the
    // clock has passed the reconnect interval.
    ASSERT_TRUE(poll_until([&] {
        // Waiting for the refusal to be logged makes sure the first attempt is over before the
        // node starts accepting.
        return count_log(r.nodes == 2 ? "to zombie list" : "Init connection ") > 0;
    })) << log_text();
    // The node must accept before the clock moves, or the retry that the move brings due could be
    // refused as well.
    ASSERT_TRUE(sim_.node(node).set_refuse_connections(false));
    advance_clock(Ms(2000));
    if (r.worker_authorize) {
        // The master session's authorize is answered before HSM information is asked.
        ASSERT_TRUE(sim_.log().wait_for(
            [](const hsmsim::ObservationLog::Entries &e) {
                // Opcode 148 is the HSM information request, the one named in the management_busy
                // row's log line.
                for (const auto &o : e)
                    if (o.kind == hsmsim::ObsKind::Received && o.header.opcode == 148) return true;
                return false;
            },
            Ms(30000)));
        sim_.node(node).faults().add(r.make());
    }
    ASSERT_TRUE(wait_log(r.logged)) << log_text();
    if (r.stalls) {
        // Real time for a wrong completion to show up; the jump of 121 s then takes the daemon's
        // clock past the 120 s limit.
        std::this_thread::sleep_for(Ms(300));
        EXPECT_EQ(count_log(completed(node)), 0u);
        advance_clock(Ms(121000));
        ASSERT_TRUE(
            wait_log("ERR: daemon_check_srv_status: Handshake not completed for server "
                     "[127.0.0.1:" +
                     std::to_string(sim_.node(node).port()) + "]"))
            << log_text();
    }
    // In a failing row this completion belongs to the reconnect, which meets no fault because the
    // first handshake used it up; in a surviving row it is the first handshake's own.
    ASSERT_TRUE(wait_log(completed(node))) << log_text();
    if (r.survives) {
        // Completion alone would also be reached through a reconnect, so the absence of failure
        // and reconnect lines is what proves that the first handshake went through.
        EXPECT_EQ(count_log("Handshake with server: " + std::to_string(node) + " ("), 0u)
            << log_text();
        EXPECT_EQ(count_log("into zombie list"), 0u) << log_text();
        return;
    }
    // The checks under this lock are EXPECT, not ASSERT: a failed ASSERT returns from the test at
    // once and would leave the mutex locked.
    pthread_mutex_lock(&first->mutex);
    EXPECT_EQ(first->state, SRV_DOWN);
    // A record that has already dropped its management connection counts as closed.
    EXPECT_EQ(first->mgmt_conn ? connection_isopen1(first->mgmt_conn) : 0, 0);
    pthread_mutex_unlock(&first->mutex);
    EXPECT_EQ(is_valid_connected_conn(first), 0);  // replaced by the reconnect's record
    EXPECT_GE(count_log("INF: kxm_reconnect_to_server: Trying to add server[127.0.0.1 : " +
                        std::to_string(sim_.node(node).port()) + "] into zombie list"),
              1u)
        << log_text();
    // The state is looked up by node id, so it comes from the record now serving the node, while
    // `first` stays down.
    EXPECT_EQ(state_of(node), SRV_READY);
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, HandshakeFault, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &i) { return i.param.name; });

}  // namespace
}  // namespace awtest

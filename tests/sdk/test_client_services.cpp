// The transport's own services against the fake daemon: one row per
// service and answer shape (right, empty, wrong length), checking the
// message the daemon saw, the caller's result and the printed text.
#include <functional>
#include <optional>

#include "transport_fixture.h"

namespace {

using fake::Action;
using fake::Message;

// A row is scripted when payload or status is set; with both unset the fake daemon gives its
// built-in answer. An empty vector is not the same as no value: it scripts a reply with zero
// payload bytes.
struct ServiceCase {
    const char *name;
    int operation;                                // the row's call type on the wire
    std::optional<std::vector<uint8_t>> payload;  // scripted reply payload
    std::optional<uint32_t> status;               // scripted reply status
    std::function<StatusCode()> call;
    StatusCode expected;
    const char *text;  // printed by the SDK, or ""
    std::function<void(const Message &)> check_sent;
};

void PrintTo(const ServiceCase &c, std::ostream *os) {
    *os << c.name;
}

// Shared by the rows because their lambdas capture nothing: call fills it and check_sent reads it
// afterwards. At 600 bytes it is longer than the largest reply asked for here, 528, so there are
// bytes behind every answer to check.
uint8_t g_block[600];

// Lengths are seen from the caller: out_len is what it wants back, in_len what it sends. The
// version exchange has 8 and 8, the PEK call 32 and 0. A request carries status 0.
void expect_header(const Message &m, uint8_t msg_type, uint16_t opcode, uint16_t out_len,
                   uint16_t in_len) {
    EXPECT_EQ(m.header.msg_type, msg_type);
    EXPECT_EQ(m.header.opcode, opcode);
    EXPECT_EQ(m.header.out_len, out_len);
    EXPECT_EQ(m.header.in_len, in_len);
    EXPECT_EQ(m.header.status, 0u);
}

// The sub-service number travels by pointer in the last argument and arrives at the daemon as the
// header's opcode. Pointing at the parameter is enough because the exchange ends before a2d
// returns.
StatusCode a2d(uint32_t sub) {
    return kxm_amberward_cli_send_daemon(g_block, CALL_A2D_SERVICE, 0, nullptr, &sub);
}

std::vector<uint8_t> bytes(size_t n, uint8_t v) {
    return std::vector<uint8_t>(n, v);
}

const ServiceCase kCases[] = {
    {"version", CALL_VERSION, std::nullopt, std::nullopt,
     [] { return get_peer_version_new(g_block); }, 0, "",
     [](const Message &m) {
         // Opcode 0xFF marks the calls that have no sub-service; the CALL_A2D_SERVICE rows carry
         // their number, such as 0, 2 or 3, instead.
         expect_header(m, 'U', 0xFF, 8, 8);
         EXPECT_EQ(m.body, (std::vector<uint8_t>{2, 9, 7, 2, 0, 0, 0, 0}));
         EXPECT_EQ(m.header.req_id, 0x40000000u);
         // Bytes 0-7 hold the daemon's reply, as the mismatch row shows with its 3 at byte 3. The
         // four version bytes the request carried follow at 8-11, then a zero.
         const uint8_t want[13] = {2, 9, 7, 2, 0, 0, 0, 0, 2, 9, 7, 2, 0};
         EXPECT_EQ(0, std::memcmp(g_block, want, sizeof want));
     }},
    {"version_mismatch", CALL_VERSION, std::vector<uint8_t>{2, 9, 7, 3, 0, 0, 0, 0},
     ZYM2_ERR_VERSION_MISMATCH, [] { return get_peer_version_new(g_block); },
     ZYM2_ERR_VERSION_MISMATCH, "", [](const Message &) { EXPECT_EQ(g_block[3], 3); }},
    {"audit_get_empty", CALL_A2D_SERVICE, std::nullopt, std::nullopt, [] { return a2d(0); },
     ZYM2_ERR_EMPTY_UDD, "",
     [](const Message &m) {
         // The caller gets an error and yet its buffer is written: 40 zero bytes replace the 0xEE
         // fill.
         expect_header(m, 'U', 0, 40, 0);
         EXPECT_EQ(std::vector<uint8_t>(g_block, g_block + 40), bytes(40, 0));
     }},
    {"audit_get_short_reply", CALL_A2D_SERVICE, bytes(12, 7), 0u, [] { return a2d(0); }, 0, "",
     [](const Message &) {
         // A short audit reply is accepted: 12 of the 40 bytes asked for are copied and the
         // thirteenth keeps its 0xEE. The PEK call, in contrast, refuses 31 bytes and copies
         // nothing.
         EXPECT_EQ(std::vector<uint8_t>(g_block, g_block + 13),
                   (std::vector<uint8_t>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 0xEE}));
     }},
    {"pek", CALL_A2D_SERVICE, std::nullopt, std::nullopt, [] { return Zym2GetPEK(g_block); }, 0, "",
     [](const Message &m) {
         expect_header(m, 'U', 2, 32, 0);
         // The 32 bytes run from 0xA0 to 0xBF, so first and last prove the whole range was copied;
         // byte 32 still has the fill, so nothing went past it.
         EXPECT_EQ(g_block[0], 0xA0);
         EXPECT_EQ(g_block[31], 0xA0 + 31);
         EXPECT_EQ(g_block[32], 0xEE);
     }},
    {"pek_wrong_length", CALL_A2D_SERVICE, bytes(31, 1), 0u, [] { return Zym2GetPEK(g_block); },
     ZYM2_ERR_INVALID_MSG, "\n\tReceived invalid response ",
     [](const Message &) { EXPECT_EQ(g_block[0], 0xEE); }},
    {"pek_empty", CALL_A2D_SERVICE, std::vector<uint8_t>{}, 0x40000040u,
     [] { return Zym2GetPEK2(g_block, 32); }, ZYM2_ERR_INVALID_MSG,
     "\n\tReceived empty response from the daemon ", nullptr},
    {"server_list", CALL_A2D_SERVICE, std::nullopt, std::nullopt,
     [] { return Zym2GetClusterInfo(reinterpret_cast<ClusterServerList *>(g_block)); }, 0, "",
     [](const Message &m) {
         expect_header(m, 'U', 3, 528, 0);
         auto *list = reinterpret_cast<ClusterServerList *>(g_block);
         // Three servers are listed and two are usable. Checking a field of the last entry and the
         // version behind the list also pins the record's layout.
         EXPECT_EQ(list->n_servers, 3);
         EXPECT_EQ(list->n_usable, 2);
         EXPECT_EQ(list->servers[0].flags, 0x0b);
         EXPECT_EQ(list->servers[1].flags, 0x03);
         EXPECT_EQ(list->servers[2].flags, 0x01);
         EXPECT_EQ(list->servers[2].handshake_ms, 3000u);
         EXPECT_EQ(list->sm_cluster_version, 7u);
     }},
    {"server_list_520_bytes", CALL_A2D_SERVICE, bytes(520, 1), 0u,
     [] { return Zym2GetClusterInfo(reinterpret_cast<ClusterServerList *>(g_block)); },
     ZYM2_ERR_INVALID_MSG, "Received invalid response", nullptr},
    {"server_list_empty", CALL_A2D_SERVICE, std::vector<uint8_t>{}, 0u,
     [] { return Zym2GetClusterInfo(reinterpret_cast<ClusterServerList *>(g_block)); },
     ZYM2_ERR_INVALID_MSG, "Received empty response from the daemon", nullptr},
    {"cluster_error", CALL_CLUSTER_ERROR, std::nullopt, std::nullopt,
     [] {
         // The query names the earlier request by an id in the block's first four bytes. The
         // transport puts it into the header's req_id in place of a fresh id, which the check
         // below relies on.
         uint32_t id = 0x40000005;
         std::memcpy(g_block, &id, 4);
         // The non-blocking argument is 1 here, but the message must go out with nonblocking 0:
         // this service is answered within the call.
         return kxm_amberward_cli_send_daemon(g_block, CALL_CLUSTER_ERROR, 1, nullptr, nullptr);
     },
     0, "",
     [](const Message &m) {
         // The 256 bytes asked for give 8 bytes to each of the 32 node entries.
         expect_header(m, 'U', 0xFF, 256, 0);
         EXPECT_EQ(m.header.req_id, 0x40000005u);  // the earlier request's id
         EXPECT_EQ(m.header.nonblocking, 0);
         auto *b = reinterpret_cast<ClusterErrorBlock *>(g_block);
         EXPECT_EQ(b->status, 0u);
         EXPECT_EQ(b->nodes[2].node_id, 2);
         EXPECT_EQ(b->nodes[2].status, 0x102);
         // Three nodes took part, 0 to 2, with status 0x100 plus the node number; the first unused
         // entry is marked by node_id -1.
         EXPECT_EQ(b->nodes[3].node_id, -1);
     }},
    {"cluster_error_empty", CALL_CLUSTER_ERROR, std::vector<uint8_t>{}, 0x40000047u,
     [] { return kxm_amberward_cli_send_daemon(g_block, CALL_CLUSTER_ERROR, 0, nullptr, nullptr); },
     0, "\n\tReceived empty cluster error info from the daemon\n\tMight not be a cluster operation",
     [](const Message &) {
         auto *b = reinterpret_cast<ClusterErrorBlock *>(g_block);
         // The reply's status lands in the block while the call itself returns 0, so a caller has
         // to look at both. Without a record the node entries get status -1 too, where unused
         // entries of a real record have status 0.
         EXPECT_EQ(b->status, 0x40000047u);
         EXPECT_EQ(b->nodes[0].node_id, -1);
         EXPECT_EQ(b->nodes[31].status, -1);
     }},
    {"health_dump", CALL_HEALTH_DUMP, std::nullopt, std::nullopt,
     [] { return kxm_amberward_cli_send_daemon(g_block, CALL_HEALTH_DUMP, 0, nullptr, nullptr); },
     0, "",
     [](const Message &m) {
         expect_header(m, 'V', 0xFF, 72, 0);
         // The last of the 72 bytes has arrived, and the byte behind it is untouched.
         EXPECT_EQ(g_block[71], 72);
         EXPECT_EQ(g_block[72], 0xEE);
     }},
    {"health_dump_empty", CALL_HEALTH_DUMP, std::vector<uint8_t>{}, 0u,
     [] { return kxm_amberward_cli_send_daemon(g_block, CALL_HEALTH_DUMP, 0, nullptr, nullptr); },
     0, "\nReceived empty response from the daemon ", nullptr},
    {"two_byte_query", CALL_TWO_BYTE_QUERY, std::nullopt, std::nullopt,
     [] {
         return kxm_amberward_cli_send_daemon(g_block, CALL_TWO_BYTE_QUERY, 0, nullptr, nullptr);
     },
     0, "",
     [](const Message &m) {
         expect_header(m, 'V', 0xFF, 2, 0);
         // Both reply bytes are copied in the order sent, and the third byte keeps the fill.
         EXPECT_EQ(g_block[0], 0x12);
         EXPECT_EQ(g_block[1], 0x34);
         EXPECT_EQ(g_block[2], 0xEE);
     }},
    {"query", CALL_QUERY, std::nullopt, std::nullopt,
     [] {
         // For this call the last argument is the message type itself: 'Z' goes in and must come
         // out as the header's msg_type, with no bytes in either direction.
         int type = 'Z';
         return kxm_amberward_cli_send_daemon(g_block, CALL_QUERY, 0, nullptr, &type);
     },
     0, "",
     [](const Message &m) {
         expect_header(m, 'Z', 0xFF, 0, 0);
         EXPECT_EQ(m.header.operation, CALL_QUERY);
     }},
};

class Services : public TransportTest, public testing::WithParamInterface<ServiceCase> {};

TEST_P(Services, MessageAnswerAndResult) {
    const ServiceCase &c = GetParam();
    start();
    // Scripting must come before the call, or the built-in answer would be sent instead. The match
    // is on the call type alone.
    if (c.payload || c.status) {
        Action a;
        a.payload = c.payload;
        a.status = c.status;
        fake::Match m;
        m.operation = c.operation;
        daemon().script(m, a);
    }
    // Wipes what the previous row left and gives the checks a known value: a byte still 0xEE was
    // not written.
    std::memset(g_block, 0xEE, sizeof g_block);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(), c.expected);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // An empty text is found at position 0 of any output, so a row with "" makes no demand on what
    // was printed.
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    auto got = daemon().received();
    // Exactly one message means nothing was resent or sent on the side. It is an ASSERT because
    // got[0] is read next.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.operation, c.operation);
    // The id stays 0 until the process takes on a client's unique info, which these rows do not
    // do.
    EXPECT_EQ(got[0].header.cli_unique_id, 0);
    // Rows without a message check have nullptr here; calling an empty std::function would throw.
    if (c.check_sent) c.check_sent(got[0]);
}

// The row's name becomes part of the test's name, so names must be unique and use letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Services, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TransportTest, AuditDataRoundTripOnTheThreadsConnection) {
    start();
    AuditUddRecord set{};
    set.length = 5;
    std::memcpy(set.data, "hello", 5);
    set.clear_on_use = 1;
    EXPECT_EQ(Zym2SetAuditUDD(&set), 0u);
    AuditUddRecord got{};
    EXPECT_EQ(Zym2GetAuditUDD(&got), 0u);
    // Comparing whole records, with the bytes behind "hello", works because both were
    // zero-initialised.
    EXPECT_EQ(0, std::memcmp(&got, &set, sizeof set));

    auto sent = daemon().received();
    ASSERT_EQ(sent.size(), 2u);
    // Setting is sub-service 1 and sends the 40-byte record with no reply payload; reading is
    // sub-service 0.
    EXPECT_EQ(sent[0].header.opcode, 1);
    EXPECT_EQ(sent[0].header.in_len, 40);
    EXPECT_EQ(sent[0].header.out_len, 0);
    EXPECT_EQ(0, std::memcmp(sent[0].body.data(), &set, 40));

    // Length 0 clears; 33 is refused before anything is sent.
    AuditUddRecord clear{};
    EXPECT_EQ(Zym2SetAuditUDD(&clear), 0u);
    EXPECT_EQ(Zym2GetAuditUDD(&got), ZYM2_ERR_EMPTY_UDD);
    AuditUddRecord too_long{};
    too_long.length = 33;
    EXPECT_EQ(Zym2SetAuditUDD(&too_long), 0x4000021Cu);
    // Four messages: set, get, clear, get. The record with length 33 added none.
    EXPECT_EQ(daemon().received().size(), 4u);
}

class ClusterErrorOfAnEarlierRequest : public TransportTest,
                                       public testing::WithParamInterface<bool> {};

// The query carries the earlier request's id; that request's own answer,
// still on its way, is not the cluster error record: it goes where it
// belongs (stored for a non-blocking request, dropped for a blocking one
// that timed out), and the query gets the record.
TEST_P(ClusterErrorOfAnEarlierRequest, LateAnswerOfThatRequestIsNotTheRecord) {
    bool nonblocking = GetParam();
    start();
    Action hold;
    // The first request's answer stays with the daemon until the query arrives, then goes out
    // ahead of the record. The query thus meets an answer with its own req_id that is not its own,
    // and the id alone cannot tell them apart.
    hold.hold = true;
    fake::Match earlier_op;
    earlier_op.opcode = 0x51;
    daemon().script(earlier_op, hold);
    Action release;
    release.release = Action::Release::Before;
    fake::Match query;
    query.msg_type = 'U';
    query.operation = CALL_CLUSTER_ERROR;
    daemon().script(query, release);

    EchoRequest earlier("the earlier request's answer");
    earlier.req.opcode = 0x51;
    if (nonblocking) {
        ASSERT_EQ(earlier.send(1), 0u);
    } else {
        // A transport second of 5 ms lets the blocking request time out quickly. It goes back to
        // 1000 before the query, which has to wait for its record.
        transport_set_second_ms(5);
        ASSERT_EQ(earlier.send(), 0x40000045u);
        transport_set_second_ms(1000);
    }

    // A blocking request that timed out keeps no id: it was the thread's first.
    uint32_t id = nonblocking ? earlier.req.req_id : 0x40000000u;
    ClusterErrorBlock b{};
    b.request_id = id;
    // A value the daemon does not send, so the 0 expected below must have been written by the
    // query.
    b.status = 0xEEEE;
    testing::internal::CaptureStdout();
    EXPECT_EQ(kxm_amberward_cli_send_daemon(&b, CALL_CLUSTER_ERROR, 0, nullptr, nullptr), 0u);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.status, 0u);
    for (int32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(b.nodes[i].node_id, i < 3 ? i : -1) << i;
        EXPECT_EQ(b.nodes[i].status, i < 3 ? 0x100 + i : 0) << i;
    }
    // The non-blocking request has a record waiting, so its answer is stored without a word and a
    // poll collects it.
    if (nonblocking) {
        EXPECT_EQ(out, "");
        EXPECT_EQ(Zym2CheckForCompletionCommon(id), 0u);
        EXPECT_EQ(earlier.answer(), "the earlier request's answer");
    } else {
        // Both numbers in the text are the same id, since the answer was dropped for its kind and
        // not for its id.
        std::string dropped =
            "Invalid req_id " + std::to_string(id) + " actual " + std::to_string(id);
        EXPECT_NE(out.find(dropped), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClusterErrorOfAnEarlierRequest, testing::Values(false, true),
                         [](const auto &info) { return info.param ? "nonblocking" : "blocking"; });

TEST_F(TransportTest, ServiceArgumentsCheckedBeforeSending) {
    start();
    uint8_t buf[64];
    // Sub-services 0 to 3 are used in this file; 4 is the first number past them.
    uint32_t unknown = 4;
    EXPECT_EQ(kxm_amberward_cli_send_daemon(buf, CALL_A2D_SERVICE, 0, nullptr, &unknown),
              0x40000048u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kxm_amberward_cli_send_daemon(buf, CALL_A2D_SERVICE, 0, nullptr, nullptr),
              0x4000004Bu);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: invalid argument passed");
    // The key needs 32 bytes, so a buffer of 31 is refused before sending, with the code that the
    // over-long audit record gets.
    EXPECT_EQ(Zym2GetPEK2(buf, 31), 0x4000021Cu);
    // The earlier version exchange is refused by the transport.
    EXPECT_EQ(get_peer_version(buf), 0x40000048u);
    // The buffer is filled before the transport refuses the call; here the version starts at byte
    // 2, not at byte 0 as in the newer exchange.
    EXPECT_EQ(buf[2], 2);
    EXPECT_EQ(buf[3], 9);
    EXPECT_TRUE(daemon().received().empty());
}

}  // namespace

// Answers of a ready server reach an application only through the pending
// entry the daemon made for the request: the header's `inconn` is a value
// the server echoes and is never followed. One table of answers, fed to the
// connection-event callback as they would arrive on a server connection.
// An answer's plaintext, and the plain handshake answers that carry the
// server's secrets, are wiped before they are freed. The requests a server
// owes are counted out once, however answers, sends and drops interleave.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <cstring>
#include <ostream>

#include "../daemon/daemon_test_util.h"
#include "app_intake.h"
#include "daemon_globals.h"
#include "freed_block_watch.h"
#include "net_internal.h"
#include "pending_reqs.h"
#include "reply_delivery.h"
#include "server_callbacks.h"
#include "server_ctx.h"

namespace awtest {
namespace {

constexpr uint64_t kForged = 0x4141414141414141ULL;

class ReplyDelivery : public testing::Test {
  protected:
    TempDir dir_;
    LogFile log_{dir_.path()};
    event_base *base_ = event_base_new();
    bufferevent *pair_[2] = {nullptr, nullptr};
    ServerCtx *server_ = nullptr;
    Connection *server_conn_ = conn_alloc();
    Connection *app_conn_ = conn_alloc();

    void SetUp() override {
        ASSERT_EQ(init_global_locks(), 0);
        ServerEntry e{};
        strcpy(e.hostname, "127.0.0.1");
        e.port = 1;
        e.nodeid = 3;
        e.address_family = AF_INET;
        e.enabled = 1;
        ASSERT_EQ(add_new_server(&server_, &e, "daemontoserver", 1), 0);
        server_->state = SRV_READY;
        server_conn_->conn_type = ConnType::Outgoing;
        server_conn_->owner = server_;
        ASSERT_EQ(bufferevent_pair_new(base_, 0, pair_), 0);
        bufferevent_enable(pair_[1], EV_READ);
        app_conn_->conn_type = ConnType::App;
        app_conn_->buf_ev = pair_[0];
        app_conn_->is_open = 1;
        app_conn_->state = ConnState::Active;
    }
    void TearDown() override {
        release_server_list();
        app_conn_->buf_ev = nullptr;
        conn_free_record(app_conn_);
        conn_free_record(server_conn_);
        bufferevent_free(pair_[0]);
        bufferevent_free(pair_[1]);
        event_base_free(base_);
        destroy_global_locks();
    }

    // Feeds one answer with `in_len` zero bytes of body; returns what is
    // left in the server connection's input.
    size_t feed(DaemonMsgHeader h, uint16_t in_len = 0) {
        h.in_len = in_len;
        evbuffer *in = evbuffer_new();
        evbuffer_add(in, &h, sizeof h);
        std::vector<uint8_t> body(in_len, 0);
        if (in_len) evbuffer_add(in, body.data(), in_len);
        uint8_t first[sizeof h];
        memcpy(first, &h, sizeof h);
        kxm_amberward_daemon_connevcb(CONN_EVENT_DATA, server_conn_, in, first);
        size_t left = evbuffer_get_length(in);
        evbuffer_free(in);
        return left;
    }
    // The header-only reply the application connection got, if any.
    bool app_reply(DaemonMsgHeader *out) {
        event_base_loop(base_, EVLOOP_NONBLOCK);
        evbuffer *in = bufferevent_get_input(pair_[1]);
        if (evbuffer_get_length(in) < sizeof *out) return false;
        evbuffer_remove(in, out, sizeof *out);
        return true;
    }
    static DaemonMsgHeader answer(uint64_t inconn, uint64_t cookie) {
        DaemonMsgHeader h{};
        h.msg_type = 'V';
        h.opcode = 36;
        h.req_id = 77;
        h.inconn = inconn;
        h.cli_unique_value = cookie;
        return h;
    }
};

TEST_F(ReplyDelivery, OnlyThroughThePendingEntry) {
    struct Row {
        const char *name;
        uint64_t inconn;
        bool tracked;        // an entry exists and its cookie is echoed
        uint64_t cookie;     // echoed when not tracked
        const char *logged;  // besides the skip line
    } rows[] = {
        {"untracked, inconn forged", kForged, false, 0, ""},
        {"unknown cookie", kForged, false, 0x4242, "Invalid pending req from Server: 3"},
        {"tracked, inconn forged", kForged, true, 0, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        DaemonMsgHeader h = answer(r.inconn, r.cookie);
        if (r.tracked) {
            DaemonMsgHeader req = answer(reinterpret_cast<uintptr_t>(app_conn_), 0);
            enqPendingReq(server_, &req, app_conn_, nullptr);
            ASSERT_NE(req.cli_unique_value, 0u);
            h.cli_unique_value = req.cli_unique_value;
        }
        EXPECT_EQ(feed(h, 8), 0u);  // taken off whole
        DaemonMsgHeader got{};
        bool replied = app_reply(&got);
        std::string log = log_.text();
        EXPECT_NE(log.find("Received success non-E2E response for command:0x24(0x56) from "
                           "Server:3"),
                  std::string::npos);
        if (r.tracked) {
            ASSERT_TRUE(replied);  // to the entry's connection, whatever inconn says
            EXPECT_EQ(got.req_id, 77u);
            EXPECT_EQ(got.status, 0x4000004Cu);  // a success must arrive end to end
            EXPECT_EQ(got.in_len, 0u);
            EXPECT_EQ(server_->pending_root, nullptr);
        } else {
            EXPECT_FALSE(replied);
            EXPECT_NE(log.find("Skipping reply to app:0x4141414141414141 for command:0x24(0x56) "
                               "on response from Server:3"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find(r.logged), std::string::npos) << log;
        }
    }
}

// An undecryptable answer (no e2e session on the connection) is not
// delivered either, and the server is set to reconnect.
TEST_F(ReplyDelivery, UndecryptableAnswerReconnectsAndDeliversNothing) {
    DaemonMsgHeader h = answer(kForged, 0);
    h.e2e_msg = 2;
    EXPECT_EQ(feed(h, 40), 0u);
    DaemonMsgHeader got{};
    EXPECT_FALSE(app_reply(&got));
    EXPECT_EQ(server_->state, SRV_RECONNECT_PENDING);
    EXPECT_NE(log_.text().find("Skipping reply to app:0x4141414141414141"), std::string::npos)
        << log_.text();
}

// Whichever way a decrypted answer goes, its payload is wiped before it is
// freed.
TEST_F(ReplyDelivery, AnswerPayloadIsWipedOnEveryPath) {
    if (!FreedBlockWatch::available()) GTEST_SKIP() << "needs a sanitizer's free hook";
    const std::vector<uint8_t> secret = {'u', 'n', 'w', 'r', 'a', 'p', 'p', 'e',
                                         'd', '-', 'k', 'e', 'y', '-', '4', '2'};
    struct Row {
        const char *name;
        uint64_t inconn;
        bool tracked;
        uint32_t status;
        uint16_t opcode;
    } rows[] = {
        {"the daemon's own request", ~0ull, false, 0, 36},
        {"untracked", kForged, false, 0, 36},
        {"delivered", kForged, true, 0, 36},
        {"failed command", kForged, true, 0x2B, 36},
        {"HSM information, busy", kForged, true, 187, 148},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        DaemonMsgHeader h = answer(r.inconn, 0);
        h.opcode = r.opcode;
        h.status = r.status;
        h.e2e_msg = 2;
        if (r.tracked) {
            DaemonMsgHeader req = answer(reinterpret_cast<uintptr_t>(app_conn_), 0);
            enqPendingReq(server_, &req, app_conn_, nullptr);
            h.cli_unique_value = req.cli_unique_value;
        }
        auto *payload = static_cast<uint8_t *>(malloc(secret.size()));
        memcpy(payload, secret.data(), secret.size());
        {
            FreedBlockWatch watch(secret);
            process_e2e_decrypted_response(server_conn_, &h, payload,
                                           static_cast<uint32_t>(secret.size()));
            EXPECT_TRUE(watch.saw_free_of(payload));
            EXPECT_EQ(watch.leaks(), 0u);
        }
        DaemonMsgHeader got{};
        EXPECT_EQ(app_reply(&got), r.tracked);
        event_base_loop(base_, EVLOOP_NONBLOCK);
        evbuffer_drain(bufferevent_get_input(pair_[1]), 1 << 20);
    }
}

// The 0xF4 answer (PEK and daemon token) and the registration answer
// (nonce) arrive plain during the handshake: their message is wiped too.
TEST_F(ReplyDelivery, PlainHandshakeAnswerIsWiped) {
    if (!FreedBlockWatch::available()) GTEST_SKIP() << "needs a sanitizer's free hook";
    const std::vector<uint8_t> secret = {'p', 'a', 'r', 't', 'i', 't', 'i', 'o',
                                         'n', '-', 'P', 'E', 'K', '-', '4', '2'};
    server_->state = SRV_MGMT_UP;
    server_->mgmt_conn = server_conn_;
    server_->mgmt_stage = 16;  // expecting nothing more: the answer is only taken off
    DaemonMsgHeader h{};
    h.msg_type = 0xF4;
    h.in_len = 64;
    std::vector<uint8_t> msg(sizeof h + h.in_len, 0);
    memcpy(msg.data(), &h, sizeof h);
    memcpy(msg.data() + sizeof h + 24, secret.data(), secret.size());
    evbuffer *in = evbuffer_new();
    // By reference: the only copy the daemon makes is its own.
    evbuffer_add_reference(in, msg.data(), msg.size(), nullptr, nullptr);
    {
        FreedBlockWatch watch(secret);
        kxm_amberward_daemon_connevcb(CONN_EVENT_DATA, server_conn_, in, msg.data());
        EXPECT_EQ(watch.leaks(), 0u);
    }
    EXPECT_EQ(evbuffer_get_length(in), 0u);
    evbuffer_free(in);
    server_->mgmt_conn = nullptr;
}

// A dropped server connection answers the requests sent on it as server
// lost, while the server keeps its others; a context free sent there stays
// pending: the server may still have carried it out, and its answer must
// not claim success.
TEST_F(ReplyDelivery, DroppedConnectionAnswersItsRequestsButNotAFree) {
    Connection *other = conn_alloc();
    DaemonMsgHeader on_conn = answer(reinterpret_cast<uintptr_t>(app_conn_), 0);
    enqPendingReq(server_, &on_conn, app_conn_, nullptr, false, server_conn_);
    DaemonMsgHeader elsewhere = answer(reinterpret_cast<uintptr_t>(app_conn_), 0);
    elsewhere.req_id = 78;
    enqPendingReq(server_, &elsewhere, app_conn_, nullptr, false, other);
    DaemonMsgHeader free_hdr = answer(reinterpret_cast<uintptr_t>(app_conn_), 0);
    free_hdr.msg_type = 'Y';
    free_hdr.opcode = 2;
    free_hdr.req_id = 79;
    free_hdr.in_len = HSM_REQ_PART_SIZE;
    std::vector<uint8_t> message(sizeof free_hdr + HSM_REQ_PART_SIZE, 0);
    memcpy(message.data(), &free_hdr, sizeof free_hdr);
    enqPendingReq(server_, &free_hdr, app_conn_, message.data(), false, server_conn_);
    ASSERT_NE(on_conn.cli_unique_value, 0u);
    ASSERT_NE(elsewhere.cli_unique_value, 0u);
    ASSERT_NE(free_hdr.cli_unique_value, 0u);

    answer_requests_sent_on(server_, server_conn_);
    DaemonMsgHeader got{};
    ASSERT_TRUE(app_reply(&got));
    EXPECT_EQ(got.req_id, 77u);
    EXPECT_EQ(got.status, static_cast<uint32_t>(ZYM2_CLUSTER_SERVER_LOST));
    EXPECT_FALSE(app_reply(&got)) << "only the request sent on the dropped connection";
    PendingReqInfo info{};
    EXPECT_FALSE(get_pending_req_info(server_, on_conn.cli_unique_value, &info));
    EXPECT_TRUE(get_pending_req_info(server_, elsewhere.cli_unique_value, &info));
    EXPECT_TRUE(get_pending_req_info(server_, free_hdr.cli_unique_value, &info));
    conn_free_record(other);
}

// The counts of crypto and session-key commands outstanding on a server
// (which wake and put to sleep the server-state job) are taken back once
// for each request that was counted, whichever of its answer, the drop of
// its connection or its failed send comes first, and in whatever order they
// interleave.
class OutstandingCounts : public ReplyDelivery {
  protected:
    Connection *other_ = conn_alloc();
    uint32_t next_id_ = 100;

    void TearDown() override {
        conn_free_record(other_);
        ReplyDelivery::TearDown();
    }
    struct Counts {
        int32_t crypto;
        int32_t keygen;
        bool operator==(const Counts &o) const {
            return crypto == o.crypto && keygen == o.keygen;
        }
        friend std::ostream &operator<<(std::ostream &os, const Counts &c) {
            return os << "crypto " << c.crypto << ", session key " << c.keygen;
        }
    };
    Counts counts() {
        pthread_mutex_lock(&server_->stats_mutex);
        Counts c{server_->pending_crypto, server_->pending_sess_keygen};
        pthread_mutex_unlock(&server_->stats_mutex);
        return c;
    }
    // A request recorded as sent on `on`, as the routing does before the
    // send; `counted`: also queued, as the send does once it is written.
    DaemonMsgHeader request(uint8_t type, uint16_t opcode, Connection *on, bool counted) {
        DaemonMsgHeader h = answer(reinterpret_cast<uintptr_t>(app_conn_), 0);
        h.msg_type = type;
        h.opcode = opcode;
        h.req_id = next_id_++;
        enqPendingReq(server_, &h, app_conn_, nullptr, false, on);
        EXPECT_NE(h.cli_unique_value, 0u);
        if (counted) update_server_pending_cmd_stats(&h, server_);
        return h;
    }
    // The server's failure answer to `req`, as echoed.
    static DaemonMsgHeader failed(DaemonMsgHeader req) {
        req.status = 0x10;
        return req;
    }
    bool invalid_logged() {
        std::string log = log_.text();
        return log.find("Invalid pending crypto request") != std::string::npos ||
               log.find("Invalid pending session key generation request") != std::string::npos;
    }
};

// The connection drops between the recording of a request and its send:
// the drop must not take back a count the send never made, nor may a send
// that still got written count a request nobody will answer.
TEST_F(OutstandingCounts, DropBetweenRecordAndSend) {
    struct Row {
        const char *name;
        uint8_t type;
        uint16_t opcode;
        bool written;  // the send still went out after the drop
        bool other;    // another request outstanding on another connection
    } rows[] = {
        {"crypto, send failed", 'W', 0x10, false, true},
        {"crypto, send written", 'W', 0x10, true, false},
        {"session key, send failed", 'V', 15, false, true},
        {"session key, send written", 'V', 15, true, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        DaemonMsgHeader kept{};
        if (r.other) kept = request(r.type, r.opcode, other_, true);
        const Counts before = counts();
        DaemonMsgHeader dropped = request(r.type, r.opcode, server_conn_, false);
        answer_requests_sent_on(server_, server_conn_);
        DaemonMsgHeader got{};
        ASSERT_TRUE(app_reply(&got));
        EXPECT_EQ(got.status, static_cast<uint32_t>(ZYM2_CLUSTER_SERVER_LOST));
        EXPECT_EQ(counts(), before);
        if (r.written) update_server_pending_cmd_stats(&dropped, server_);
        EXPECT_EQ(counts(), before);
        if (r.other) {
            EXPECT_EQ(feed(failed(kept)), 0u);
            ASSERT_TRUE(app_reply(&got));
            EXPECT_EQ(got.req_id, kept.req_id);
        }
        EXPECT_EQ(counts(), (Counts{0, 0}));
        EXPECT_FALSE(invalid_logged()) << log_.text();
        EXPECT_EQ(server_->pending_root, nullptr);
    }
}

// An answer races the drop of the connection its request went out on: the
// drop's walk comes before the answer is handled, or between the answer's
// taking back of its count and the look-up of its entry, or the answer is
// handled before the send counted its request. Either way the request is
// taken back once and answered once.
TEST_F(OutstandingCounts, AnswerRacingTheDrop) {
    enum Order { kWalkFirst, kWalkBetween, kAnswerBeforeCount };
    struct Row {
        const char *name;
        Order order;
    } rows[] = {
        {"answer after the walk", kWalkFirst},
        {"walk between the answer's count and its look-up", kWalkBetween},
        {"answer before the send counted", kAnswerBeforeCount},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        DaemonMsgHeader kept = request('W', 0x10, other_, true);
        DaemonMsgHeader raced = request('W', 0x10, server_conn_, r.order != kAnswerBeforeCount);
        DaemonMsgHeader got{};
        switch (r.order) {
            case kWalkFirst:
                answer_requests_sent_on(server_, server_conn_);
                EXPECT_EQ(counts().crypto, 1);
                EXPECT_EQ(feed(failed(raced)), 0u);
                break;
            case kWalkBetween: {
                // What the dispatcher does with the answer, step by step.
                DaemonMsgHeader h = failed(raced);
                reset_server_pending_cmd_stats(&h, server_, 1);
                answer_requests_sent_on(server_, server_conn_);
                Connection *app = nullptr;
                EXPECT_EQ(deqPendingReq(server_, &h, 1, &app), -1);
                break;
            }
            case kAnswerBeforeCount: {
                DaemonMsgHeader h = failed(raced);
                reset_server_pending_cmd_stats(&h, server_, 1);
                update_server_pending_cmd_stats(&raced, server_);
                Connection *app = nullptr;
                EXPECT_EQ(deqPendingReq(server_, &h, 1, &app), 0);
                EXPECT_EQ(app, app_conn_);
                sendErrorToApp(app, &h, h.status);
                break;
            }
        }
        ASSERT_TRUE(app_reply(&got));
        EXPECT_EQ(got.req_id, raced.req_id);
        EXPECT_FALSE(app_reply(&got)) << "answered once";
        EXPECT_EQ(counts().crypto, 1) << "the other request is still outstanding";
        EXPECT_EQ(feed(failed(kept)), 0u);
        ASSERT_TRUE(app_reply(&got));
        EXPECT_EQ(counts().crypto, 0);
        EXPECT_FALSE(invalid_logged()) << log_.text();
        EXPECT_EQ(server_->pending_root, nullptr);
    }
}

// A request of a cluster-wide operation stays recorded when its connection
// drops (the operation's own time limit ends it), but nothing can answer it
// any more: what its send counted is taken back at the drop, once.
TEST_F(OutstandingCounts, ClusterOperationRequestOnADroppedConnection) {
    struct Row {
        const char *name;
        uint8_t type;
        uint16_t opcode;
    } rows[] = {
        {"crypto", 'W', 0x10},
        {"session key", 'V', 15},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        DaemonMsgHeader h = answer(reinterpret_cast<uintptr_t>(app_conn_), 0);
        h.msg_type = r.type;
        h.opcode = r.opcode;
        h.req_id = next_id_++;
        h.op_ctx = 0x5150;  // never followed here: no answer reaches its operation
        enqPendingReq(server_, &h, app_conn_, nullptr, false, server_conn_);
        ASSERT_NE(h.cli_unique_value, 0u);
        update_server_pending_cmd_stats(&h, server_);
        EXPECT_FALSE(counts() == (Counts{0, 0}));
        answer_requests_sent_on(server_, server_conn_);
        DaemonMsgHeader got{};
        EXPECT_FALSE(app_reply(&got)) << "its operation answers it";
        EXPECT_NE(server_->pending_root, nullptr) << "its operation's entry stays";
        EXPECT_EQ(counts(), (Counts{0, 0}));
        answer_requests_sent_on(server_, server_conn_);
        EXPECT_EQ(counts(), (Counts{0, 0}));
        EXPECT_FALSE(invalid_logged()) << log_.text();
        Connection *app = nullptr;
        EXPECT_EQ(deqPendingReq(server_, &h, 1, &app), 0);
    }
}

// The send counts its request only after it was written: by then the
// request may have been answered, and its entry's memory (the cookie) taken
// by a new request of another kind. The late count must not settle on the
// new request's entry, where nothing would ever take it back.
TEST_F(OutstandingCounts, LateCountOnACookieNowNamingAnotherRequest) {
    struct Row {
        const char *name;
        uint8_t type;
        uint16_t opcode;
        uint8_t next_type;
        uint16_t next_opcode;
        bool next_sent;  // else its send fails and its entry is taken back
    } rows[] = {
        {"crypto, then a plain request", 'W', 0x10, 'V', 36, true},
        {"crypto, then a session key", 'W', 0x10, 'V', 15, true},
        {"session key, then crypto", 'V', 15, 'W', 0x10, true},
        {"crypto, then crypto", 'W', 0x10, 'W', 0x10, true},
        {"crypto, then crypto not sent", 'W', 0x10, 'W', 0x10, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        DaemonMsgHeader first = request(r.type, r.opcode, server_conn_, false);
        EXPECT_EQ(feed(failed(first)), 0u);
        DaemonMsgHeader got{};
        ASSERT_TRUE(app_reply(&got));
        DaemonMsgHeader next = request(r.next_type, r.next_opcode, server_conn_, false);
        // The allocator gave the answered entry's memory to the next one.
        DaemonMsgHeader late = first;
        late.cli_unique_value = next.cli_unique_value;
        update_server_pending_cmd_stats(&late, server_);
        if (r.next_sent) {
            update_server_pending_cmd_stats(&next, server_);
            EXPECT_EQ(feed(failed(next)), 0u);
            ASSERT_TRUE(app_reply(&got));
            EXPECT_EQ(got.req_id, next.req_id);
        } else {
            Connection *app = nullptr;
            EXPECT_EQ(deqPendingReq(server_, &next, 1, &app), 0);
        }
        EXPECT_EQ(counts(), (Counts{0, 0}));
        EXPECT_FALSE(invalid_logged()) << log_.text();
        EXPECT_EQ(server_->pending_root, nullptr);
    }
}

}  // namespace
}  // namespace awtest

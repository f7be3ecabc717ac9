// The client transport against the fake daemon: one connection per thread,
// late, cut, duplicated, misnumbered and byte-by-byte answers, peer loss,
// an absent daemon, non-blocking requests with poll and collect, id wrap,
// key-handle requests, the time limits, streams left out of step, and the
// wiping of what a request or an answer held.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "../daemon_server/freed_block_watch.h"
#include "thread_conn.h"
#include "transport_fixture.h"

namespace {

using namespace std::chrono_literals;
using fake::Action;
using fake::Gate;
using fake::Match;

constexpr uint32_t kClientTransportPending = 0x40000080;
// Bounds waits that normally end at once, so that a lost event fails the test instead of hanging
// it.
constexpr auto kClientTransportLong = 30s;

// The transport prints through stdio, so the buffer is flushed before the captured text is
// fetched.
std::string captured() {
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

Match client_transport_opcode(int op) {
    Match m;
    m.opcode = op;
    return m;
}

// The calling thread's connection record (to read or set its counters).
ThreadConn *own_conn() {
    // The table is looked up under its lock. The record is still usable after the lock is
    // released, because it belongs to the calling thread.
    std::lock_guard<std::mutex> sync(sync_free_cli_th_tbl_lock);
    ThreadConn *c = nullptr;
    // Connects if the thread has no record yet, so a test can set the id counters before its first
    // request.
    EXPECT_EQ(get_thread_info_and_create(&c), 0u);
    return c;
}

class ManyThreads : public TransportTest, public testing::WithParamInterface<bool> {};

TEST_P(ManyThreads, EachThreadHasItsOwnConnectionAndItsOwnAnswers) {
    fake::Options o;
    o.tcp = GetParam();
    start(o);
    constexpr int kThreads = 8, kRequests = 40;
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed; the main thread reads them
    // after the joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kRequests; ++i) {
                // The text names thread and request, so an answer delivered to the wrong caller
                // differs from what that caller sent.
                EchoRequest r("thread " + std::to_string(t) + " request " + std::to_string(i));
                if (r.send() != 0 || r.req.status != 0 ||
                    r.answer() != std::string(r.in.begin(), r.in.end()))
                    ++failures[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

    // One connection per thread (plus the starting thread's), each thread's
    // requests all on its own.
    EXPECT_EQ(daemon().accepted(), kThreads + 1u);
    std::map<std::string, std::set<uint64_t>> conns_of_thread;
    for (const auto &m : daemon().received()) {
        auto in = m.inputs();
        ASSERT_EQ(in.size(), 1u);
        std::string text(in[0].begin(), in[0].end());
        // "thread 3 request 17" is filed under "thread 3", collecting the connections that
        // thread's requests came in on.
        conns_of_thread[text.substr(0, text.find(" request"))].insert(m.conn_id);
    }
    ASSERT_EQ(conns_of_thread.size(), static_cast<size_t>(kThreads));
    std::set<uint64_t> all;
    for (auto &[name, conns] : conns_of_thread) {
        EXPECT_EQ(conns.size(), 1u) << name;
        all.insert(conns.begin(), conns.end());
    }
    // Eight threads with one connection each and eight different connections in total: no two
    // threads shared one.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads));
}

INSTANTIATE_TEST_SUITE_P(SocketKinds, ManyThreads, testing::Values(false, true),
                         [](const auto &info) { return info.param ? "tcp" : "unix"; });

TEST_F(TransportTest, DaemonAbsentThenPresent) {
    // The id is kept so that a later daemon can be started under the same one, where the SDK will
    // look for it.
    uint32_t id = start_daemon().daemon_id();
    daemon_->stop();
    daemon_.reset();
    EXPECT_EQ(Zym2SDKInit(0, -1), 0x40000040u);
    uint8_t pek[32];
    EXPECT_EQ(Zym2GetPEK(pek), 0x40000040u);  // no table was kept

    fake::Options o;
    o.daemon_id = id;
    start(o);
    // The SDK has started by now, so its table exists while no daemon is listening.
    daemon_->stop();
    daemon_.reset();
    // A new thread finds no daemon; nothing is kept, so it tries again later.
    std::thread([&] {
        testing::internal::CaptureStdout();
        EchoRequest r("first");
        EXPECT_EQ(r.send(), 0x40000040u);
        std::string out = captured();
        EXPECT_NE(out.find("Failed to connect socket "), std::string::npos) << out;
        EXPECT_NE(out.find("Could not retrieve/create Thread Info "), std::string::npos) << out;

        // The same thread tries again once a daemon is back. This works because the failed attempt
        // left no half-made record behind.
        start_daemon(o);
        EchoRequest again("second");
        EXPECT_EQ(again.send(), 0u);
        EXPECT_EQ(again.answer(), "second");
    }).join();
}

TEST_F(TransportTest, LateAnswerIsDroppedByTheNextExchange) {
    start();
    auto gate = std::make_shared<Gate>();
    Action late;
    // The daemon takes the request but sends nothing until the gate opens, which happens after the
    // caller has given up.
    late.gate = gate;
    daemon().script(client_transport_opcode(0x41), late);

    transport_set_second_ms(5);
    EchoRequest first("late answer");
    // A time-out must leave the request's status alone; the odd value makes any write visible.
    first.req.status = 0xABCD;
    testing::internal::CaptureStdout();
    // 0x40000045 is the 1073741893 in the printed text.
    EXPECT_EQ(first.send(), 0x40000045u);
    std::string out = captured();
    EXPECT_NE(out.find("TIMEOUT/ERROR: Application Failed to Recieve the Message:return: "
                       "1073741893, errno :"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Error Receiving the Message from Daemon"), std::string::npos);
    EXPECT_EQ(first.req.status, 0xABCDu);  // untouched

    // The normal second is restored before the gate opens, so the next exchange has time to read
    // both the late answer and its own.
    transport_set_second_ms(1000);
    gate->open();
    EchoRequest second("own answer");
    testing::internal::CaptureStdout();
    // The late answer has id 1073741824 and the second request waits for 1073741825. The mismatch
    // is printed, the old answer skipped and the wait goes on.
    EXPECT_EQ(second.send(), 0u);
    out = captured();
    EXPECT_NE(out.find("Invalid req_id 1073741824 actual 1073741825 in Message Header: Ignoring "
                       "the Message\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(second.answer(), "own answer");
}

// split_at is how many bytes of the answer go out before the pause. timeout_text tells which read
// gave up: "Message:" for the header, "Message-1:" for the payload.
struct CutCase {
    const char *name;
    size_t split_at;
    const char *timeout_text;
};

void PrintTo(const CutCase &c, std::ostream *os) {
    *os << c.name;
}

class CutAnswers : public TransportTest, public testing::WithParamInterface<CutCase> {};

TEST_P(CutAnswers, NextExchangeFinishesTheCutMessageFirst) {
    start();
    auto gate = std::make_shared<Gate>();
    Action cut;
    cut.split_at = GetParam().split_at;
    cut.split_gate = gate;
    daemon().script(client_transport_opcode(0x41), cut);

    transport_set_second_ms(5);
    EchoRequest first("thirty bytes of payload, as is");
    testing::internal::CaptureStdout();
    EXPECT_EQ(first.send(), 0x40000045u);
    std::string out = captured();
    EXPECT_NE(out.find(GetParam().timeout_text), std::string::npos) << out;
    // Makes sure that the daemon really stopped at the cut, so that the rest comes after the
    // time-out.
    ASSERT_TRUE(gate->wait_reached(kClientTransportLong));

    transport_set_second_ms(1000);
    gate->open();
    EchoRequest second("next request");
    testing::internal::CaptureStdout();
    EXPECT_EQ(second.send(), 0u);
    out = captured();
    // Found at position 0: finishing the cut message is the first thing the exchange does. Without
    // that, the remaining bytes would be read as the header of the next answer.
    EXPECT_EQ(out.find("Invalid req_id in Message Header: Ignoring the Message"), 0u) << out;
    EXPECT_EQ(second.answer(), "next request");
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, CutAnswers,
    testing::Values(CutCase{"header", 20, "Failed to Recieve the Message:return: 1073741893"},
                    CutCase{"payload", 70, "Failed to Recieve the Message-1:return: 1073741893"},
                    CutCase{"before_payload", 56,
                            "Failed to Recieve the Message-1:return: 1073741893"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TransportTest, CutNonBlockingAnswerIsStoredWhenResumed) {
    start();
    auto gate = std::make_shared<Gate>();
    Action cut;
    // Thirty bytes end inside the header, so the first poll cannot yet know whose answer it is.
    cut.split_at = 30;
    cut.split_gate = gate;
    daemon().script(client_transport_opcode(0x41), cut);

    EchoRequest nb("non-blocking answer");
    EXPECT_EQ(nb.send(1), 0u);
    EXPECT_EQ(nb.req.status, kClientTransportPending);
    // The first piece must have been sent before the poll, or the poll would find nothing instead
    // of half a header.
    ASSERT_TRUE(gate->wait_reached(kClientTransportLong));
    EXPECT_EQ(Zym2CheckForCompletionCommon(nb.req.req_id),
              kClientTransportPending);  // half a header
    gate->open();
    // The bytes read by the earlier poll are kept with the connection; this one reads on from byte
    // 30 and stores the answer for its request.
    EXPECT_EQ(poll_until_done(nb.req.req_id), 0u);
    EXPECT_EQ(nb.answer(), "non-blocking answer");
}

// Requests and answers carry passwords and key material: no heap block the
// transport frees on the caller's thread still holds one, whether the
// answer was awaited, polled, a daemon service's, or cut and dropped with
// its connection. The test's own buffers live outside the watch.
TEST_F(TransportTest, MessagesAndAnswersAreWipedBeforeTheyAreFreed) {
    if (!awtest::FreedBlockWatch::available()) GTEST_SKIP() << "needs a sanitizer's free hook";
    start();
    const std::string secret = "password-or-key-material";
    const std::vector<uint8_t> secret_bytes(secret.begin(), secret.end());
    // The watch covers run() alone and counts freed blocks that still hold the given bytes.
    // Requests are built before it starts, because they hold the secret themselves.
    auto leaks_of = [](const std::vector<uint8_t> &watched, const std::function<void()> &run) {
        awtest::FreedBlockWatch watch(watched);
        run();
        return watch.leaks();
    };

    EchoRequest blocking(secret);
    EXPECT_EQ(leaks_of(secret_bytes, [&] { EXPECT_EQ(blocking.send(), 0u); }), 0u);
    EXPECT_EQ(blocking.answer(), secret);

    EchoRequest polled(secret);
    EXPECT_EQ(leaks_of(secret_bytes,
                       [&] {
                           EXPECT_EQ(polled.send(1), 0u);
                           EXPECT_EQ(poll_until_done(polled.req.req_id), 0u);
                       }),
              0u);
    EXPECT_EQ(polled.answer(), secret);

    std::vector<uint8_t> pek(32);
    // These are the bytes the fake daemon answers with, 0xA0 to 0xBF. The watch needs them before
    // the call is made.
    for (size_t i = 0; i < pek.size(); ++i) pek[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t got[32] = {};
    EXPECT_EQ(leaks_of(pek, [&] { EXPECT_EQ(Zym2GetPEK(got), 0u); }), 0u);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 32), pek);

    // An answer cut after the secret: the thread gives up waiting and its
    // connection goes with the half-received payload.
    auto gate = std::make_shared<Gate>();
    Action cut;
    // Header, the 24 bytes of the secret and 4 more: the whole secret has arrived, but the payload
    // is not complete.
    cut.split_at = DAEMON_MSG_HEADER_SIZE + secret.size() + 4;
    cut.split_gate = gate;
    daemon().script(client_transport_opcode(0x41), cut);
    transport_set_second_ms(1);
    EchoRequest cut_short(secret + " and what follows it");
    EXPECT_EQ(leaks_of(secret_bytes,
                       [&] {
                           EXPECT_EQ(cut_short.send(), 0x40000045u);
                           // Dropping the connection inside the watch is what frees the
                           // half-received payload where the watch can see it.
                           kxm_amberward_cli_unregister_thread();
                       }),
              0u);
    // Lets the daemon go on from its pause, now that the caller's side is gone.
    gate->open();
}

class PeerClose : public TransportTest, public testing::WithParamInterface<size_t> {};

TEST_P(PeerClose, MidMessageIsPeerDown) {
    start();
    Action close;
    close.close_after = GetParam();
    daemon().script(client_transport_opcode(0x41), close);
    EchoRequest r("the daemon goes away");
    testing::internal::CaptureStdout();
    // A closed peer has its own code, 0x40000046, apart from the time-out's 0x40000045. The
    // "return: 0" in the text is the end of the stream as recv reports it.
    EXPECT_EQ(r.send(), 0x40000046u);
    std::string out = captured();
    EXPECT_NE(out.find("TIMEOUT/ERROR: Application Failed to Recieve the Message:PEER "
                       "SHUTDOWN: return: 0, errno :"),
              std::string::npos)
        << out;
}

// Bytes written before the close: none, part of the header, part of the payload.
INSTANTIATE_TEST_SUITE_P(Written, PeerClose, testing::Values(0, 30, 60));

TEST_F(TransportTest, RefusedAtAcceptIsALostDaemon) {
    start();
    // Without this wait the refusal could fall on the starting thread's connection instead of the
    // new thread's.
    ASSERT_TRUE(
        daemon().wait_accepted(1, kClientTransportLong));  // the starting thread's connection
    daemon().refuse_accepts(1);
    std::thread([] {
        EchoRequest r("refused");
        StatusCode rc = r.send();
        // Peer down while sending, connection reset, or closed: a lost daemon.
        EXPECT_TRUE(rc == 0x40000043u || rc == 0x40000045u || rc == 0x40000046u) << std::hex << rc;
        // Which code comes depends on when the close is noticed; callers can still recognise all
        // three as a transport error.
        EXPECT_TRUE(amberward_error_code(rc));
    }).join();
}

TEST_F(TransportTest, WrongAndDuplicateRequestIds) {
    start();
    Action wrong;
    // 0x12345 is printed as 74565. The answer is skipped and the wait goes on, so the call ends in
    // a time-out.
    wrong.req_id = 0x12345;
    daemon().script(client_transport_opcode(0x41), wrong);
    transport_set_second_ms(5);
    EchoRequest r1("wrong id");
    testing::internal::CaptureStdout();
    EXPECT_EQ(r1.send(), 0x40000045u);
    std::string out = captured();
    EXPECT_NE(out.find("Invalid req_id 74565 actual 1073741824 in Message Header: Ignoring the "
                       "Message\n"),
              std::string::npos)
        << out;
    // "wrong id" is 8 bytes long, and the output buffer still has its 8 zeros: a skipped answer's
    // payload does not reach the caller.
    EXPECT_EQ(r1.answer(), std::string(8, '\0'));

    transport_set_second_ms(1000);
    Action twice;
    // One extra copy follows the answer. The second request returns on the first copy and leaves
    // the other unread for the third request, which drops it: 1073741825 against 1073741826.
    twice.duplicates = 1;
    daemon().script(client_transport_opcode(0x41), twice);
    EchoRequest r2("twice");
    EXPECT_EQ(r2.send(), 0u);
    EXPECT_EQ(r2.answer(), "twice");
    EchoRequest r3("after");
    testing::internal::CaptureStdout();
    EXPECT_EQ(r3.send(), 0u);
    out = captured();
    EXPECT_NE(out.find("Invalid req_id 1073741825 actual 1073741826"), std::string::npos) << out;
    EXPECT_EQ(r3.answer(), "after");
}

TEST_F(TransportTest, AnswerArrivingOneByteAtATime) {
    start();
    Action slow;
    // Header and payload both arrive in many small reads, which have to be added up until each is
    // complete.
    slow.byte_gap = 1ms;
    daemon().script(client_transport_opcode(0x41), slow);
    EchoRequest r("dripping answer");
    EXPECT_EQ(r.send(), 0u);
    EXPECT_EQ(r.answer(), "dripping answer");
}

TEST_F(TransportTest, NonBlockingAnswersOutOfOrderAroundABlockingOne) {
    start();
    Action hold;
    hold.hold = true;
    // Four answers are held back: three for the loop below and a fourth for "late held".
    daemon().script(client_transport_opcode(0x51), hold, 4);
    Action release_before;
    release_before.release = Action::Release::Before;
    daemon().script(client_transport_opcode(0x52), release_before);
    Action release_after;
    release_after.release = Action::Release::After;
    daemon().script(client_transport_opcode(0x53), release_after);

    std::vector<std::unique_ptr<EchoRequest>> nb;
    for (int i = 0; i < 3; ++i) {
        nb.push_back(std::make_unique<EchoRequest>("held " + std::to_string(i)));
        nb.back()->req.opcode = 0x51;
        EXPECT_EQ(nb.back()->send(1), 0u);
        // Non-blocking ids count from 0, apart from the blocking ones, which start at 0x40000000,
        // so the two kinds cannot be confused.
        EXPECT_EQ(nb.back()->req.req_id, static_cast<uint32_t>(i));
        EXPECT_EQ(nb.back()->req.status, kClientTransportPending);
    }
    // Held answers come newest first, ahead of the blocking answer.
    EchoRequest blocking("blocking");
    blocking.req.opcode = 0x52;
    EXPECT_EQ(blocking.send(), 0u);
    EXPECT_EQ(blocking.answer(), "blocking");
    for (int i = 0; i < 3; ++i) {
        // The buffers were filled while the blocking call read past these answers. The check that
        // follows reports the stored status and removes the record.
        EXPECT_EQ(nb[i]->answer(), "held " + std::to_string(i));  // filled meanwhile
        EXPECT_EQ(Zym2CheckForCompletionCommon(nb[i]->req.req_id), 0u);
    }

    // One more held answer that comes after the next blocking answer.
    EchoRequest late("late held");
    late.req.opcode = 0x51;
    EXPECT_EQ(late.send(1), 0u);
    EchoRequest blocking2("blocking two");
    blocking2.req.opcode = 0x53;
    EXPECT_EQ(blocking2.send(), 0u);
    EXPECT_EQ(blocking2.answer(), "blocking two");
    // This answer was sent behind the blocking one, so it may still be unread when send() returns;
    // the poll has to fetch it.
    EXPECT_EQ(poll_until_done(late.req.req_id), 0u);
    EXPECT_EQ(late.answer(), "late held");
    // The poll that reported completion also removed the record, so the id is now unknown.
    EXPECT_EQ(Zym2CheckForCompletionCommon(late.req.req_id), 0x40000047u);
}

// (request id, entry) of every completion callback; the record itself is
// freed right after the callback.
std::vector<std::pair<uint32_t, ResultEntry *>> g_callbacks;
void record_callback(void *pending, ResultEntry *entry) {
    g_callbacks.emplace_back(static_cast<PendingRequest *>(pending)->id, entry);
}

TEST_F(TransportTest, PollAndCollectCounts) {
    start();
    Action failed;
    failed.status = 0x1234;
    daemon().script(client_transport_opcode(0x61), failed);
    Action hold;
    hold.hold = true;
    daemon().script(client_transport_opcode(0x62), hold);

    std::vector<std::unique_ptr<EchoRequest>> reqs;
    // Two that succeed, one that fails with 0x1234 and one whose answer is held back.
    const uint16_t opcodes[] = {0x41, 0x41, 0x61, 0x62};
    for (uint16_t op : opcodes) {
        reqs.push_back(std::make_unique<EchoRequest>("collect " + std::to_string(reqs.size())));
        reqs.back()->req.opcode = op;
        ApiRequest &q = reqs.back()->req;
        ASSERT_EQ(kxm_amberward_cli_send_daemon(&q, CALL_REQUEST, 1, record_callback, nullptr), 0u);
    }
    // The daemon answers in order: once this returns, the first three are in.
    EchoRequest marker("marker");
    ASSERT_EQ(marker.send(), 0u);

    ResultEntry entries[5] = {};
    for (int i = 0; i < 4; ++i) entries[i] = {reqs[i]->req.req_id, kClientTransportPending, 0};
    // An id that was not given out: it is reported in the text, and its entry must keep 0x5555.
    entries[4] = {999, 0x5555, 0};
    CollectBlock block{5, -1, entries};
    g_callbacks.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(kxm_amberward_cli_send_daemon(&block, CALL_COLLECT, 0, nullptr, nullptr), 0u);
    std::string out = captured();
    EXPECT_NE(out.find("Invalid Request ID : 999\n"), std::string::npos) << out;
    // Only results with status 0 are counted. The failed request is finished too, gets its status
    // and its callback, but leaves the count at 2.
    EXPECT_EQ(block.completed, 2);
    EXPECT_EQ(entries[0].status, 0u);
    EXPECT_EQ(entries[1].status, 0u);
    EXPECT_EQ(entries[2].status, 0x1234u);
    EXPECT_EQ(entries[3].status, kClientTransportPending);
    EXPECT_EQ(entries[4].status, 0x5555u);  // left as it was
    ASSERT_EQ(g_callbacks.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Callbacks run in the order of the entries and receive the caller's own entry, not a
        // copy.
        EXPECT_EQ(g_callbacks[i].second, &entries[i]);
        EXPECT_EQ(g_callbacks[i].first, entries[i].request_id);
    }
    EXPECT_EQ(reqs[0]->answer(), "collect 0");
    // Finished records are gone; the held one is still pending.
    EXPECT_EQ(Zym2CheckForCompletionCommon(reqs[0]->req.req_id), 0x40000047u);
    EXPECT_EQ(Zym2CheckForCompletionCommon(reqs[3]->req.req_id), kClientTransportPending);

    // A poll that reads an answer without payload returns its status.
    Action bare;
    bare.status = 0x77;
    daemon().script(client_transport_opcode(0x63), bare);
    // A plain request without output buffers, because the scripted answer brings a status and
    // nothing else.
    ApiRequest q{};
    q.opcode = 0x63;
    q.req_class = 4;
    ASSERT_EQ(kxm_amberward_cli_send_daemon(&q, CALL_REQUEST, 1, nullptr, nullptr), 0u);
    EXPECT_EQ(poll_until_done(q.req_id), 0x77u);
}

TEST_F(TransportTest, RequestIdsWrapWithinTheirRanges) {
    start();
    ThreadConn *c = own_conn();
    // Both counters are put at the last value of their range. Blocking ids go from 0xFFFFFFFE back
    // to 0x40000000, without using 0xFFFFFFFF; non-blocking ones go from 0x3FFFFFFF to 0.
    c->blocking_id = 0xFFFFFFFE;
    c->nonblocking_id = 0x3FFFFFFF;
    EchoRequest a("a"), b("b"), n1("n1"), n2("n2");
    EXPECT_EQ(a.send(), 0u);
    EXPECT_EQ(b.send(), 0u);
    EXPECT_EQ(n1.send(1), 0u);
    EXPECT_EQ(n2.send(1), 0u);
    // Non-blocking sends return before the daemon has necessarily read them, so the count is
    // awaited first.
    ASSERT_TRUE(daemon().wait_received(4, kClientTransportLong));
    EXPECT_EQ(a.req.req_id, 0xFFFFFFFEu);
    EXPECT_EQ(b.req.req_id, 0x40000000u);
    EXPECT_EQ(n1.req.req_id, 0x3FFFFFFFu);
    EXPECT_EQ(n2.req.req_id, 0u);
    auto got = daemon().received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].header.req_id, 0xFFFFFFFEu);
    EXPECT_EQ(got[1].header.req_id, 0x40000000u);
    EXPECT_EQ(got[2].header.nonblocking, 1);
    EXPECT_EQ(got[3].header.req_id, 0u);
}

TEST_F(TransportTest, WrappedNonBlockingIdSkipsARequestStillPending) {
    start();
    Action never;
    never.hold = true;
    daemon().script(client_transport_opcode(0x51), never);
    // Never polled nor collected: its record stays, and so does its id.
    EchoRequest abandoned("abandoned");
    abandoned.req.opcode = 0x51;
    ASSERT_EQ(abandoned.send(1), 0u);
    ASSERT_EQ(abandoned.req.req_id, 0u);

    own_conn()->nonblocking_id = 0x3FFFFFFF;  // 2^30 requests later
    EchoRequest last("last id!!"), wrapped("wrapped!!");
    ASSERT_EQ(last.send(1), 0u);
    ASSERT_EQ(wrapped.send(1), 0u);
    EXPECT_EQ(last.req.req_id, 0x3FFFFFFFu);
    // After 0x3FFFFFFF the counter wraps to 0, which the abandoned request still holds, so 1 is
    // given out. Reusing 0 would make two pending requests share an id.
    EXPECT_EQ(wrapped.req.req_id, 1u);
    EXPECT_EQ(poll_until_done(last.req.req_id), 0u);
    EXPECT_EQ(poll_until_done(wrapped.req.req_id), 0u);
    EXPECT_EQ(wrapped.answer(), "wrapped!!");
    // Nine zeros, the length of "abandoned": neither of the later answers was written into its
    // buffer.
    EXPECT_EQ(abandoned.answer(), std::string(9, '\0'));  // its buffer is long gone
    EXPECT_EQ(Zym2CheckForCompletionCommon(abandoned.req.req_id), kClientTransportPending);
}

TEST_F(TransportTest, OrdinaryAndKeyHandleRequestsCarryTheirFields) {
    start();
    Action cookie;
    // Changes the reply before it is sent: another cookie and a payload cut to 3 bytes. It is
    // scripted twice, once for each way of sending.
    cookie.edit = [](fake::Reply &r) {
        r.header.op_ctx = 0x6666;
        r.payload.resize(3);
    };
    daemon().script(client_transport_opcode(0x41), cookie, 2);

    EchoRequest ordinary("ordinary");
    ordinary.req.cluster_cookie = 0x5555;
    ordinary.req.attest = 1;
    EXPECT_EQ(ordinary.send(), 0u);
    // An ordinary request takes over the cookie that came back. The key-handle request below keeps
    // its 0x5555, as neither direction carries one for it.
    EXPECT_EQ(ordinary.req.cluster_cookie, 0x6666u);
    EXPECT_EQ(ordinary.req.out_size[0], 3u);  // lowered to what came

    EchoRequest keyed("keyed");
    keyed.req.cluster_cookie = 0x5555;
    keyed.req.attest = 1;
    EXPECT_EQ(kxm_amberward_cli_send_daemon_new(&keyed.req, 7), 0u);
    EXPECT_EQ(keyed.req.out_size[0], 3u);  // lowered to what came, as ordinary ones
    EXPECT_EQ(keyed.req.cluster_cookie, 0x5555u);
    EXPECT_EQ(keyed.answer().substr(0, 3), "key");

    auto got = daemon().received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header.op_ctx, 0x5555u);
    EXPECT_EQ(got[0].body[3], 1);  // attest travels
    // The second argument of the key-handle call, 7, arrives as the server index. Cookie and
    // attest were set in the request but go out as 0.
    EXPECT_EQ(got[1].header.serveridx, 7);
    EXPECT_EQ(got[1].header.op_ctx, 0u);
    EXPECT_EQ(got[1].body[3], 0);
    EXPECT_EQ(got[1].header.msg_type, 'W');
}

TEST_F(TransportTest, ConnectionCheckAndRefusedCallTypes) {
    start();
    // The check needs no request block and sends no message; the empty list at the end covers this
    // call as well.
    EXPECT_EQ(kxm_amberward_cli_send_daemon(nullptr, CALL_CONN_CHECK, 0, nullptr, nullptr), 0u);
    ApiRequest req{};
    for (uint32_t ct : {7u, 8u, 12u, 17u, 0xc008c00au})
        EXPECT_EQ(kxm_amberward_cli_send_daemon(&req, ct, 0, nullptr, nullptr), 0x40000048u);
    EXPECT_TRUE(daemon().received().empty());
}

struct LimitCase {
    const char *name;
    uint16_t opcode;
    uint16_t req_class;
    uint32_t timeout_s;
    uint32_t at_least;  // transport seconds before giving up
};

void PrintTo(const LimitCase &c, std::ostream *os) {
    *os << c.name;
}

class TimeLimits : public TransportTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(TimeLimits, BlockingWaitFollowsTheRequestsOwnLimit) {
    start();
    auto gate = std::make_shared<Gate>();
    Action never;
    never.gate = gate;
    // An empty Match fits any request, since the rows differ in opcode. The closed gate means no
    // answer comes during the wait.
    daemon().script(Match{}, never);
    // With a second of 1 ms the 130-second limit takes about 130 ms.
    transport_set_second_ms(1);
    ApiRequest req{};
    req.opcode = GetParam().opcode;
    req.req_class = GetParam().req_class;
    req.timeout_s = GetParam().timeout_s;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(kxm_amberward_cli_send_daemon(&req, CALL_REQUEST, 0, nullptr, nullptr), 0x40000045u);
    auto waited = std::chrono::steady_clock::now() - begin;
    // Only the lower bound is checked, because a busy machine can make the wait longer.
    EXPECT_GE(waited, std::chrono::milliseconds(GetParam().at_least));
    gate->open();
}

// A request's limit is its own time plus 30, but at least 60: 5 gives 35 and so waits 60, while
// 100 gives 130. Opcodes 23 and 17 with class 0 add 330 instead: 10 gives 340 and 0 gives 330.
INSTANTIATE_TEST_SUITE_P(Requests, TimeLimits,
                         testing::Values(LimitCase{"short_request_waits_the_floor", 0x41, 4, 5, 60},
                                         LimitCase{"own_limit_plus_30", 0x41, 4, 100, 130},
                                         LimitCase{"cluster_operation_plus_330", 23, 0, 10, 340},
                                         LimitCase{"key_delete_plus_330", 17, 0, 0, 330}),
                         [](const auto &info) { return std::string(info.param.name); });

// Injected failures: the transport's calls, swapped for one test and put
// back at the end of the scope.
class SwappedCalls {
  public:
    SwappedCalls() : saved_(transport_calls) {}
    // Running in the destructor, this also puts the calls back when a failed ASSERT leaves the
    // test early.
    ~SwappedCalls() { transport_calls = saved_; }
    SwappedCalls(const SwappedCalls &) = delete;
    SwappedCalls &operator=(const SwappedCalls &) = delete;

  private:
    TransportCalls saved_;
};

std::atomic<int> g_sends{0};
std::atomic<int> g_allocs_to_fail{0};

// The first 20 bytes of a message go out, then the socket stays full.
ssize_t short_send(int fd, const void *buf, size_t len, int flags) {
    // The first call sends up to 20 bytes; later ones report a full socket. The daemon is left
    // with the start of a message whose rest will not come.
    if (g_sends++ > 0) {
        errno = EAGAIN;
        return -1;
    }
    return ::send(fd, buf, len < 20 ? len : 20, flags);
}
int never_writable(pollfd *fds, nfds_t n, int timeout_ms) {
    // Returning 0 for a wait to write is an immediate time-out. Waits to read still go to the real
    // poll.
    if (fds[0].events & POLLOUT) return 0;
    return ::poll(fds, n, timeout_ms);
}
void *failing_calloc(size_t count, size_t size) {
    // With the counter at 1 the first allocation fails and later ones succeed, even as the counter
    // falls below 0.
    if (g_allocs_to_fail-- > 0) return nullptr;
    return std::calloc(count, size);
}

struct BrokenCase {
    const char *name;
    // Runs after the real calls have been saved, so it may replace them freely or script the
    // daemon instead.
    std::function<void(fake::FakeDaemon &)> arrange;
    StatusCode expected;
    const char *text;  // printed when the stream is given up
};

void PrintTo(const BrokenCase &c, std::ostream *os) {
    *os << c.name;
}

const BrokenCase kBrokenCases[] = {
    {"half_a_request_sent",
     [](fake::FakeDaemon &) {
         g_sends = 0;
         transport_calls.send = short_send;
         transport_calls.poll = never_writable;
     },
     0x40000041, ""},
    {"payload_allocation_failed",
     [](fake::FakeDaemon &) {
         g_allocs_to_fail = 1;
         transport_calls.calloc = failing_calloc;
     },
     0x4000004a, "malloc failed : size 20 : while recieving data from socket\n"},
    {"two_gib_announced",
     [](fake::FakeDaemon &d) {
         Action huge;
         // Only the length in the header is this large. 0x80000000 is the 2147483648 in the text,
         // and the call must end without waiting for that many bytes.
         huge.announce = 0x80000000u;
         d.script(client_transport_opcode(0x41), huge);
     },
     0x4000004b, "Invalid payload length 2147483648 in Message Header: closing the connection\n"},
};

class BrokenStreams : public TransportTest, public testing::WithParamInterface<BrokenCase> {};

// A stream out of step with the daemon is closed at once; the thread's next
// call gets a new connection and its own answer.
TEST_P(BrokenStreams, NextCallConnectsAgain) {
    start();
    EchoRequest before("before");
    ASSERT_EQ(before.send(), 0u);
    size_t accepted = daemon().accepted();
    transport_set_second_ms(50);  // a stream still out of step shows as a quick time-out
    {
        // The inner scope ends before the next request, which therefore runs on the real calls.
        // The object must exist before arrange() changes anything, or it would save the faulty
        // calls.
        SwappedCalls swapped;
        GetParam().arrange(daemon());
        EchoRequest broken("twenty bytes of echo");
        testing::internal::CaptureStdout();
        EXPECT_EQ(broken.send(), GetParam().expected);
        std::string out = captured();
        EXPECT_NE(out.find(GetParam().text), std::string::npos) << out;
    }
    EchoRequest next("next request");
    EXPECT_EQ(next.send(), 0u);
    EXPECT_EQ(next.req.status, 0u);
    EXPECT_EQ(next.answer(), "next request");
    // Exactly one more connection: the broken stream was given up and replaced once.
    EXPECT_EQ(daemon().accepted(), accepted + 1);
    auto got = daemon().received();
    EXPECT_NE(got.back().conn_id, got.front().conn_id);
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokenStreams, testing::ValuesIn(kBrokenCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST_F(TransportTest, TableLifeAndThreadRegistration) {
    start();
    EXPECT_EQ(Zym2SDKInit(0, -1), 0x4000021Au);  // this process already started it
    // With 0 as the second argument a repeated start is accepted, where -1 is refused.
    EXPECT_EQ(Zym2SDKInit(0, 0), 0u);
    EchoRequest a("one");
    ASSERT_EQ(a.send(), 0u);
    ASSERT_TRUE(daemon().wait_accepted(1, kClientTransportLong));
    // The request used the connection made at the start, so the count is still 1.
    EXPECT_EQ(daemon().accepted(), 1u);
    // Unregistered: the next request connects again.
    kxm_amberward_cli_unregister_thread();
    EchoRequest b("two");
    ASSERT_EQ(b.send(), 0u);
    EXPECT_EQ(daemon().accepted(), 2u);

    // Re-attaching to a daemon whose registration changed: new table,
    // new unique info, the calling thread connected again.
    ClientUniqueInfo info{5, 77};
    // 1 means the given info differs from the process's own; once it has been taken over, the same
    // comparison gives 0.
    EXPECT_EQ(kxm_amberward_cli_compare_cli_unique_info(&info), 1);
    EXPECT_EQ(kxm_amberward_cli_update_interface(&info), 0);
    ClientUniqueInfo now{};
    EXPECT_EQ(kxm_amberward_cli_get_cli_unique_info(&now), 0);
    EXPECT_EQ(now.id, 5);
    EXPECT_EQ(now.value, 77u);
    EXPECT_EQ(kxm_amberward_cli_compare_cli_unique_info(&info), 0);
    EXPECT_EQ(kxm_amberward_cli_update_interface(&info), -1);  // unchanged
    EXPECT_EQ(kxm_amberward_cli_update_interface(nullptr), -1);
    // The third connection is made by the update itself, before any request is sent. The count is
    // still 3 after the next request, which uses it.
    ASSERT_TRUE(daemon().wait_accepted(3, kClientTransportLong));
    EchoRequest c("three");
    ASSERT_EQ(c.send(), 0u);
    auto got = daemon().received();
    EXPECT_EQ(got.back().header.cli_unique_id, 5);
    EXPECT_EQ(got.back().header.cli_unique_value, 77u);
    EXPECT_EQ(daemon().accepted(), 3u);

    testing::internal::CaptureStdout();
    Zym2SDKCleanupByDev(7);
    EXPECT_EQ(captured(), "Zym2SDKCleanupByDev: Invalid dev index : 7\n");
    EchoRequest d("four");
    EXPECT_EQ(d.send(), 0u);  // nothing was cleaned up
    // Index 0 is the device in use: its handle becomes -1, and sending then fails with the code of
    // an absent daemon.
    Zym2SDKCleanupByDev(0);
    EXPECT_EQ(ZYM1_driver_handle[0], -1);
    EXPECT_EQ(d.send(), 0x40000040u);
}

// The registering thread ended, so its connection is kept; then the process
// re-attaches to another daemon instance. The kept connection served the
// old registration on the first instance: it is closed, not adopted.
TEST_F(TransportTest, ReattachingLeavesTheKeptRegistrationConnectionBehind) {
    start();
    // Registration happens on a thread of its own so that its connection outlives it and is there
    // when the process re-attaches.
    std::thread registering([] {
        uint32_t app = 0;
        EXPECT_EQ(Zym2Initialize2(0, 0, &app), 0u);
    });
    registering.join();
    size_t first_received = daemon().received().size();

    fake::FakeDaemon other;
    // From here on new connections go to the second daemon, while the first keeps running and
    // would still accept messages on the kept one.
    other.export_endpoint();
    ClientUniqueInfo info{77, 12345};
    ASSERT_EQ(kxm_amberward_cli_update_interface(&info), 0);
    EchoRequest r("to the other instance");
    EXPECT_EQ(r.send(), 0u);
    EXPECT_EQ(r.answer(), "to the other instance");
    auto got = other.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.cli_unique_id, 77);
    // The first daemon's count has not moved, so neither the update nor the request used the kept
    // connection.
    EXPECT_EQ(daemon().received().size(), first_received);
    other.stop();
}

}  // namespace

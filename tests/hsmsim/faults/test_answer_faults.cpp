// Every answer fault of a handshake step, node state knob and certificate
// fault changes what the daemon side sees exactly as configured: one table
// row per knob, each checked on the raw answer of its step.
#include <cstring>

#include "byte_order.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

using hsmsim::AnswerFault;
using hsmsim::ObsKind;
using hsmsim::Scope;
using hsmsim::Step;

// Leaves all fields but the step at their defaults, so a row changes only the knobs it sets
// itself.
AnswerFault fault(Step step) {
    AnswerFault f;
    f.step = step;
    return f;
}

// Declared ahead because Row's check takes the fixture by reference while the fixture's run_rows
// takes rows; a reference needs no complete type.
class AnswerFaults;

// One knob and the check of its effect. The step string picks the exchange that is captured and
// on_worker the worker's sequence instead of the management one, whereas fault.step picks the
// answer the node alters. The two are set separately and must fit together, or the fault is not
// seen in the captured answer.
struct Row {
    const char *name;
    const char *step;  // the daemon-side step whose answer is changed
    bool on_worker;
    AnswerFault fault;
    // Checks the raw answer; `self` gives access to the channels.
    std::function<void(AnswerFaults &self, HsRun &run, const std::optional<TestMsg> &m)> check;
};

// Runs the tables against node 0. step_named is made public here because expect_take, a free
// function, calls it through the fixture reference.
class AnswerFaults : public SimFixture {
  public:
    using SimFixture::step_named;

  protected:
    // Each row on a fresh handshake: its fault armed right before its step.
    void run_rows(const std::vector<Row> &rows) {
        // The rows share one node, although each has its own HsRun. Clearing the faults first
        // keeps one that an earlier row left armed from striking this row's handshake.
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            HsRun run;
            auto &faults = sim_.node(0).faults();
            faults.clear();
            // The fault is armed by a callback, so the steps before the one under test run with
            // nothing armed. A stall row expects no message and has to sit out its whole wait,
            // hence 300 ms; for the others 5000 ms is just an upper bound.
            auto m = raw_answer(
                run, r.step, r.on_worker, [&] { faults.add(r.fault); },
                milliseconds(r.fault.stall ? 300 : 5000));
            // The message may be absent, so a check must test it before using it. An ASSERT inside
            // a check returns from that lambda only, and the rows after it still run.
            r.check(*this, run, m);
        }
    }
};

// The daemon-side check of the step refuses (or accepts) the changed answer.
void expect_take(AnswerFaults &self, HsRun &r, const std::string &step, bool worker,
                 const TestMsg &m, bool ok, const std::string &why = {}) {
    // Hands the raw message to the take of the named step, which also stores what it read in the
    // run; rows can look at r.info afterwards. Without a why, only acceptance or refusal is
    // compared, not the error text.
    std::string err;
    EXPECT_EQ(self.step_named(r, step, worker).take(m, &err), ok) << err;
    if (!why.empty()) {
        EXPECT_NE(err.find(why), std::string::npos) << err;
    }
}

std::vector<Row> plain_rows() {
    // Builds the default fault for a step and lets the row's lambda alter it in place, so a fault
    // with several settings still fits in a table initializer.
    auto with = [](Step s, auto change) {
        AnswerFault f = fault(s);
        change(f);
        return f;
    };
    return {
        {"version answers a status", "version", false,
         with(Step::Version, [](AnswerFault &f) { f.header_status = 0x40000234; }),
         [](AnswerFaults &, HsRun &, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             EXPECT_EQ(m->hdr.msg_type, 11);
             EXPECT_EQ(m->hdr.status, 0x40000234u);
         }},
        {"0xF4 with the wrong class", "0xF4", false,
         with(Step::ServerDetails, [](AnswerFault &f) { f.msg_type = 0xF5; }),
         [](AnswerFaults &s, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             EXPECT_EQ(m->hdr.msg_type, 0xF5);
             expect_take(s, r, "0xF4", false, *m, false);
         }},
        {"63-byte 0xF4", "0xF4", false,
         with(Step::ServerDetails, [](AnswerFault &f) { f.body_len = 63; }),
         [](AnswerFaults &s, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             // The body and the header's length shrink together, so the message is still well
             // framed and it is the step's own size check that refuses it.
             EXPECT_EQ(m->body.size(), 63u);
             EXPECT_EQ(m->hdr.in_len, 63);
             expect_take(s, r, "0xF4", false, *m, false);
         }},
        {"partition name without NUL", "0xF4", false,
         with(Step::ServerDetails,
              [](AnswerFault &f) {
                  // A patch is an offset and the bytes written over the answer from there. Sixteen
                  // letters fill the name field and leave no room for a terminator; the reader
                  // must then stop by itself, keeping 15 characters.
                  f.patches = {{0, Bytes(16, 'Q')}};
              }),
         [](AnswerFaults &s, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             expect_take(s, r, "0xF4", false, *m, true);
             EXPECT_EQ(r.info.partition, std::string(15, 'Q'));
         }},
        {"nonce length 128", "registration", false,
         with(Step::Register,
              [](AnswerFault &f) {
                  // The nonce length is two big-endian bytes at offset 20, so {0, 128} reads as
                  // 128. That is the largest length accepted; the next row goes one higher and is
                  // refused.
                  f.patches = {{20, {0, 128}}};
              }),
         [](AnswerFaults &s, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             expect_take(s, r, "registration", false, *m, true);
             EXPECT_EQ(r.info.nonce.size(), 128u);
         }},
        {"nonce length 129", "registration", false,
         with(Step::Register,
              [](AnswerFault &f) {
                  f.patches = {{20, {0, 129}}};
              }),
         [](AnswerFaults &s, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             expect_take(s, r, "registration", false, *m, false, "nonce length 129");
         }},
        {"non-zero short nonce", "registration", false,
         with(Step::Register,
              [](AnswerFault &f) {
                  // Overwrites four bytes at offset 4 and leaves the length field at offset 20
                  // alone. Exactly these four bytes must come back as the nonce.
                  f.patches = {{4, {1, 2, 3, 4}}};
              }),
         [](AnswerFaults &s, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             expect_take(s, r, "registration", false, *m, true);
             EXPECT_EQ(r.info.nonce, (Bytes{1, 2, 3, 4}));
         }},
        {"registration status word", "registration", false,
         with(Step::Register, [](AnswerFault &f) { f.hsm_status = 0xC5; }),
         [](AnswerFaults &, HsRun &, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             // hsm_status travels in the first four body bytes, big-endian, while the header
             // status stays 0. A reader that looked only at the header would miss this refusal.
             EXPECT_EQ(m->hdr.status, 0u);
             EXPECT_EQ(get_be32(m->body.data()), 0xC5u);
         }},
        {"5-byte 'J'", "'K'", false, with(Step::E2eInit, [](AnswerFault &f) { f.body_len = 5; }),
         [](AnswerFaults &s, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             EXPECT_EQ(m->hdr.msg_type, 'J');
             expect_take(s, r, "'K'", false, *m, false, "'J' of 5");
         }},
        {"'D' where 'J' belongs", "'K'", false,
         with(Step::E2eInit, [](AnswerFault &f) { f.msg_type = 'D'; }),
         [](AnswerFaults &s, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             EXPECT_EQ(m->hdr.msg_type, 'D');
             expect_take(s, r, "'K'", false, *m, false);
         }},
        {"50-byte 'G'", "'E'", false,
         with(Step::E2eFinish, [](AnswerFault &f) { f.body_len = 50; }),
         [](AnswerFaults &s, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             // One byte short of what the step needs: with 51 bytes used, 50 are refused, while
             // the 60-byte row below is accepted with its surplus.
             EXPECT_EQ(m->body.size(), 50u);
             expect_take(s, r, "'E'", false, *m, false);
         }},
        {"60-byte 'G'", "'E'", false,
         with(Step::E2eFinish, [](AnswerFault &f) { f.body_len = 60; }),
         [](AnswerFaults &s, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             EXPECT_EQ(m->body.size(), 60u);
             expect_take(s, r, "'E'", false, *m, true);  // bytes 51-59 are ignored
         }},
        {"'p' before the 0xF4 answer", "0xF4", false,
         with(Step::ServerDetails, [](AnswerFault &f) { f.unsolicited_before = 'p'; }),
         [](AnswerFaults &, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             EXPECT_EQ(m->hdr.msg_type, 'p');
             EXPECT_EQ(m->hdr.in_len, 0);
             // The unsolicited message came back as the raw answer, because it is sent first. The
             // real answer is still waiting on the connection and has to be received separately.
             auto next = r.mgmt.conn.recv();
             ASSERT_TRUE(next);
             EXPECT_EQ(next->hdr.msg_type, 0xF4);
         }},
        {"'U' before the registration answer", "registration", false,
         with(Step::Register, [](AnswerFault &f) { f.unsolicited_before = 'U'; }),
         [](AnswerFaults &s, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             EXPECT_EQ(m->hdr.msg_type, 'U');
             EXPECT_EQ(m->body.size(), 24u);  // a lone node has no other member to list
             auto next = r.mgmt.conn.recv();
             ASSERT_TRUE(next);
             // The registration answer itself is unchanged by the message sent ahead of it, so the
             // step accepts it as usual.
             expect_take(s, r, "registration", false, *next, true);
         }},
        {"0xF5 refused", "0xF5", true,
         with(Step::WorkerInit, [](AnswerFault &f) { f.header_status = 0x81; }),
         [](AnswerFaults &, HsRun &, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             EXPECT_EQ(m->hdr.msg_type, 0xF5);
             EXPECT_EQ(m->hdr.status, 0x81u);
         }},
        {"187 on a worker's 'J'", "'K'", true,
         [] {
             // The management channel has a 'K' step too; the worker scope ties this fault to the
             // worker's.
             AnswerFault f = fault(Step::E2eInit);
             f.scope = Scope::Worker;
             f.header_status = 187;
             return f;
         }(),
         [](AnswerFaults &, HsRun &, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             EXPECT_EQ(m->hdr.msg_type, 'J');
             EXPECT_EQ(m->hdr.status, 187u);
         }},
        {"stalled version", "version", false,
         with(Step::Version, [](AnswerFault &f) { f.stall = true; }),
         [](AnswerFaults &, HsRun &r, const std::optional<TestMsg> &m) {
             // For a stall, the missing message is the expected result.
             EXPECT_FALSE(m);
             // The node is not stuck: a keep-alive is still answered.
             ASSERT_TRUE(r.mgmt.conn.send(make_header(3), {}));
             // Sent on the same connection that is owed the version answer. Receiving type 3 next
             // shows both that the node still serves the connection and that the withheld answer
             // did not turn up in front of it.
             auto ping = r.mgmt.conn.recv();
             ASSERT_TRUE(ping);
             EXPECT_EQ(ping->hdr.msg_type, 3);
         }},
    };
}

TEST_F(AnswerFaults, PlainHandshakeAnswersChangeAsConfigured) {
    start_nodes(1);
    run_rows(plain_rows());
}

// Rows on the e2e steps: the answer is checked raw, or decrypted in sequence.
std::vector<Row> e2e_rows() {
    auto with = [](Step s, auto change) {
        AnswerFault f = fault(s);
        change(f);
        return f;
    };
    // Makes a row whose answer skips encryption. The check captures opcode and len by value
    // because it runs after this function has returned; the helper itself may capture by
    // reference, being called only while the table is built.
    auto plain_row = [&](const char *name, const char *step, Step s, uint16_t opcode, size_t len) {
        return Row{name, step, false, with(s, [](AnswerFault &f) { f.plain = true; }),
                   [opcode, len](AnswerFaults &, HsRun &, const std::optional<TestMsg> &m) {
                       ASSERT_TRUE(m);
                       EXPECT_EQ(m->hdr.opcode, opcode);
                       // A zero e2e_msg goes with a body that is not encrypted, so the body size
                       // can be compared directly, without opening it.
                       EXPECT_EQ(m->hdr.e2e_msg, 0);
                       EXPECT_EQ(m->hdr.status, 0u);
                       EXPECT_EQ(m->body.size(), len);  // the answer data, unencrypted
                   }};
    };
    // Decrypts with the management channel's session, so an answer encrypted for a worker's
    // session needs open_answer with r.worker instead. It uses EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    auto open = [](HsRun &r, const TestMsg &m) {
        E2eAnswer a;
        std::string err;
        EXPECT_TRUE(open_answer(r.mgmt, m, &a, &err)) << err;
        return a;
    };
    return {
        plain_row("plain 221", "authorize", Step::Authorize, 221, 16),
        plain_row("plain 148", "HSM information", Step::HsmInfo, 148, 732),
        plain_row("plain 162", "partition information", Step::PartitionInfo, 162, 264),
        {"HSM status in the plaintext", "HSM information", false,
         with(Step::HsmInfo, [](AnswerFault &f) { f.hsm_status = 0x82; }),
         [open](AnswerFaults &, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             EXPECT_EQ(m->hdr.status, 0u);
             // The failure is visible only after decryption: the header says 0 and the status
             // inside says 0x82.
             EXPECT_EQ(open(r, *m).status, 0x82u);
         }},
        {"short HSM information", "HSM information", false,
         with(Step::HsmInfo, [](AnswerFault &f) { f.body_len = 700; }),
         [open](AnswerFaults &, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             // The full answer has 732 bytes, as the plain 148 row shows. The shortened data still
             // decrypts, so the fault cuts the data before it is encrypted.
             EXPECT_EQ(open(r, *m).data.size(), 700u);
         }},
        {"header status on an e2e step", "partition information", false,
         with(Step::PartitionInfo, [](AnswerFault &f) { f.header_status = 187; }),
         [](AnswerFaults &, HsRun &, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             EXPECT_EQ(m->hdr.status, 187u);
             // An answer with a header status comes without encryption, so there is nothing to
             // open here.
             EXPECT_EQ(m->hdr.e2e_msg, 0);
         }},
        {"echoed req_id replaced", "authorize", true,
         with(Step::Authorize, [](AnswerFault &f) { f.req_id = 2; }),
         [open](AnswerFaults &, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             // Authorize is taken from the worker's sequence here, yet its answer opens with the
             // management channel's session.
             EXPECT_EQ(open(r, *m).hdr.req_id, 2u);
         }},
        {"next answer busy, in the plaintext", "partition information", true,
         with(Step::AnyRequest,
              [](AnswerFault &f) {
                  // AnyRequest names no particular step, so this fault hits the partition
                  // information only because it is armed immediately before that request.
                  f.scope = Scope::Worker;
                  f.hsm_status = 187;
              }),
         [](AnswerFaults &, HsRun &r, const std::optional<TestMsg> &m) {
             ASSERT_TRUE(m);
             E2eAnswer a;
             std::string err;
             ASSERT_TRUE(open_answer(r.worker, *m, &a, &err)) << err;
             EXPECT_EQ(a.status, 187u);
         }},
        {"stalled authorize", "authorize", false,
         with(Step::Authorize, [](AnswerFault &f) { f.stall = true; }),
         [](AnswerFaults &, HsRun &, const std::optional<TestMsg> &m) { EXPECT_FALSE(m); }},
    };
}

TEST_F(AnswerFaults, EndToEndAnswersChangeAsConfigured) {
    start_nodes(1);
    run_rows(e2e_rows());
}

// A worker told "busy" throws its e2e session away and starts again with a
// new 'K'; the node gives it a fresh session that works.
TEST_F(AnswerFaults, BusyWorkerRestartsItsEndToEndSession) {
    start_nodes(1);
    // Busy can reach a worker in two places: in the header of the 'J', while the session is still
    // being set up, or inside an encrypted answer once it is in use. The restart has to work from
    // both.
    for (bool in_plaintext : {false, true}) {
        SCOPED_TRACE(in_plaintext ? "187 in the plaintext" : "187 in the header");
        HsRun run;
        AnswerFault f = fault(in_plaintext ? Step::PartitionInfo : Step::E2eInit);
        // The conditional below yields the field itself, not a copy, so 187 is stored in exactly
        // one of the two status fields.
        f.scope = Scope::Worker;
        (in_plaintext ? f.hsm_status : f.header_status) = 187;
        auto m = raw_answer(run, in_plaintext ? "partition information" : "'K'", true,
                            [&] { sim_.node(0).faults().add(f); });
        ASSERT_TRUE(m);
        // Must be read before the steps run again, since they replace the session held in
        // run.worker.
        uint32_t old_session = run.worker.session;
        std::string err;
        if (in_plaintext) {
            E2eAnswer a;
            ASSERT_TRUE(open_answer(run.worker, *m, &a, &err)) << err;
            EXPECT_EQ(a.status, 187u);
        } else {
            EXPECT_EQ(m->hdr.status, 187u);
        }
        // Builds the worker's full sequence anew on the connections already open. Its first step
        // was completed during the handshake above, so it is dropped and the sequence resumes at
        // 'K'.
        std::vector<HsStep> again =
            worker_steps(run.mgmt, run.worker, 0, e2e_config(), &run.info, &run.seen);
        again.erase(again.begin());  // no second 0xF5
        ASSERT_TRUE(run_steps(again, &err)) << err;
        // A new number proves that the node set up another session instead of handing back the one
        // the worker threw away.
        EXPECT_NE(run.worker.session, old_session);
        EXPECT_EQ(run.seen.fips, run.info.fips);
    }
    EXPECT_EQ(violations(), "");
}

}  // namespace
}  // namespace simtest

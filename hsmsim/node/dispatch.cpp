// Message intake of a node's connection: plain messages and end-to-end
// records to the command table, answers back with the node's answer and
// record faults applied. Runs on the node's loop thread; the connection and
// its state outlive every call.
#include "dispatch.h"

#include <algorithm>
#include <cstring>

#include "attestation.h"
#include "byte_order.h"
#include "command_table.h"
#include "connection.h"
#include "daemon_notices.h"
#include "e2e_packet.h"
#include "node.h"

namespace hsmsim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Ctx {
    Node &node;
    ConnState &conn;
    Link &link;
    std::shared_ptr<const NodeConfig> cfg_now;  // keeps cfg alive for the message
    const NodeConfig &cfg = *cfg_now;
};

const char *stage_name(Stage s) {
    static const char *const names[] = {"fresh",    "version done", "details done", "registered",
                                        "e2e init", "e2e hello",    "e2e ready"};
    return names[static_cast<int>(s)];
}

void observe(Ctx &x, ObsKind kind, const DaemonMsgHeader &h, Clock::time_point at,
             std::string note = {}, const PacketHeader *packet = nullptr, bool record = false,
             uint64_t seq = 0) {
    Observation o;
    o.kind = kind;
    o.at = at;
    o.header = h;
    o.record = record;
    o.seq = seq;
    if (packet) {
        o.has_packet = true;
        o.packet = *packet;
    }
    o.note = std::move(note);
    x.node.observe(std::move(o), &x.conn);
}

void violation(Ctx &x, const DaemonMsgHeader &h, const std::string &what) {
    observe(x, ObsKind::Violation, h, Clock::now(), what);
}

void out(Ctx &x, const Bytes &msg, milliseconds delay) {
    if (delay.count() > 0)
        x.link.send_after(delay, msg);
    else
        x.link.send(msg);
}

// A message of the node's own ('U' carries the node's cluster information).
void send_own(Ctx &x, uint8_t msg_type) {
    Bytes body = msg_type == 'U' ? x.node.cluster_info_body() : Bytes{};
    DaemonMsgHeader h = unsolicited_header(msg_type, x.cfg.idleness, body.size());
    x.link.send(encode_message(h, body.data(), body.size()));
}

// Writes response record `seq` with the record faults applied.
void send_record(Ctx &x, Bytes msg, uint64_t seq) {
    std::optional<RecordFault> rf = x.node.faults().take_record(x.conn.role, seq);
    RecordFaultKind kind = rf ? rf->kind : RecordFaultKind::SwapNextTwo;
    if (rf && kind == RecordFaultKind::SwapNextTwo && x.conn.swap_held.empty()) {
        x.conn.swap_held = std::move(msg);
        return;
    }
    if (!rf) {
        x.link.send(msg);
    } else if (kind == RecordFaultKind::Replay) {
        x.link.send(msg);
        x.link.send(msg);
    } else if (kind == RecordFaultKind::Withhold) {
        x.link.send_after(rf->hold, msg);
    } else if (kind == RecordFaultKind::Corrupt) {
        msg[kHeaderSize + (msg.size() - kHeaderSize - 8) / 2] ^= 0x5A;
        x.link.send(msg);
    } else if (kind == RecordFaultKind::Short) {
        Bytes junk(std::clamp<size_t>(rf->short_len, 1, 40), 0xA5);
        x.link.send(encode_message(decode_header(msg.data()), junk.data(), junk.size()));
    } else if (kind == RecordFaultKind::Skip) {
        ++x.conn.send_seq;
        put_be64(msg.data() + msg.size() - 8, seq + 1);
        x.link.send(msg);
    } else {
        x.link.send(msg);  // a second swap while one is held: no swap
    }
    if (!x.conn.swap_held.empty()) {
        x.link.send(x.conn.swap_held);
        x.conn.swap_held.clear();
    }
}

// Seals an e2e answer as the session's next record and sends it. A delayed
// answer is sealed only when it goes out, so the answers sealed meanwhile
// overtake it with lower numbers, as they would on a slow command.
void seal_and_send(Ctx &x, const DaemonMsgHeader &req, uint8_t type, std::optional<uint32_t> req_id,
                   const Answer &a) {
    Bytes tls;
    std::string err;
    if (!x.conn.e2e->seal_record(encode_response_packet(a.status, a.data), &tls, &err)) {
        violation(x, req, "answer not sealed: " + err);
        x.link.close(err);
        return;
    }
    uint64_t seq = ++x.conn.send_seq;
    Bytes body = response_record_body(tls, seq);
    DaemonMsgHeader h = answer_header(req, type, 0, kE2eRecord, x.cfg.idleness, body.size());
    if (req_id) h.req_id = *req_id;
    send_record(x, encode_message(h, body.data(), body.size()), seq);
}

// Runs seal_and_send after `delay` if the connection still has the session
// the request came on.
void seal_later(Ctx &x, milliseconds delay, const DaemonMsgHeader &req, uint8_t type,
                std::optional<uint32_t> req_id, Answer a) {
    Node *node = &x.node;
    uint64_t id = x.conn.id;
    uint32_t session = x.conn.session;
    node->loop().after(delay, [node, id, session, req, type, req_id, a = std::move(a)] {
        Connection *c = node->find_connection(id);
        if (!c || !c->state().e2e || c->state().session != session) return;
        Ctx later{*node, c->state(), *c, node->config_now()};
        seal_and_send(later, req, type, req_id, a);
    });
}

// Sends the answer to `req` with the node's faults for `step` applied.
void answer(Ctx &x, Step step, const DaemonMsgHeader &req, Answer a, bool e2e) {
    if (a.none) return;
    milliseconds delay = a.delay;
    if (step == Step::Ping) {
        Liveness l = x.node.faults().liveness();
        if (scope_matches(l.ping_scope, x.conn.role)) {
            if (l.ignore_pings) return;
            delay = l.ping_delay;
        }
    }
    std::optional<AnswerFault> f =
        x.node.faults().take_answer(step, x.conn.role, CommandKey{req.msg_type, req.opcode});
    if (f) {
        if (f->stall) return;
        if (f->delay.count() > 0) delay = f->delay;
        apply_data_fault(*f, &a.data);
        if (f->hsm_status && e2e) a.status = *f->hsm_status;
        if (f->hsm_status && !e2e) {
            if (a.data.size() < 4) a.data.resize(4, 0);
            put_be32(a.data.data(), *f->hsm_status);
        }
        if (f->unsolicited_before) send_own(x, *f->unsolicited_before);
        if (f->other_opcode_first && !e2e) {
            DaemonMsgHeader other =
                answer_header(req, f->msg_type ? *f->msg_type : req.msg_type, a.status, a.e2e_msg,
                              x.cfg.idleness, a.data.size());
            other.opcode = static_cast<uint16_t>(req.opcode + 1);
            x.link.send(encode_message(other, a.data.data(), a.data.size()));
        }
    }
    uint8_t type = f && f->msg_type ? *f->msg_type : (a.msg_type ? a.msg_type : req.msg_type);
    bool close = a.close;
    if (e2e && !(f && (f->plain || f->header_status))) {
        std::optional<uint32_t> req_id = f ? f->req_id : std::nullopt;
        if (delay.count() > 0)
            seal_later(x, delay, req, type, req_id, std::move(a));
        else
            seal_and_send(x, req, type, req_id, a);
    } else {
        uint32_t status = f && f->header_status ? *f->header_status : (e2e ? 0 : a.status);
        uint8_t marker = e2e ? kE2ePlain : a.e2e_msg;
        DaemonMsgHeader h = answer_header(req, type, status, marker, x.cfg.idleness, a.data.size());
        if (f && f->req_id) h.req_id = *f->req_id;
        out(x, encode_message(h, a.data.data(), a.data.size()), delay);
    }
    if (close) x.link.close("closed after answering");
}

bool authorized(const ConnState &c) {
    if (!c.reg || !c.session) return false;
    if (c.role == Role::Management || c.role == Role::Utility) return c.reg->master_authorized;
    return c.reg->workers.count(c.session) != 0;
}

void refuse(Ctx &x, Step step, const DaemonMsgHeader &hdr, uint32_t status, bool e2e,
            const std::string &why) {
    violation(x, hdr, why);
    Answer a;
    a.status = status;
    answer(x, step, hdr, std::move(a), e2e);
}

// The request class a message names: the record's, or the one at bytes
// 12-13 (host order) of a plain request part; 0 when it has none.
uint16_t request_class(const Bytes &body, const RequestView *view) {
    if (view) return view->req_class;
    uint16_t c = 0;
    if (body.size() >= 14) std::memcpy(&c, body.data() + 12, sizeof c);
    return c;
}

// One audit record for a management command: its opcode, the status it
// answered, the session it named and the registration's partition.
void audit_command(Ctx &x, const DaemonMsgHeader &hdr, const Answer &a) {
    AuditRecord r{};
    uint32_t status = a.status;
    if (!status && a.data.size() >= 4) status = get_be32(a.data.data());
    put_be32(r.data() + 8, hdr.opcode);
    put_be32(r.data() + 12, status);
    put_be32(r.data() + 16, static_cast<uint32_t>(hdr.sess_handle));
    put_be32(r.data() + 20, x.node.node_id());
    auto now = std::chrono::system_clock::now().time_since_epoch();
    put_be64(r.data() + 24,
             static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
    if (x.conn.reg) x.conn.reg->partition.copy(reinterpret_cast<char *>(r.data() + 32), 15);
    x.node.state().admin.audit.append(r);
}

void execute(Ctx &x, const CommandRow *row, const DaemonMsgHeader &hdr, const Bytes &data,
             const RequestView &view, bool e2e, std::optional<PKey> computed);

// Hands `work` to the node's engine; the connection reads only pings until
// the row has run again (given the key when `with_key`) and answered.
void run_apart(Ctx &x, const CommandRow *row, const DaemonMsgHeader &hdr, const Bytes &data,
               const RequestView &view, bool e2e, std::function<PKey()> work, milliseconds at_least,
               bool with_key) {
    x.conn.computing = true;
    Node *node = &x.node;
    uint64_t id = x.conn.id;
    auto done = [node, id, row, hdr, data, view, e2e, with_key](PKey key) {
        Connection *c = node->find_connection(id);
        if (!c) return;  // gone meanwhile: nothing was made
        c->state().computing = false;
        Ctx later{*node, c->state(), *c, node->config_now()};
        std::optional<PKey> computed;
        if (with_key) computed = std::move(key);
        execute(later, row, hdr, data, view, e2e, std::move(computed));
        c->read_held();
    };
    node->engine().run(std::move(work), at_least, std::move(done));
}

// Before a request to be attested first runs: the cluster's attestation key,
// when the process has not made it yet, is made on the node's engine (made
// on the loop, it would stall the node past the daemon's read time-out on a
// loaded machine). False when nothing was handed off.
bool attestation_key_apart(Ctx &x, const CommandRow *row, const DaemonMsgHeader &hdr,
                           const Bytes &data, const RequestView &view, bool e2e) {
    const std::string path = x.cfg.keys.attestation_key;
    if (!view.attest || attestation_key_tried(path)) return false;
    run_apart(
        x, row, hdr, data, view, e2e, [path] { return attestation_key(path); }, milliseconds(0),
        false);
    return true;
}

// Runs a row's handler and answers. A handler that hands a key generation
// off runs again, checks and all, once the engine has made the key.
void execute(Ctx &x, const CommandRow *row, const DaemonMsgHeader &hdr, const Bytes &data,
             const RequestView &view, bool e2e, std::optional<PKey> computed) {
    if (!computed && attestation_key_apart(x, row, hdr, data, view, e2e)) return;
    CommandCtx ctx{x.cfg, x.node.state(), x.conn, x.node.e2e_ctx(), {}, {}, &x.node.peers()};
    ctx.may_compute_apart = !computed;
    ctx.computed = std::move(computed);
    Answer a;
    bool management = hdr.msg_type == MSG_CLASS_MGMT;
    std::optional<AnswerFault> next =
        x.node.faults().peek_answer(row->step, x.conn.role, CommandKey{hdr.msg_type, hdr.opcode});
    if (next && next->not_run) {
        // A refusal the node did not act on: answer() puts its status.
    } else if (management && ctx.state.admin.audit.full())
        fail(a, 16, kHsmAuditLogFull);
    else
        row->handler(ctx, Request{hdr, data, view}, a);
    if (a.compute)
        return run_apart(x, row, hdr, data, view, e2e, std::move(a.compute),
                         x.node.faults().liveness().engine_time, true);
    if (!ctx.violation.empty()) violation(x, hdr, ctx.violation);
    if (management) audit_command(x, hdr, a);
    bool shutdown = ctx.state.admin.shutdown;
    if (!ctx.acted.empty()) observe(x, ObsKind::Acted, hdr, Clock::now(), ctx.acted);
    answer(x, row->step, hdr, std::move(a), e2e);
    if (shutdown) {
        ctx.state.admin.shutdown = false;
        x.node.go_down();
    }
}

void run_command(Ctx &x, const DaemonMsgHeader &hdr, const Bytes &body, const RequestView *view,
                 Via via) {
    bool e2e = via == Via::E2e;
    uint16_t req_class = request_class(body, view);
    const CommandRow *row = find_command(hdr.msg_type, hdr.opcode, via, req_class);
    // Text for refusals only: formatting it for every message is work the
    // answer never needs.
    auto what = [&] {
        return "class " + std::to_string(hdr.msg_type) + " opcode " + std::to_string(hdr.opcode);
    };
    if (!row) {
        if (find_command(hdr.msg_type, hdr.opcode, e2e ? Via::Plain : Via::E2e, req_class))
            return refuse(x, Step::AnyRequest, hdr, kHsmBadState, e2e,
                          what() + (e2e ? " must not come as a record" : " must come as a record"));
        Answer a;
        a.status = kHsmUnsupportedOpcode;
        return answer(x, Step::AnyRequest, hdr, std::move(a), e2e);
    }
    bool again = (row->flags & kUtilityAfterZeroize) && x.conn.role == Role::Utility &&
                 (kAfterRegister & stage_bit(x.conn.stage)) &&
                 (x.node.state().admin.zeroised || x.node.state().admin.initialised_again);
    if (!(row->stages & stage_bit(x.conn.stage)) && !again)
        return refuse(x, row->step, hdr, kHsmBadState, e2e,
                      what() + " not expected in stage " + stage_name(x.conn.stage));
    bool utility_ok = (row->flags & kAlsoUtility) && x.conn.role == Role::Utility;
    if ((row->flags & kOnlyManagement) && x.conn.role != Role::Management && !utility_ok)
        return refuse(x, row->step, hdr, kHsmBadState, e2e,
                      what() + " off the management connection");
    if ((row->flags & kOnlyUtility) && x.conn.role != Role::Utility)
        return refuse(x, row->step, hdr, kHsmBadState, e2e, what() + " off the utility channel");
    if ((row->flags & kNeedsAuthorized) && e2e && !authorized(x.conn))
        return refuse(x, row->step, hdr, kHsmInvalidSession, e2e,
                      what() + " on an unauthorized session");
    // Both arrivals reach the handler as one view with the inputs end to end.
    RequestView plain_view;
    Bytes plain_data;
    const Bytes *data = &body;
    if (!e2e && (row->flags & kRequestBody)) {
        std::string why;
        if (!normalise_plain(hdr, body, &plain_view, &plain_data, &why))
            return refuse(x, row->step, hdr, kHsmInvalidInput, false, what() + ": " + why);
        view = &plain_view;
        data = &plain_data;
    }
    execute(x, row, hdr, *data, view ? *view : RequestView{}, e2e, std::nullopt);
}

void process_record(Ctx &x, HeldRecord &r) {
    const DaemonMsgHeader &hdr = r.msg.hdr;
    RecordParts parts;
    std::string why;
    split_request_record(hdr, r.msg.body, &parts, &why);  // checked on arrival
    Bytes plain;
    if (!x.conn.e2e->open_record(parts.tls_body, parts.tls_len, &plain, &why)) {
        observe(x, ObsKind::Received, hdr, r.arrived, {}, nullptr, true, parts.env.seq);
        violation(x, hdr, why);
        x.link.close("undecryptable record");
        return;
    }
    RequestPacket pkt;
    bool decoded = decode_request_packet(plain, &pkt, &why);
    observe(x, ObsKind::Received, hdr, r.arrived, {}, decoded ? &pkt.head : nullptr, true,
            parts.env.seq);
    if (!decoded) return refuse(x, Step::AnyRequest, hdr, kHsmInvalidInput, true, why);
    if (!envelope_matches_packet(parts.env, pkt.head, &why)) violation(x, hdr, why);
    // The audit data travels in front of the request's own inputs; commands
    // see only theirs.
    Bytes audit;
    if (pkt.head.audit && !take_audit_block(&pkt, &audit, &why))
        return refuse(x, Step::AnyRequest, hdr, kHsmInvalidInput, true, why);
    if (pkt.head.audit)
        observe(x, ObsKind::Audit, hdr, r.arrived, std::string(audit.begin(), audit.end()));
    // Only the crypto classes may spread their data or their reply over two
    // fragments; the sender must refuse anything else as too big.
    bool crypto = hdr.msg_type == MSG_CLASS_CRYPTO || hdr.msg_type == MSG_CLASS_CTX_KEY;
    if (pkt.head.dlen > kFragMax && !crypto)
        return refuse(x, Step::AnyRequest, hdr, kHsmInvalidInput, true,
                      "two-fragment request of class " + std::to_string(hdr.msg_type));
    if (pkt.head.rlen > (crypto ? kMaxTwoFragData : kFragMax))
        violation(x, hdr,
                  "reply of " + std::to_string(pkt.head.rlen) + " bytes asked by class " +
                      std::to_string(hdr.msg_type));
    if ((pkt.head.session & kSessionMask) != x.conn.session)
        return refuse(x, Step::AnyRequest, hdr, kHsmInvalidSession, true,
                      "packet names session " + std::to_string(pkt.head.session) +
                          ", the connection's is " + std::to_string(x.conn.session));
    if (pkt.head.opcode != hdr.opcode || message_class_of(pkt.head.req_class) != hdr.msg_type)
        return refuse(x, Step::AnyRequest, hdr, kHsmInvalidInput, true,
                      "packet opcode/class disagree with the header");
    RequestView view = view_of_packet(hdr, pkt.head, parts.has_extra ? parts.extra_key_handle : 0);
    run_command(x, hdr, pkt.data, &view, Via::E2e);
}

void on_record(Ctx &x, Message msg, Clock::time_point arrived) {
    RecordParts parts;
    std::string why;
    if (x.conn.stage != Stage::E2eReady || !x.conn.e2e) {
        observe(x, ObsKind::Received, msg.hdr, arrived, {}, nullptr, true);
        return refuse(x, Step::AnyRequest, msg.hdr, kHsmBadState, false,
                      "record before the e2e handshake completed");
    }
    if (!split_request_record(msg.hdr, msg.body, &parts, &why)) {
        observe(x, ObsKind::Received, msg.hdr, arrived, {}, nullptr, true);
        return refuse(x, Step::AnyRequest, msg.hdr, kHsmInvalidInput, false, why);
    }
    // Every request record goes out marked 2 and non-blocking.
    if (msg.hdr.e2e_msg != kE2eRecord || msg.hdr.nonblocking != 1)
        violation(x, msg.hdr,
                  "request record marked " + std::to_string(msg.hdr.e2e_msg) + ", non-blocking " +
                      std::to_string(msg.hdr.nonblocking));
    uint64_t seq = parts.env.seq, expected = x.conn.inbox.expected();
    auto numbers = [&] {
        return "record " + std::to_string(seq) + ", expected " + std::to_string(expected);
    };
    HeldRecord held{std::move(msg), arrived};
    if (!x.cfg.reorder_records && seq > expected) {
        // Arrival order: a record that overtook another is decrypted now (and fails).
        observe(x, ObsKind::Gap, held.msg.hdr, arrived, numbers(), nullptr, true, seq);
        return process_record(x, held);
    }
    switch (x.conn.inbox.offer(seq, held)) {
        case ReorderBuffer::Verdict::Ready:
            process_record(x, held);
            while (!x.link.closed() && x.conn.inbox.next(&held)) process_record(x, held);
            return;
        case ReorderBuffer::Verdict::Held:
            return observe(x, ObsKind::Gap, held.msg.hdr, arrived, numbers(), nullptr, true, seq);
        case ReorderBuffer::Verdict::Replay:
            return observe(x, ObsKind::Replay, held.msg.hdr, arrived, numbers(), nullptr, true,
                           seq);
        case ReorderBuffer::Verdict::Overflow:
            violation(x, held.msg.hdr, "too many records ahead: " + numbers());
            return x.link.close("reorder buffer overflow");
    }
}

}  // namespace

void dispatch_message(Node &node, ConnState &conn, Link &link, Message msg,
                      Clock::time_point arrived) {
    ++conn.received;
    Ctx x{node, conn, link, node.config_now()};
    if (is_e2e_record(msg.hdr)) {
        on_record(x, std::move(msg), arrived);
    } else if (is_daemon_notice(msg.hdr.msg_type)) {
        // Notices are never answered: the daemon reads nothing back.
        observe(x, ObsKind::Received, msg.hdr, arrived);
        Observation o;
        o.kind = ObsKind::Notice;
        o.at = arrived;
        o.header = msg.hdr;
        o.notice = decode_daemon_notice(msg.hdr, msg.body);
        const bool well_formed = o.notice.well_formed;
        node.observe(std::move(o), &conn);
        if (conn.role != Role::Management)
            violation(x, msg.hdr, "notice off the management connection");
        if (!well_formed)
            violation(x, msg.hdr,
                      "notice kind " + std::to_string(msg.hdr.msg_type) + " with " +
                          std::to_string(msg.body.size()) + " body bytes");
    } else {
        observe(x, ObsKind::Received, msg.hdr, arrived);
        run_command(x, msg.hdr, msg.body, nullptr, Via::Plain);
    }
    if (!link.closed() &&
        node.faults().take_close(conn.role, conn.worker_index, conn.received, arrived))
        link.close("closed after " + std::to_string(conn.received) + " messages (fault)");
}

}  // namespace hsmsim

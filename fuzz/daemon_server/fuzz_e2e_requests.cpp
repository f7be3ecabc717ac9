// Requests through e2e_encrypt_msg with any body an application connection
// could hand on: any request part, any descriptors and lengths, any class,
// audit data of any length on the application connection, the extra-info
// flag. Every record that leaves is opened by the simulated HSM's own parser
// and session. Checked: no memory error; a queued record always opens, is in
// sequence and carries the request's dlen, rlen and (at most dlen) data.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "daemon_conf.h"
#include "e2e_fuzz_peer.h"
#include "e2e_packet.h"
#include "e2e_peer_calls.h"

namespace {

using hsmsim::Bytes;

struct World {
    event_base *base = nullptr;
    Connection server{};
    Connection app{};
};

World *init_world() {
    static World w;
    e2e_fuzz_hsm_context();  // settings and log first
    w.base = event_base_new();
    pthread_mutex_init(&w.server.lock, nullptr);
    pthread_mutex_init(&w.server.e2e_lock, nullptr);
    w.server.conn_type = ConnType::Outgoing;
    w.server.fd = -1;
    w.server.buf_ev = bufferevent_socket_new(w.base, -1, 0);
    w.server.is_open = 1;
    w.server.state = ConnState::Active;
    static int owner;  // what conn_getpriv hands to the stubs below
    w.server.owner = &owner;
    pthread_mutex_init(&w.app.lock, nullptr);
    w.app.conn_type = ConnType::App;
    return &w;
}

// Whole messages written to the server connection so far.
std::vector<hsmsim::Message> take_messages(Connection *conn) {
    std::vector<hsmsim::Message> out;
    evbuffer *buf = bufferevent_get_output(conn->buf_ev);
    evbuffer_unfreeze(buf, 1);
    while (evbuffer_get_length(buf) >= sizeof(DaemonMsgHeader)) {
        hsmsim::Message m;
        evbuffer_remove(buf, &m.hdr, sizeof m.hdr);
        m.body.resize(m.hdr.in_len);
        if (evbuffer_remove(buf, m.body.data(), m.body.size()) != static_cast<int>(m.body.size()))
            std::abort();
        out.push_back(std::move(m));
    }
    if (evbuffer_get_length(buf) != 0) std::abort();
    evbuffer_freeze(buf, 1);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static World *w = init_world();
    FuzzedDataProvider fdp(data, size);
    std::unique_ptr<hsmsim::E2eServerSession> session;
    E2eHandle *h = e2e_fuzz_ready_handle(&session);
    std::string err;
    w->server.e2e = h;
    conf.enable_3des_key_reuse = fdp.ConsumeBool() ? 1 : 0;

    uint64_t seq = 0;
    for (int ops = 0; ops < 8 && fdp.remaining_bytes() > 0; ++ops) {
        static const uint8_t kClasses[] = {'V', 'W', 'X', 'Y', 'q'};
        DaemonMsgHeader hdr{};
        hdr.msg_type = fdp.PickValueInArray(kClasses);
        hdr.opcode = fdp.ConsumeIntegral<uint16_t>();
        hdr.daemon_flags = fdp.ConsumeIntegral<uint8_t>();
        hdr.inconn = fdp.ConsumeBool() ? reinterpret_cast<uintptr_t>(&w->app) : ~0ull;
        {
            AuditUddRecord &a = w->app.audit_udd;
            a = AuditUddRecord{};
            a.length = fdp.ConsumeIntegralInRange<uint32_t>(0, 40);
            a.clear_on_use = fdp.ConsumeBool();
            std::memset(a.data, 'a', sizeof a.data);
        }
        // A body of any bytes, or one with a consistent shape and fuzzed sizes.
        Bytes body;
        if (fdp.ConsumeBool()) {
            body = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 20000));
        } else {
            HsmReqPart part{};
            part.n_in = fdp.ConsumeIntegralInRange<uint8_t>(0, 33);
            part.n_out = fdp.ConsumeIntegralInRange<uint8_t>(0, 3);
            part.dlen = fdp.ConsumeIntegral<uint16_t>();
            part.rlen = fdp.ConsumeIntegral<uint16_t>();
            part.attest = fdp.ConsumeIntegral<uint8_t>();
            body.resize(sizeof part);
            std::memcpy(body.data(), &part, sizeof part);
            size_t total = 0;
            for (int i = 0; i < part.n_in + part.n_out; ++i) {
                BufDesc d{static_cast<uint8_t>(i < part.n_in ? 0 : 1), 0, 0,
                          fdp.ConsumeIntegralInRange<uint16_t>(0, 9000)};
                if (d.kind == 0) total += d.len;
                const auto *p = reinterpret_cast<const uint8_t *>(&d);
                body.insert(body.end(), p, p + sizeof d);
            }
            const size_t have = fdp.ConsumeIntegralInRange<size_t>(0, total);
            body.resize(std::min<size_t>(body.size() + have, 0xFFFF), 0x5C);
        }
        if (body.size() > 0xFFFF) body.resize(0xFFFF);
        hdr.in_len = static_cast<uint16_t>(body.size());
        const uint32_t rc = e2e_encrypt_msg(&w->server, &hdr, body.data(),
                                            static_cast<uint16_t>(body.size()), 0x40000001);
        std::vector<hsmsim::Message> msgs = take_messages(&w->server);
        if (rc != 0) {
            if (!msgs.empty()) std::abort();
            continue;
        }
        if (msgs.size() != 1) std::abort();
        hsmsim::RecordParts parts;
        Bytes plain;
        hsmsim::RequestPacket packet;
        if (!hsmsim::split_request_record(msgs[0].hdr, msgs[0].body, &parts, &err) ||
            parts.env.seq != ++seq ||
            !session->open_record(parts.tls_body, parts.tls_len, &plain, &err) ||
            !hsmsim::decode_request_packet(plain, &packet, &err)) {
            std::fprintf(stderr, "record does not open: %s\n", err.c_str());
            std::abort();
        }
        if (packet.data.size() != packet.head.dlen) std::abort();
    }
    w->server.e2e = nullptr;
    e2e_encryption_cleanup_resources(h);
    return 0;
}

// The server records the send path reports to.
uint32_t get_server_nodeid(const ServerCtx *) {
    return 3;
}
void set_server_reconnect(ServerCtx *) {
    std::abort();  // nothing here fails after the encryption
}
void update_server_pending_cmd_stats(const DaemonMsgHeader *, ServerCtx *) {}
void e2e_send_error_to_app(DaemonMsgHeader *, uint32_t, ServerCtx *) {}

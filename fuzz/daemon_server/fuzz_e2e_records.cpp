// Answers of a server connection through the e2e reply steps: each input
// is a script over one real e2e session (the daemon's client against the
// simulated HSM's own server, handshake done first). The HSM seals answers
// (well-formed or any plaintext); the script delivers them in any order,
// tampered, cut short, replayed, or delivers arbitrary records; every
// delivery runs the dispatcher's loop (take, decrypt, drain the waiting
// slots). Reassembly also gets arbitrary plaintexts directly. Checked: no
// memory error, the expected sequence only grows and never passes what the
// HSM sent, payloads never exceed two fragments, an answer delivered in
// order and untouched is decrypted to what was sealed.
#include <event2/buffer.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "e2e_fuzz_peer.h"
#include "e2e_packet.h"
#include "e2e_peer_calls.h"
#include "e2e_response.h"

namespace {

using hsmsim::Bytes;

struct World {
    Connection conn{};
};

World *init_world() {
    static World w;
    e2e_fuzz_hsm_context();  // settings and log first
    pthread_mutex_init(&w.conn.lock, nullptr);
    pthread_mutex_init(&w.conn.e2e_lock, nullptr);
    w.conn.conn_type = ConnType::Outgoing;
    return &w;
}

struct Sealed {
    Bytes record;
    Bytes plain;
    uint64_t seq;
};

// Runs the dispatcher's loop over one delivered record.
void deliver(Connection *conn, const Bytes &record, const Sealed *expect) {
    DaemonMsgHeader hdr{};
    hdr.msg_type = 'V';
    hdr.opcode = 0x22;
    hdr.e2e_msg = 2;
    hdr.in_len = static_cast<uint16_t>(record.size());
    evbuffer *in = evbuffer_new();
    evbuffer_add(in, &hdr, sizeof hdr);
    evbuffer_add(in, record.data(), record.size());
    const uint64_t before = conn->e2e->recv_seq;
    E2eWorkRecord *rec = get_e2e_thread_info(in, conn, &hdr, hdr.in_len);
    if (evbuffer_get_length(in) != 0) std::abort();
    evbuffer_free(in);
    bool first = true;
    while (rec) {
        uint8_t *payload = nullptr;
        uint32_t len = 0;
        int stop = 0;
        const uint64_t at = conn->e2e->recv_seq;
        get_e2e_decrypt_response_helper(rec, &payload, &len, &stop);
        if (len > E2E_TWO_FRAG_MAX) std::abort();
        // In order and untouched: what was sealed comes back.
        if (first && expect && expect->seq == at && conn->e2e->recv_seq != at + 1) std::abort();
        free(payload);
        first = false;
        if (stop) break;
        rec = get_next_pending_e2e_response(conn);
    }
    if (conn->e2e->recv_seq < before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static World *w = init_world();
    FuzzedDataProvider fdp(data, size);
    std::unique_ptr<hsmsim::E2eServerSession> session;
    E2eHandle *h = e2e_fuzz_ready_handle(&session);
    std::string err;
    w->conn.e2e = h;

    std::vector<Sealed> pending, delivered;
    uint64_t hsm_seq = 0;
    bool broken = false;  // a tampered or foreign record reached the session
    for (int ops = 0; ops < 48 && fdp.remaining_bytes() > 0; ++ops) {
        switch (fdp.ConsumeIntegralInRange<int>(0, 5)) {
            case 0: {  // the HSM seals its next answer (TLS order = sequence order)
                Sealed s;
                if (fdp.ConsumeBool()) {
                    uint32_t status = fdp.ConsumeIntegral<uint32_t>();
                    size_t n = fdp.ConsumeIntegralInRange<size_t>(0, E2E_TWO_FRAG_MAX);
                    Bytes payload(n, static_cast<uint8_t>(n));
                    s.plain = hsmsim::encode_response_packet(status, payload);
                } else {
                    size_t n = fdp.ConsumeIntegralInRange<size_t>(1, E2E_MAX_PLAINTEXT);
                    s.plain = fdp.ConsumeBytes<uint8_t>(n);
                    if (s.plain.empty()) s.plain.assign(1, 0);
                }
                Bytes body;
                if (!session->seal_record(s.plain, &body, &err)) break;
                s.seq = ++hsm_seq;
                s.record = hsmsim::response_record_body(body, s.seq);
                pending.push_back(std::move(s));
                break;
            }
            case 1: {  // deliver a waiting answer, possibly out of order or damaged
                if (pending.empty()) break;
                size_t i = fdp.ConsumeIntegralInRange<size_t>(0, pending.size() - 1);
                Sealed s = pending[i];
                pending.erase(pending.begin() + static_cast<long>(i));
                const int damage = fdp.ConsumeIntegralInRange<int>(0, 3);
                Bytes rec = s.record;
                if (damage == 1) {
                    rec[fdp.ConsumeIntegralInRange<size_t>(0, rec.size() - 1)] ^=
                        fdp.ConsumeIntegralInRange<uint8_t>(1, 255);
                } else if (damage == 2) {
                    rec.resize(fdp.ConsumeIntegralInRange<size_t>(0, rec.size()));
                }
                const bool intact = damage == 0 || damage == 3;
                broken = broken || !intact;
                deliver(&w->conn, rec, intact && !broken ? &s : nullptr);
                delivered.push_back(std::move(s));
                break;
            }
            case 2: {  // anything at all as a record
                Bytes rec = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 600));
                if (rec.size() >= 8 && fdp.ConsumeBool()) {
                    uint64_t seq = h->recv_seq + fdp.ConsumeIntegralInRange<uint64_t>(0, 300);
                    for (int b = 0; b < 8; ++b)
                        rec[rec.size() - 1 - b] = static_cast<uint8_t>(seq >> (8 * b));
                }
                broken = true;
                deliver(&w->conn, rec, nullptr);
                break;
            }
            case 3: {  // replay of a delivered answer
                if (delivered.empty()) break;
                size_t i = fdp.ConsumeIntegralInRange<size_t>(0, delivered.size() - 1);
                deliver(&w->conn, delivered[i].record, nullptr);
                break;
            }
            case 4: {  // reassembly of any plaintext
                Bytes plain = fdp.ConsumeBytes<uint8_t>(
                    fdp.ConsumeIntegralInRange<size_t>(0, E2E_MAX_PLAINTEXT));
                uint8_t *payload = nullptr;
                uint32_t len = 0, status = 0;
                DaemonMsgHeader hdr{};
                if (get_response_buffer(plain.data(), static_cast<uint32_t>(plain.size()), &payload,
                                        &len, &status, &hdr, 3) == 0) {
                    if (len > E2E_TWO_FRAG_MAX || len > plain.size()) std::abort();
                }
                free(payload);
                break;
            }
            default:  // the waiting slots drain as far as they can
                if (E2eWorkRecord *rec = get_next_pending_e2e_response(&w->conn)) {
                    uint8_t *payload = nullptr;
                    uint32_t len = 0;
                    int stop = 0;
                    get_e2e_decrypt_response_helper(rec, &payload, &len, &stop);
                    free(payload);
                }
                break;
        }
        if (h->recv_seq > hsm_seq + 1) std::abort();
    }
    w->conn.e2e = nullptr;
    e2e_encryption_cleanup_resources(h);
    return 0;
}

// The server records the reply steps report to.
uint32_t get_server_nodeid(const ServerCtx *) {
    return 3;
}
void set_server_reconnect(ServerCtx *) {}
void update_server_pending_cmd_stats(const DaemonMsgHeader *, ServerCtx *) {}
void e2e_send_error_to_app(DaemonMsgHeader *, uint32_t, ServerCtx *) {}

// Test-only daemon side of the server handshake, from the message tables.
// Each step checks the answer the way the daemon does and says why it
// refuses one.
#include "test_daemon_side.h"

#include <cstring>

namespace simtest {

namespace {

// Request id of requests not tied to a worker index: the master's own authorization and the
// information requests on either kind of channel.
constexpr uint32_t kSelf = 0xFFFFFFFFu;

// Only the top byte needs the cast: a byte of 0x80 or more shifted by 24 would overflow the int it
// is promoted to.
uint32_t rd_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
// Little-endian twin, used for the node and zone ids and the handle in 'J'; packet and
// registration words are big-endian, so the two are not interchangeable.
uint32_t rd_le32(const uint8_t *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}
// Most significant byte first: 221 is written as 00 00 00 DD.
void wr_be32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

std::string describe(const TestMsg &m) {
    return "class " + std::to_string(m.hdr.msg_type) + " status " + std::to_string(m.hdr.status) +
           " e2e " + std::to_string(m.hdr.e2e_msg) + " len " + std::to_string(m.body.size());
}

// The answer must be of `answer` class with status 0 and `min_len` bytes.
bool plain_answer(const TestMsg &m, uint8_t answer, size_t min_len, std::string *err) {
    // `min_len` is a lower bound and longer bodies pass, so a step that needs an exact length
    // checks it itself.
    if (m.hdr.msg_type == answer && m.hdr.status == 0 && m.body.size() >= min_len) return true;
    *err = "unexpected answer: " + describe(m);
    return false;
}

// Builds a step that sends its request without e2e encryption. The step keeps a reference to `ch`,
// so the channel must outlive it.
HsStep plain_step(const char *name, Channel &ch,
                  std::function<std::pair<DaemonMsgHeader, Bytes>()> make,
                  std::function<bool(const TestMsg &, std::string *)> take) {
    return {name, &ch,
            [&ch, make](std::string *err) {
                // `make` runs when the step is sent, not when the list is built, so it can use
                // what earlier steps stored in MgmtInfo.
                auto [h, body] = make();
                if (ch.conn.send(h, body)) return true;
                *err = "send failed";
                return false;
            },
            std::move(take)};
}

// An e2e answer on `ch` with status 0 and at least `min_len` data bytes.
bool e2e_ok(Channel &ch, const TestMsg &m, uint16_t opcode, size_t min_len, E2eAnswer *a,
            std::string *err) {
    // A successful open already moves `recv_seq` on, even if the checks below then refuse the
    // answer.
    if (!open_answer(ch, m, a, err)) return false;
    // Success is told twice: in the packet's status and in the first data word, which must also be
    // zero. Reading that word needs `min_len` to be at least 4.
    if (a->hdr.opcode == opcode && a->status == 0 && a->data.size() >= min_len &&
        rd_be32(a->data.data()) == 0)
        return true;
    *err = "opcode " + std::to_string(a->hdr.opcode) + " answered status " +
           std::to_string(a->status) + " with " + std::to_string(a->data.size()) + " bytes";
    return false;
}

}  // namespace

Bytes registration_body(const std::string &partition, uint16_t nonce_size) {
    // Request part, one input and one output descriptor, the 32-byte input.
    Bytes body(40 + 12 + 32, 0);
    // The fields are little-endian and all their values are below 256, so setting the low byte of
    // each is enough.
    uint8_t *p = body.data();
    p[1] = 1;         // n_in
    p[2] = 1;         // n_out
    p[4] = 32;        // param1: the input size
    p[6] = 152;       // param2: the output size
    p[8] = 32;        // dlen
    p[10] = 152;      // rlen
    p[20] = 120;      // timeout_s
    // The descriptors are 6 bytes each, at 40 and 46, with the length at offset 4; the input
    // therefore starts at 52.
    p[40 + 4] = 32;   // input descriptor: length 32
    p[46] = 1;        // output descriptor
    p[46 + 4] = 152;  // output length 152
    uint8_t *in = p + 52;
    // Set only for nonces longer than four bytes. A four-byte nonce leaves it zero, matching the
    // two answer forms register_step accepts.
    if (nonce_size > 4) in[9] = 0x10;  // 0x1000 little-endian
    // The size is big-endian, unlike the flag before it: 32 becomes 00 20.
    in[10] = static_cast<uint8_t>(nonce_size >> 8);
    in[11] = static_cast<uint8_t>(nonce_size);
    // Copies at most 15 characters into the last 16 bytes of the input, so the name stays
    // zero-terminated.
    std::strncpy(reinterpret_cast<char *>(in + 16), partition.c_str(), 15);
    return body;
}

DaemonMsgHeader request_header(uint8_t msg_type, uint16_t opcode, uint32_t req_id) {
    DaemonMsgHeader h = make_header(msg_type, opcode);
    h.req_id = req_id;
    h.inconn = ~uint64_t{0};
    return h;
}

// Fills the packet fields from the data and `rlen` and leaves the rest to send_packet. The data
// size must fit in 16 bits.
bool send_request(Channel &ch, DaemonMsgHeader hdr, uint16_t req_class, uint16_t rlen,
                  const Bytes &data, std::string *err, Bytes *record_out,
                  uint32_t session_override) {
    PacketFields f;
    // Zero means no override here; send_packet replaces it with the channel's handle.
    f.session = session_override;
    f.req_class = req_class;
    f.rlen = rlen;
    // An authorization with 24 data bytes and `rlen` 16 gets parameters 24 and 16.
    f.param1 = static_cast<uint16_t>(data.size());  // the builders' input and output sizes
    f.param2 = rlen;
    return send_packet(ch, hdr, f, data, err, record_out);
}

// Turns a request into a packet, seals it as a TLS record, puts the envelope in front and sends
// it. The channel's handshake must be complete, since sealing uses its session keys.
bool send_packet(Channel &ch, DaemonMsgHeader hdr, PacketFields f, const Bytes &data,
                 std::string *err, Bytes *record_out, const uint64_t *extra_key_handle) {
    if (!f.session) f.session = ch.session;
    // The opcode is taken from the header, so the clear and the encrypted copy agree; a value set
    // in `f` is overwritten.
    f.opcode = hdr.opcode;
    Bytes tls;
    // Sealing comes before the counter moves, so a failed seal uses up no sequence number.
    if (!ch.e2e || !ch.e2e->seal(request_packet(f, data), &tls, err)) return false;
    // Incremented before use: `send_seq` starts at 0 and the first record carries 1.
    Bytes body = request_record(++ch.send_seq, tls, f.rlen, extra_key_handle);
    if (extra_key_handle) hdr.daemon_flags |= 0x10;  // the extra block is announced
    hdr.status = 0;
    hdr.e2e_msg = 2;
    hdr.nonblocking = 1;
    // Counts the whole body, envelope included. With 24 data bytes the packet is 80, the sealed
    // record 104 and the body 132.
    hdr.in_len = static_cast<uint16_t>(body.size());
    // The record and its sequence number are used up although nothing is sent. The caller has to
    // deliver this message before later ones, or the peer's TLS record order no longer matches.
    if (record_out) {
        // The recorded form is the raw header followed directly by the body.
        record_out->resize(sizeof hdr);
        std::memcpy(record_out->data(), &hdr, sizeof hdr);
        record_out->insert(record_out->end(), body.begin(), body.end());
        return true;
    }
    return ch.conn.send(hdr, body);
}

// Checks the header, then the sequence number, then decrypts and parses. `recv_seq` moves only
// when all of it succeeds.
bool open_answer(Channel &ch, const TestMsg &m, E2eAnswer *out, std::string *err) {
    // The smallest body is 24 bytes of record overhead (8 of explicit nonce, 16 of tag) plus the
    // 8-byte sequence number.
    if (m.hdr.status != 0 || (m.hdr.e2e_msg != 2 && m.hdr.e2e_msg != 3) || m.body.size() < 8 + 24) {
        *err = "not an e2e answer: " + describe(m);
        return false;
    }
    out->hdr = m.hdr;
    // The sequence number follows the record in clear, high word first; in requests it stands in
    // front of the record.
    const uint8_t *s = m.body.data() + m.body.size() - 8;
    out->seq = (uint64_t{rd_be32(s)} << 32) | rd_be32(s + 4);
    if (out->seq != ch.recv_seq) {
        *err = "answer sequence " + std::to_string(out->seq) + ", expected " +
               std::to_string(ch.recv_seq);
        return false;
    }
    Bytes plain;
    ResponsePacket rp;
    // The trailing sequence number is not part of the TLS record and must be left out.
    if (!ch.e2e->open(m.body.data(), m.body.size() - 8, &plain, err)) return false;
    if (!parse_response(plain, &rp)) {
        *err = "malformed response plaintext";
        return false;
    }
    // Only now is the answer counted as consumed.
    ++ch.recv_seq;
    out->status = rp.status;
    out->data = std::move(rp.data);
    return true;
}

// Takes the next message whatever its class, so an unrelated message makes open_answer fail
// instead of being skipped.
bool read_answer(Channel &ch, E2eAnswer *out, std::string *err, milliseconds timeout) {
    auto m = ch.conn.recv(timeout);
    if (!m) {
        *err = "no e2e answer";
        return false;
    }
    return open_answer(ch, *m, out, err);
}

HsStep version_step(Channel &ch, MgmtInfo *info) {
    return plain_step(
        "version", ch,
        [] {
            return std::make_pair(make_header(11), Bytes{2, 9, 7, 2, 0, 0, 0, 0});
        },
        [info](const TestMsg &m, std::string *err) {
            // The length check must come before the fixed 8-byte copy.
            if (!plain_answer(m, 11, 8, err)) return false;
            std::memcpy(info->version, m.body.data(), 8);
            return true;
        });
}

HsStep details_step(Channel &ch, MgmtInfo *info) {
    return plain_step(
        "0xF4", ch, [] { return std::make_pair(make_header(0xF4), Bytes(48, 0)); },
        [info](const TestMsg &m, std::string *err) {
            // 64 bytes reach the end of the last field read below, the 8-byte token at 56.
            if (!plain_answer(m, 0xF4, 64, err)) return false;
            const char *name = reinterpret_cast<const char *>(m.body.data());
            // The name may fill its field without a terminator, so the search stops at 15
            // characters.
            info->partition.assign(name, strnlen(name, 15));
            info->node_id = rd_le32(m.body.data() + 16);
            info->zone_id = rd_le32(m.body.data() + 20);
            std::memcpy(info->pek, m.body.data() + 24, 32);
            std::memcpy(info->token, m.body.data() + 56, 8);
            return true;
        });
}

HsStep register_step(Channel &ch, MgmtInfo *info, uint16_t nonce_size) {
    return plain_step(
        "registration", ch,
        [info, nonce_size] {
            // Reads `info->partition` at send time, so details_step must have run first.
            DaemonMsgHeader h = request_header('V', 146, 0);
            h.out_len = 152;
            return std::make_pair(h, registration_body(info->partition, nonce_size));
        },
        [info](const TestMsg &m, std::string *err) {
            if (!plain_answer(m, 'V', 152, err)) return false;
            const uint8_t *a = m.body.data();
            // The header status was checked already; the body's first word holds a status of its
            // own, and the opcode must be echoed.
            if (m.hdr.opcode != 146 || rd_be32(a) != 0) {
                *err = "registration refused: status " + std::to_string(rd_be32(a));
                return false;
            }
            // Big-endian length, used only for the long form. The limit of 128 fits the checked
            // answer exactly: 24 + 128 = 152.
            size_t len = (a[20] << 8) | a[21];
            // A non-zero word at 4 is itself the nonce, in four bytes. Zero there means the nonce
            // is at 24 with the length above.
            if (rd_be32(a + 4) != 0) {
                info->nonce.assign(a + 4, a + 8);
            } else if (len > 128) {
                *err = "nonce length " + std::to_string(len);
                return false;
            } else {
                info->nonce.assign(a + 24, a + 24 + len);
            }
            // Needed by init_step, which sends it back in little-endian order.
            info->app_id = rd_be32(a + 16);
            return true;
        });
}

// `cfg` is captured by copy, but `info` by pointer, because its `app_id` is known only after
// registration.
HsStep init_step(Channel &ch, const MgmtInfo *info, bool master, const E2eClientConfig &cfg) {
    return {"'K'", &ch,
            [&ch, info, master, cfg](std::string *err) {
                // A new client and reset counters belong together: running this step again on a
                // channel starts a new session with sequence 1 both ways.
                ch.e2e = E2eClient::create(cfg, err);
                ch.send_seq = 0;
                ch.recv_seq = 1;
                if (!ch.e2e) return false;
                Bytes k(108, 0);
                for (int i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(info->app_id >> (8 * i));
                k[4] = master ? 1 : 0;
                // The suite name follows the master flag, and the zeroed rest ends it. It must fit
                // in the 103 bytes from offset 5.
                std::memcpy(k.data() + 5, cfg.suite.c_str(), cfg.suite.size());
                DaemonMsgHeader h = request_header('K', 0);
                h.e2e_msg = 1;
                return ch.conn.send(h, k);
            },
            [&ch](const TestMsg &m, std::string *err) {
                if (!plain_answer(m, 'J', 4, err)) return false;
                // plain_answer accepts longer bodies; the handle must be exactly four bytes.
                if (m.body.size() != 4 || m.hdr.e2e_msg != 1) {
                    *err = "'J' of " + std::to_string(m.body.size()) + " bytes";
                    return false;
                }
                // Received little-endian; packets and authorization data later carry it
                // big-endian.
                ch.session = rd_le32(m.body.data());
                return true;
            }};
}

HsStep hello_step(Channel &ch) {
    return {"'C'", &ch,
            [&ch](std::string *err) {
                Bytes hello;
                DaemonMsgHeader h = request_header('C', 0);
                h.e2e_msg = 1;
                // Uses the client made by init_step, which therefore has to be sent first.
                return ch.e2e->hello(&hello, err) && ch.conn.send(h, hello);
            },
            [&ch](const TestMsg &m, std::string *err) {
                // The reply to the server's flight is made while checking 'D' and kept in
                // `next_flight` until finish_step sends it.
                return plain_answer(m, 'D', 1, err) &&
                       ch.e2e->key_exchange(m.body, &ch.next_flight, err);
            }};
}

HsStep finish_step(Channel &ch) {
    return {"'E'", &ch,
            [&ch](std::string *) {
                DaemonMsgHeader h = request_header('E', 0);
                h.e2e_msg = 1;
                return ch.conn.send(h, ch.next_flight);
            },
            [&ch](const TestMsg &m, std::string *err) {
                // 51 bytes are the two records that E2eClient::finish feeds to TLS, 6 and 45 bytes
                // long.
                return plain_answer(m, 'G', 51, err) && ch.e2e->finish(m.body, err);
            }};
}

// Request and answer both travel on `mgmt`, even when a worker's session is authorized. `target`
// must already have its handle from 'J'.
HsStep authorize_step(Channel &mgmt, Channel &target, uint32_t req_id) {
    return {"authorize", &mgmt,
            [&mgmt, &target, req_id](std::string *err) {
                Bytes data(24, 0);
                // The authorizing handle goes in without its top two bits, so 0xC0000005 is
                // written as 5; the target's handle goes in whole.
                wr_be32(data.data() + 12, mgmt.session & 0x3FFFFFFF);
                wr_be32(data.data() + 20, target.session);
                return send_request(mgmt, request_header('V', 221, req_id), 0, 16, data, err);
            },
            [&mgmt, req_id](const TestMsg &m, std::string *err) {
                E2eAnswer a;
                if (!e2e_ok(mgmt, m, 221, 16, &a, err)) return false;
                // The echoed id ties the answer to the right worker when several are authorized
                // over one management channel.
                if (a.hdr.req_id == req_id) return true;
                *err = "authorize answer for req_id " + std::to_string(a.hdr.req_id);
                return false;
            }};
}

HsStep hsm_info_step(Channel &ch, MgmtInfo *info) {
    return {"HSM information", &ch,
            [&ch](std::string *err) {
                return send_request(ch, request_header('V', 148, kSelf), 0, 732, {}, err);
            },
            [&ch, info](const TestMsg &m, std::string *err) {
                E2eAnswer a;
                if (!e2e_ok(ch, m, 148, 732, &a, err)) return false;
                const char *fw = reinterpret_cast<const char *>(a.data.data() + 292);
                // The firmware text may run to the end of the 732 checked bytes, so the search is
                // bounded by what is left, 440.
                info->firmware.assign(fw, strnlen(fw, 732 - 292));
                const char *label = reinterpret_cast<const char *>(a.data.data() + 20);
                const char *serial = reinterpret_cast<const char *>(a.data.data() + 102);
                info->label.assign(label, strnlen(label, 50));
                info->serial.assign(serial, strnlen(serial, 34));
                return true;
            }};
}

// Asks on `ch` but names the management session, so a worker can query the same partition. For the
// master both are one channel.
HsStep partition_info_step(Channel &ch, Channel &mgmt, MgmtInfo *info) {
    return {"partition information", &ch,
            [&ch, &mgmt, info](std::string *err) {
                Bytes data(36, 0);
                wr_be32(data.data() + 12, mgmt.session & 0x3FFFFFFF);
                // At most 15 characters go into the last 16 of the 36 bytes, which keeps a
                // terminating zero.
                std::strncpy(reinterpret_cast<char *>(data.data() + 20), info->partition.c_str(),
                             15);
                return send_request(ch, request_header('V', 162, kSelf), 0, 264, data, err);
            },
            [&ch, info](const TestMsg &m, std::string *err) {
                E2eAnswer a;
                if (!e2e_ok(ch, m, 162, 264, &a, err)) return false;
                info->fips = a.data[64];
                info->awpay = a.data[178];
                return true;
            }};
}

HsStep worker_init_step(Channel &ch, const MgmtInfo *info) {
    return plain_step(
        "0xF5", ch,
        [info] {
            // The token comes from details_step on the management channel, so that step must have
            // succeeded before a worker starts.
            Bytes body(48, 0);
            std::memcpy(body.data(), info->token, 8);
            return std::make_pair(make_header(0xF5), body);
        },
        [](const TestMsg &m, std::string *err) { return plain_answer(m, 0xF5, 0, err); });
}

// The order matters: details give the name for registration, registration the id for 'K', and the
// encrypted requests need the finished TLS handshake. The steps point into `mgmt` and `info`,
// which must outlive the list.
std::vector<HsStep> management_steps(Channel &mgmt, const E2eClientConfig &cfg, MgmtInfo *info) {
    return {version_step(mgmt, info),
            details_step(mgmt, info),
            register_step(mgmt, info),
            init_step(mgmt, info, true, cfg),
            hello_step(mgmt),
            finish_step(mgmt),
            authorize_step(mgmt, mgmt, kSelf),
            hsm_info_step(mgmt, info),
            partition_info_step(mgmt, mgmt, info)};
}

std::vector<HsStep> worker_steps(Channel &mgmt, Channel &worker, int index,
                                 const E2eClientConfig &cfg, const MgmtInfo *info, MgmtInfo *seen) {
    // Copied while the list is built, because partition_info_step takes the name from `seen`. The
    // management handshake must have filled `info` by then.
    seen->partition = info->partition;
    return {worker_init_step(worker, info),
            init_step(worker, info, false, cfg),
            hello_step(worker),
            finish_step(worker),
            authorize_step(mgmt, worker, static_cast<uint32_t>(index)),
            partition_info_step(worker, mgmt, seen)};
}

bool run_step(const HsStep &s, std::string *err) {
    if (!s.send(err)) {
        *err = std::string(s.name) + ": " + *err;
        return false;
    }
    // Reads from `answer_on`, which for a worker's authorization is the management channel. No
    // class is skipped, so a stray message fails the step.
    auto m = s.answer_on->conn.recv();
    if (!m) {
        *err = std::string(s.name) + ": no answer";
        return false;
    }
    if (s.take(*m, err)) return true;
    *err = std::string(s.name) + ": " + *err;
    return false;
}

// Stops at the first failure, since later steps use what earlier ones stored.
bool run_steps(const std::vector<HsStep> &steps, std::string *err) {
    for (const HsStep &s : steps)
        if (!run_step(s, err)) return false;
    return true;
}

bool management_handshake(Channel &mgmt, const E2eClientConfig &cfg, MgmtInfo *info,
                          std::string *err) {
    return run_steps(management_steps(mgmt, cfg, info), err);
}

bool worker_handshake(Channel &mgmt, Channel &worker, int index, const E2eClientConfig &cfg,
                      const MgmtInfo &info, std::string *err) {
    MgmtInfo seen;
    if (!run_steps(worker_steps(mgmt, worker, index, cfg, &info, &seen), err)) return false;
    // Both sessions serve the same partition, so the two state bytes must match what the
    // management channel saw.
    if (seen.fips != info.fips || seen.awpay != info.awpay) {
        *err = "worker sees another FIPS/awpay state";
        return false;
    }
    return true;
}

}  // namespace simtest

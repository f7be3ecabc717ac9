// Test-only daemon side of the server handshake, from the message tables.
// Each step checks the answer the way the daemon does and says why it
// refuses one.
#include "test_daemon_side.h"

#include <cstring>

namespace simtest {

namespace {

// Plays the daemon's half of the handshake over a Channel, one function per step, each returning
// false with a reason in err when an answer is not acceptable. Steps must run in order because
// each leaves something for the next: details give the partition name and the worker token,
// registration the application id, and the key exchange the session. Plain messages go through
// exchange; later ones go through send_request and read_answer, which share the channel's keys and
// sequence counters. A worker needs a finished management channel, since its session is authorized
// there.
constexpr uint32_t kSelf = 0xFFFFFFFFu;

uint32_t rd_be32(const uint8_t *p) {
    // The top byte is widened first, because shifting a byte of 0x80 or more by 24 as an int would
    // run into the sign bit.
    return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
uint32_t rd_le32(const uint8_t *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}
void wr_be32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

std::string describe(const TestMsg &m) {
    return "class " + std::to_string(m.hdr.msg_type) + " status " + std::to_string(m.hdr.status) +
           " e2e " + std::to_string(m.hdr.e2e_msg) + " len " + std::to_string(m.body.size());
}

// Sends a plain message and takes the next one, which must be of `answer`
// class with status 0 and at least `min_len` bytes.
bool exchange(Channel &ch, const DaemonMsgHeader &h, const Bytes &body, uint8_t answer,
              size_t min_len, TestMsg *out, std::string *err) {
    if (!ch.conn.send(h, body)) {
        *err = "send failed";
        return false;
    }
    auto m = ch.conn.recv();
    if (!m) {
        *err = "no answer to class " + std::to_string(h.msg_type);
        return false;
    }
    *out = std::move(*m);
    // Longer bodies pass, so a caller that needs an exact length has to check it. The message is
    // already in out when this fails.
    if (out->hdr.msg_type != answer || out->hdr.status != 0 || out->body.size() < min_len) {
        *err = "unexpected answer: " + describe(*out);
        return false;
    }
    return true;
}

}  // namespace

DaemonMsgHeader request_header(uint8_t msg_type, uint16_t opcode, uint32_t req_id) {
    DaemonMsgHeader h = make_header(msg_type, opcode);
    h.req_id = req_id;
    h.inconn = ~uint64_t{0};
    return h;
}

// Seals one request and either sends it or, with record_out, hands back the header and body
// unsent. The header is a copy, so changes made here do not reach the caller.
bool send_request(Channel &ch, DaemonMsgHeader hdr, uint16_t req_class, uint16_t rlen,
                  const Bytes &data, std::string *err, Bytes *record_out,
                  uint32_t session_override) {
    PacketFields f;
    // An override of 0 means none, so the channel's own session is used.
    f.session = session_override ? session_override : ch.session;
    f.req_class = req_class;
    f.rlen = rlen;
    f.opcode = hdr.opcode;
    Bytes tls;
    if (!ch.e2e || !ch.e2e->seal(request_packet(f, data), &tls, err)) return false;
    // The counter starts at 0, so the first record is number 1. It rises only after sealing has
    // worked, but also for records merely handed back; if one of those is never sent, the node
    // sees a gap.
    Bytes body = request_record(++ch.send_seq, tls, rlen);
    hdr.status = 0;
    hdr.e2e_msg = 2;
    hdr.nonblocking = 1;
    hdr.in_len = static_cast<uint16_t>(body.size());
    if (record_out) {
        record_out->resize(sizeof hdr);
        std::memcpy(record_out->data(), &hdr, sizeof hdr);
        record_out->insert(record_out->end(), body.begin(), body.end());
        return true;
    }
    return ch.conn.send(hdr, body);
}

bool open_answer(Channel &ch, const TestMsg &m, E2eAnswer *out, std::string *err) {
    // At least 24 bytes of TLS data must come before the 8-byte sequence. Plain refusals, with
    // their nonzero header status, are turned away here too.
    if (m.hdr.status != 0 || (m.hdr.e2e_msg != 2 && m.hdr.e2e_msg != 3) || m.body.size() < 8 + 24) {
        *err = "not an e2e answer: " + describe(m);
        return false;
    }
    out->hdr = m.hdr;
    const uint8_t *s = m.body.data() + m.body.size() - 8;
    out->seq = (uint64_t{rd_be32(s)} << 32) | rd_be32(s + 4);
    // Compared before decrypting, because TLS records can only be opened in the order they were
    // sealed.
    if (out->seq != ch.recv_seq) {
        *err = "answer sequence " + std::to_string(out->seq) + ", expected " +
               std::to_string(ch.recv_seq);
        return false;
    }
    Bytes plain;
    ResponsePacket rp;
    if (!ch.e2e->open(m.body.data(), m.body.size() - 8, &plain, err)) return false;
    if (!parse_response(plain, &rp)) {
        *err = "malformed response plaintext";
        return false;
    }
    // Holds the next number expected and moves on only once an answer has been opened and parsed.
    ++ch.recv_seq;
    out->status = rp.status;
    out->data = std::move(rp.data);
    return true;
}

bool read_answer(Channel &ch, E2eAnswer *out, std::string *err, milliseconds timeout) {
    auto m = ch.conn.recv(timeout);
    if (!m) {
        *err = "no e2e answer";
        return false;
    }
    return open_answer(ch, *m, out, err);
}

bool do_version(Channel &ch, MgmtInfo *info, std::string *err) {
    TestMsg m;
    if (!exchange(ch, make_header(11), {2, 9, 7, 2, 0, 0, 0, 0}, 11, 8, &m, err)) return false;
    std::memcpy(info->version, m.body.data(), 8);
    return true;
}

bool do_details(Channel &ch, MgmtInfo *info, std::string *err) {
    TestMsg m;
    if (!exchange(ch, make_header(0xF4), Bytes(48, 0), 0xF4, 64, &m, err)) return false;
    const char *name = reinterpret_cast<const char *>(m.body.data());
    // The name field is 16 bytes and may lack a terminator, so at most 15 characters are taken.
    info->partition.assign(name, strnlen(name, 15));
    info->node_id = rd_le32(m.body.data() + 16);
    info->zone_id = rd_le32(m.body.data() + 20);
    std::memcpy(info->pek, m.body.data() + 24, 32);
    // The token ends at 56 + 8 = 64, the smallest length that exchange was told to accept.
    std::memcpy(info->token, m.body.data() + 56, 8);
    return true;
}

bool do_register(Channel &ch, MgmtInfo *info, std::string *err, uint16_t nonce_size) {
    // Request part, one input and one output descriptor, the 32-byte input.
    Bytes body(40 + 12 + 32, 0);
    // Offsets in the 84 bytes: request part at 0, the two 6-byte descriptors at 40 and 46, and the
    // input at 52.
    uint8_t *p = body.data();
    p[1] = 1;         // n_in
    p[2] = 1;         // n_out
    p[8] = 32;        // dlen
    p[10] = 152;      // rlen
    p[20] = 120;      // timeout_s
    p[40 + 4] = 32;   // input descriptor: length 32
    p[46] = 1;        // output descriptor
    p[46 + 4] = 152;  // output length 152
    uint8_t *in = p + 52;
    // This field is little-endian, but the nonce size after it is big-endian: 32 is sent as 00 20.
    // Sizes up to 4 leave the field at 0.
    if (nonce_size > 4) in[9] = 0x10;  // 0x1000 little-endian
    in[10] = static_cast<uint8_t>(nonce_size >> 8);
    in[11] = static_cast<uint8_t>(nonce_size);
    std::strncpy(reinterpret_cast<char *>(in + 16), info->partition.c_str(), 15);
    DaemonMsgHeader h = request_header('V', 146, 0);
    h.out_len = 152;
    TestMsg m;
    if (!exchange(ch, h, body, 'V', 152, &m, err)) return false;
    const uint8_t *a = m.body.data();
    if (m.hdr.opcode != 146 || rd_be32(a) != 0) {
        *err = "registration refused: status " + std::to_string(rd_be32(a));
        return false;
    }
    size_t len = (a[20] << 8) | a[21];
    // A nonzero word at 4 is itself the four-byte nonce. Otherwise the nonce starts at 24 with the
    // length from bytes 20-21, and the limit of 128 makes it end at 152 at the latest, the minimum
    // body length asked for above.
    if (rd_be32(a + 4) != 0) {
        info->nonce.assign(a + 4, a + 8);
    } else if (len > 128) {
        *err = "nonce length " + std::to_string(len);
        return false;
    } else {
        info->nonce.assign(a + 24, a + 24 + len);
    }
    info->app_id = rd_be32(a + 16);
    return true;
}

bool do_e2e(Channel &ch, uint32_t app_id, bool master, const E2eClientConfig &cfg,
            std::string *err) {
    ch.e2e = E2eClient::create(cfg, err);
    // A new session starts both counts afresh: the first record sent will be number 1, and the
    // first answer must be number 1.
    ch.send_seq = 0;
    ch.recv_seq = 1;
    if (!ch.e2e) return false;
    Bytes k(108, 0);
    // Registration delivers the id big-endian, but 'K' wants it little-endian: 0x01020304 came as
    // 01 02 03 04 and goes back as 04 03 02 01.
    k[0] = static_cast<uint8_t>(app_id);
    k[1] = static_cast<uint8_t>(app_id >> 8);
    k[2] = static_cast<uint8_t>(app_id >> 16);
    k[3] = static_cast<uint8_t>(app_id >> 24);
    k[4] = master ? 1 : 0;
    std::memcpy(k.data() + 5, cfg.suite.c_str(), cfg.suite.size());
    TestMsg j, d, g;
    DaemonMsgHeader hk = request_header('K', 0);
    hk.e2e_msg = 1;
    if (!exchange(ch, hk, k, 'J', 4, &j, err)) return false;
    // exchange checks only a minimum, while 'J' has to be exactly the four-byte session id.
    if (j.body.size() != 4 || j.hdr.e2e_msg != 1) {
        *err = "'J' of " + std::to_string(j.body.size()) + " bytes";
        return false;
    }
    ch.session = rd_le32(j.body.data());
    Bytes hello, kx;
    DaemonMsgHeader hc = request_header('C', 0), he = request_header('E', 0);
    hc.e2e_msg = he.e2e_msg = 1;
    // The && chain fixes the order and stops at the first failure: 'C' is answered by 'D', whose
    // body feeds the key exchange, and 'E' by 'G', which finishes it.
    return ch.e2e->hello(&hello, err) && exchange(ch, hc, hello, 'D', 1, &d, err) &&
           ch.e2e->key_exchange(d.body, &kx, err) && exchange(ch, he, kx, 'G', 51, &g, err) &&
           ch.e2e->finish(g.body, err);
}

bool do_authorize(Channel &mgmt, uint32_t master, uint32_t session, uint32_t req_id,
                  std::string *err) {
    Bytes data(24, 0);
    // The two top bits of the master's id are cleared here, so 0xC0000005 would be written as 5,
    // while the session to authorize at 20 goes in whole.
    wr_be32(data.data() + 12, master & 0x3FFFFFFF);
    wr_be32(data.data() + 20, session);
    E2eAnswer a;
    if (!send_request(mgmt, request_header('V', 221, req_id), 0, 16, data, err, nullptr, master) ||
        !read_answer(mgmt, &a, err))
        return false;
    // Success needs two zero statuses, the one in the response packet and the word that opens its
    // data. The returned req_id ties the answer to this request.
    if (a.hdr.opcode != 221 || a.hdr.req_id != req_id || a.status != 0 || a.data.size() < 16 ||
        rd_be32(a.data.data()) != 0) {
        *err = "authorize answer: req_id " + std::to_string(a.hdr.req_id) + " status " +
               std::to_string(a.status);
        return false;
    }
    return true;
}

bool do_hsm_info(Channel &ch, MgmtInfo *info, std::string *err) {
    E2eAnswer a;
    if (!send_request(ch, request_header('V', 148, kSelf), 0, 732, {}, err) ||
        !read_answer(ch, &a, err))
        return false;
    if (a.hdr.opcode != 148 || a.status != 0 || a.data.size() < 732 || rd_be32(a.data.data())) {
        *err = "HSM information: status " + std::to_string(a.status) + " length " +
               std::to_string(a.data.size());
        return false;
    }
    const char *fw = reinterpret_cast<const char *>(a.data.data() + 292);
    // The search for the terminator stops at the end of the 732 bytes, that is after 440
    // characters.
    info->firmware.assign(fw, strnlen(fw, 732 - 292));
    return true;
}

bool do_partition_info(Channel &ch, uint32_t master, const std::string &name, MgmtInfo *info,
                       std::string *err) {
    Bytes data(36, 0);
    wr_be32(data.data() + 12, master & 0x3FFFFFFF);
    // Copying at most 15 characters leaves the last of the 36 bytes zero as a terminator.
    std::strncpy(reinterpret_cast<char *>(data.data() + 20), name.c_str(), 15);
    E2eAnswer a;
    if (!send_request(ch, request_header('V', 162, kSelf), 0, 264, data, err) ||
        !read_answer(ch, &a, err))
        return false;
    if (a.hdr.opcode != 162 || a.status != 0 || a.data.size() < 264 || rd_be32(a.data.data())) {
        *err = "partition information: status " + std::to_string(a.status) + " length " +
               std::to_string(a.data.size());
        return false;
    }
    info->fips = a.data[64];
    info->awpay = a.data[178];
    return true;
}

// Presents the token that the details step obtained on the management connection, which links this
// separate connection to it. Only class and status of the answer matter, so an empty body is
// accepted.
bool do_worker_init(Channel &ch, const MgmtInfo &info, std::string *err) {
    Bytes body(48, 0);
    std::memcpy(body.data(), info.token, 8);
    TestMsg m;
    return exchange(ch, make_header(0xF5), body, 0xF5, 0, &m, err);
}

bool management_handshake(Channel &mgmt, const E2eClientConfig &cfg, MgmtInfo *info,
                          std::string *err) {
    // The master authorizes its own session, so its id is passed as both master and session, and
    // it has to happen before the two information requests.
    return do_version(mgmt, info, err) && do_details(mgmt, info, err) &&
           do_register(mgmt, info, err) && do_e2e(mgmt, info->app_id, true, cfg, err) &&
           do_authorize(mgmt, mgmt.session, mgmt.session, kSelf, err) &&
           do_hsm_info(mgmt, info, err) &&
           do_partition_info(mgmt, mgmt.session, info->partition, info, err);
}

bool worker_handshake(Channel &mgmt, Channel &worker, int index, const E2eClientConfig &cfg,
                      const MgmtInfo &info, std::string *err) {
    MgmtInfo mine;
    // The worker's key exchange must come first because it yields the session that the master then
    // authorizes on the management channel, with the worker index as req_id. Only after that does
    // the worker send a request of its own.
    if (!do_worker_init(worker, info, err) || !do_e2e(worker, info.app_id, false, cfg, err) ||
        !do_authorize(mgmt, mgmt.session, worker.session, static_cast<uint32_t>(index), err) ||
        !do_partition_info(worker, mgmt.session, info.partition, &mine, err))
        return false;
    // The worker's answer went into a separate MgmtInfo, so it can be compared with what the
    // master saw.
    if (mine.fips != info.fips || mine.awpay != info.awpay) {
        *err = "worker sees another FIPS/awpay state";
        return false;
    }
    return true;
}

}  // namespace simtest

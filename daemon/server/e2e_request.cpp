// Sending one request end to end (e2e_encrypt_msg): the audit TLV, the body
// copy, the size rules, the plaintext, the output buffer, then, under the
// connection's e2e_lock, the encryption; the record is queued after the lock
// is released. Everything that can fail is done before the encryption,
// because an encrypted record has spent its sequence number: a failure after
// it leaves the HSM unable to read any later record, so the server is then
// marked for reconnect. Any thread may send.
#include <event2/buffer.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "connection.h"
#include "daemon_conf.h"
#include "e2e_handle.h"
#include "e2e_peer_calls.h"
#include "log.h"
#include "zym2_api.h"

namespace {

constexpr const char *kThread = "e2e_encrypt_thread";
constexpr const char *kPrepare = "prepare_packet_data";
constexpr uint8_t kFlagExtraInfo = 0x10; /* daemon_flags: a 3DES key operation may say its key */
constexpr uint64_t kDaemonMade = ~0ull;  /* inconn of a request the daemon makes itself */

std::atomic<E2eOpAuditLookup> g_op_audit_lookup{nullptr};

bool is_crypto_class(uint8_t msg_type) {
    return msg_type == MSG_CLASS_CRYPTO || msg_type == MSG_CLASS_CTX_KEY;
}

// inconn names an application connection: the daemon put the pointer there
// when it took the request in (it never comes from a server).
Connection *app_connection_of(const DaemonMsgHeader *msg) {
    if (msg->inconn == 0 || msg->inconn == kDaemonMade) return nullptr;
    auto *c = reinterpret_cast<Connection *>(static_cast<uintptr_t>(msg->inconn));
    return c->conn_type == ConnType::App ? c : nullptr;
}

// Wraps rec's data in a TLV when it holds any; consumes a clear-on-use record.
int wrap_audit(AuditUddRecord *rec, uint8_t **tlv) {
    if (!rec || rec->length == 0) return 0;
    int size = create_AuditUDD_tlv(rec, tlv);
    if (rec->clear_on_use) *rec = AuditUddRecord{};
    return size;
}

// The audit TLV of the request (its size S), 0 when none, -1 on no memory.
int take_audit_tlv(const DaemonMsgHeader *msg, uint8_t **tlv) {
    E2eOpAuditLookup lookup = g_op_audit_lookup.load();
    if (msg->op_ctx && lookup) {
        AuditUddRecord rec{};
        if (lookup(msg->op_ctx, &rec)) return wrap_audit(&rec, tlv);
    }
    Connection *app = app_connection_of(msg);
    if (!app) return 0;
    pthread_mutex_lock(&app->lock);
    int size = wrap_audit(&app->audit_udd, tlv);
    pthread_mutex_unlock(&app->lock);
    return size;
}

// Owns what one send prepares; freed on every path.
struct Prepared {
    DaemonMsgHeader hdr{};
    uint8_t *tlv = nullptr;
    int tlv_len = 0;
    uint8_t *body = nullptr;
    uint32_t body_len = 0;
    uint8_t *packet = nullptr;
    uint32_t plain_len = 0;
    uint32_t rlen1 = 0, rlen2 = 0;
    evbuffer *out = nullptr;
    uint8_t *record = nullptr;
    ~Prepared() {
        e2e_free_plain(tlv, tlv ? static_cast<size_t>(tlv_len) : 0);
        e2e_free_plain(body, body_len);
        e2e_free_plain(packet, plain_len);  // nothing is written before its length is known
        std::free(record);
        if (out) evbuffer_free(out);
    }
};

// Body copy; with a TLV it becomes the first input. 0, 1 (no memory) or a
// status for a body that cannot carry it.
uint32_t copy_body(Prepared &p, DaemonMsgHeader *msg, const uint8_t *body, uint16_t body_len) {
    if (body_len < HSM_REQ_PART_SIZE) {
        LOG_ERR("Invalid request body of %u bytes", static_cast<unsigned>(body_len));
        return ZYM2_ERR_INVALID_LENGTH;
    }
    const uint32_t ndesc = static_cast<uint32_t>(body[1]) + body[2];
    const uint32_t data_off = HSM_REQ_PART_SIZE + BUF_DESC_SIZE * ndesc;
    if (data_off > body_len) {
        LOG_ERR("Invalid request body of %u bytes for %u buffers", static_cast<unsigned>(body_len),
                ndesc);
        return ZYM2_ERR_INVALID_LENGTH;
    }
    const uint32_t s = static_cast<uint32_t>(p.tlv_len);
    HsmReqPart part;
    std::memcpy(&part, body, sizeof part);
    if (s && (part.n_in >= ZYM2_MAX_BUFFERS || part.dlen + s > 0xFFFF ||
              msg->in_len + s + BUF_DESC_SIZE > 0xFFFF)) {
        LOG_ERR("No place for the audit data in request opcode 0x%x", msg->opcode);
        return ZYM2_ERR_MAX_LENGTH;
    }
    p.body_len = body_len + (s ? s + BUF_DESC_SIZE : 0);
    p.body = static_cast<uint8_t *>(std::malloc(p.body_len));
    if (!p.body) {
        LOG_ERR_AS("e2e_encrypt_msg", "Failed to allocate inbuf");
        return 1;
    }
    if (!s) {
        std::memcpy(p.body, body, body_len);
        return 0;
    }
    part.n_in = static_cast<uint8_t>(part.n_in + 1);
    part.dlen = static_cast<uint16_t>(part.dlen + s);
    const BufDesc first{0, 0, static_cast<uint16_t>(s), static_cast<uint16_t>(s)};
    uint8_t *w = p.body;
    std::memcpy(w, &part, sizeof part);
    w += sizeof part;
    std::memcpy(w, &first, sizeof first);
    w += sizeof first;
    std::memcpy(w, body + HSM_REQ_PART_SIZE, data_off - HSM_REQ_PART_SIZE);
    w += data_off - HSM_REQ_PART_SIZE;
    std::memcpy(w, p.tlv, s);
    w += s;
    std::memcpy(w, body + data_off, body_len - data_off);
    msg->in_len = static_cast<uint16_t>(msg->in_len + s + BUF_DESC_SIZE);
    return 0;
}

// The size rules for dlen and rlen; 0 or 0x40000117 after the lines.
uint32_t check_sizes(const DaemonMsgHeader &h, const HsmReqPart &part) {
    const bool crypto = is_crypto_class(h.msg_type);
    E2eFit d = e2e_fit(part.dlen, crypto);
    if (d == E2eFit::TooBig) LOG_ERR_AS("validate_request_dlengths", "Failed packet too big");
    E2eFit r = E2eFit::OneFragment;
    if (d == E2eFit::OneFragment || d == E2eFit::TwoFragments) {
        r = e2e_fit(part.rlen, crypto);
        if (r == E2eFit::TooBig)
            LOG_ERR_AS("validate_request_rlengths",
                       "Rlen (%u) too big for opcode:0x%x and msg_type:0x%x",
                       static_cast<unsigned>(part.rlen), h.opcode, h.msg_type);
    }
    const bool fits = (d == E2eFit::OneFragment || d == E2eFit::TwoFragments) &&
                      (r == E2eFit::OneFragment || r == E2eFit::TwoFragments);
    if (fits) return 0;
    LOG_ERR_AS(kPrepare, "Exceeding max size for input or output. Can't do E2E");
    LOG_ERR_AS(kThread, "Failed to create patcket data");
    return ZYM2_ERR_MAX_LENGTH;
}

// The plaintext from the body copy (packet buffer, sizes, fragments).
uint32_t build_packet(Prepared &p, uint32_t session_handle) {
    p.packet = static_cast<uint8_t *>(std::malloc(E2E_PACKET_BUF_SIZE));
    if (!p.packet) {
        LOG_ERR_AS(kThread, "Failed to allocate memory (17000 bytes) for full_packet");
        return ZYM2_ERR_ALLOC;
    }
    HsmReqPart part;
    std::memcpy(&part, p.body, sizeof part);
    if (uint32_t rc = check_sizes(p.hdr, part)) return rc;
    E2ePacketFields f{};
    f.session_handle = session_handle;
    f.req_class = part.req_class;
    f.rlen = part.rlen;
    f.opcode = p.hdr.opcode;
    f.param1 = part.param1;
    f.param2 = part.param2;
    f.dlen = part.dlen;
    f.context = part.context;
    f.audit = p.tlv_len > 0;
    f.attest = part.attest;
    LOG_DBG_AS(kPrepare, "session handle in header%x", p.hdr.sess_handle);
    LOG_DBG_AS(kPrepare, "session handle %x opcode %x", session_handle, p.hdr.opcode);
    // Inputs are contiguous in the body, each taking its own length.
    const uint32_t data_off = HSM_REQ_PART_SIZE + BUF_DESC_SIZE * (part.n_in + part.n_out);
    uint32_t inputs = 0;
    for (uint32_t i = 0; i < part.n_in + part.n_out; ++i) {
        BufDesc d;
        std::memcpy(&d, p.body + HSM_REQ_PART_SIZE + BUF_DESC_SIZE * i, sizeof d);
        if (d.kind == 0) inputs += d.len;
    }
    const size_t avail = std::min<size_t>(inputs, p.body_len - data_off);
    p.plain_len = e2e_build_request_packet(f, p.body + data_off, avail, p.packet);
    e2e_reply_sizes(part.rlen, &p.rlen1, &p.rlen2);
    const uint32_t frag0 = std::min<uint32_t>(part.dlen, E2E_FRAG_MAX);
    LOG_DBG_AS(kPrepare, "frag0_datalen = %d frag1_datalen = %d", static_cast<int>(frag0),
               static_cast<int>(part.dlen - frag0));
    LOG_DBG_AS(kPrepare, "Total length %d", static_cast<int>(p.plain_len));
    LOG_DBG_AS(kPrepare, "Total rlength %d", static_cast<int>(p.rlen1 + p.rlen2));
    return 0;
}

// The output buffer with the header (in_len for the record to come) and the
// extra-info block; room for the record is reserved.
uint32_t prepare_output(Prepared &p) {
    const uint32_t record_len = p.plain_len + E2E_RECORD_OVERHEAD + E2E_ENVELOPE_SIZE;
    uint8_t extra[E2E_EXTRA_INFO_SIZE];
    const bool with_extra = conf.enable_3des_key_reuse && (p.hdr.daemon_flags & kFlagExtraInfo) &&
                            is_3des_key_operation(p.hdr.opcode, p.hdr.msg_type);
    if (with_extra) {
        e2e_put_extra_info(extra, p.body + offsetof(HsmReqPart, key_handle));
    } else {
        p.hdr.daemon_flags = static_cast<uint8_t>(p.hdr.daemon_flags & ~kFlagExtraInfo);
    }
    p.hdr.in_len =
        static_cast<uint16_t>(record_len + (with_extra ? uint32_t{E2E_EXTRA_INFO_SIZE} : 0u));
    p.hdr.nonblocking = 1;
    p.hdr.e2e_msg = 2;
    p.out = evbuffer_new();
    if (!p.out) {
        LOG_ERR_AS(kThread, "Failed to allocate evbuffer");
        return ZYM2_ERR_E2E_ENC;
    }
    if (evbuffer_expand(p.out, sizeof p.hdr + E2E_EXTRA_INFO_SIZE + record_len) != 0 ||
        evbuffer_add(p.out, &p.hdr, sizeof p.hdr) != 0 ||
        (with_extra && evbuffer_add(p.out, extra, sizeof extra) != 0)) {
        LOG_ERR_AS(kThread, "evbuffer_add failed ");
        return ZYM2_ERR_E2E_ENC;
    }
    return 0;
}

// Encrypts under e2e_lock; *spent tells whether the session may have used
// a sequence number.
uint32_t encrypt(Connection *conn, Prepared &p, uint16_t *record_len, bool *spent) {
    uint32_t rc = 0;
    pthread_mutex_lock(&conn->e2e_lock);
    E2eHandle *h = conn->e2e;
    if (!h || !h->handshake_done) {
        LOG_ERR_AS(kThread, "E2E handshake not complete");
        rc = ZYM2_ERR_E2E_NOT_READY;
    } else {
        *spent = true;
        if (e2e_encrypt_record_from_buffer(h, p.packet, p.plain_len, &p.record, record_len, p.rlen1,
                                           p.rlen2) != 0) {
            LOG_ERR_AS(kThread, "Failed to encrypt command");
            rc = ZYM2_ERR_E2E_ENC;
        }
    }
    pthread_mutex_unlock(&conn->e2e_lock);
    return rc;
}

uint32_t send_prepared(Connection *conn, Prepared &p, bool *spent) {
    uint16_t record_len = 0;
    if (uint32_t rc = encrypt(conn, p, &record_len, spent)) return rc;
    if (record_len != p.plain_len + E2E_RECORD_OVERHEAD + E2E_ENVELOPE_SIZE ||
        evbuffer_add(p.out, p.record, record_len) != 0) {
        LOG_ERR_AS(kThread, "evbuffer_add failed ");
        return ZYM2_ERR_E2E_ENC;
    }
    if (!sendToConn(conn, p.out)) {
        LOG_ERR_AS(kThread, "Failed to send to connection ");
        return ZYM2_ERR_E2E_ENC;
    }
    return 0;
}

}  // namespace

void e2e_set_op_audit_lookup(E2eOpAuditLookup fn) {
    g_op_audit_lookup.store(fn);
}

bool is_3des_key_operation(uint16_t opcode, uint8_t msg_type) {
    const uint32_t op = (opcode >> 8) & 0xF;
    const bool des3 = msg_type == MSG_CLASS_CRYPTO && (opcode & 0x7F) == 14 && (op == 4 || op == 5);
    if (des3)
        LOG_DBG("Received 3des enc/dec operation opcode %d msg_type %d", opcode, msg_type);
    else
        LOG_DBG("Received Non 3des enc/dec operation opcode %d msg_type %d", opcode, msg_type);
    return des3;
}

uint32_t e2e_encrypt_msg(Connection *conn, DaemonMsgHeader *msg, const uint8_t *body,
                         uint16_t body_len, uint32_t session_handle) {
    if (!conn || !msg) {
        LOG_ERR("Invalid arguments");
        return 1;
    }
    if (!body || body_len == 0) {
        LOG_ERR_AS("e2e_encrypt_msg", "Failed to allocate inbuf");
        return 1;
    }
    Prepared p;
    p.tlv_len = take_audit_tlv(msg, &p.tlv);
    if (p.tlv_len < 0) {
        LOG_ERR_AS("e2e_encrypt_msg", "Failed to allocate inbuf");
        return 1;
    }
    uint32_t rc = copy_body(p, msg, body, body_len);
    if (rc == 1) return 1;
    p.hdr = *msg;
    if (rc == 0) rc = build_packet(p, session_handle);
    if (rc == 0) rc = prepare_output(p);
    bool spent = false;
    if (rc == 0) rc = send_prepared(conn, p, &spent);

    auto *server = static_cast<ServerCtx *>(conn_getpriv(conn));
    if (rc == 0) {
        if (server) update_server_pending_cmd_stats(&p.hdr, server);
        return 0;
    }
    if (spent && server) {
        LOG_ERR_AS(kThread, "Record not sent after encryption, reconnecting server: %u",
                   get_server_nodeid(server));
        set_server_reconnect(server);
    }
    if (msg->inconn == kDaemonMade) {
        LOG_ERR_AS(kThread,
                   "Failed to send client initiated req msg type: 0x%x, opcode: 0x%x on node: %u",
                   msg->msg_type, msg->opcode, server ? get_server_nodeid(server) : 0xFFFFFFFFu);
    } else if (app_connection_of(msg)) {
        DaemonMsgHeader reply = *msg;
        e2e_send_error_to_app(&reply, rc, server);
    }
    return rc;
}

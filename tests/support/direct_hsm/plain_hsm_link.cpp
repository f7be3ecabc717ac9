// The plain link: handshake messages written from the message tables, the
// request body from the SDK's one serialiser, the answer through its reply
// scatter.
#include "plain_hsm_link.h"

#include <cstdlib>
#include <cstring>

#include "msg_codec.h"

namespace aw::directhsm {

namespace {

constexpr uint8_t kVersion = 11, kServerDetails = 0xF4;
constexpr uint16_t kRegister = 146;

uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
uint32_t le32(const uint8_t *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}

bool plain_exchange(simtest::TestConn &c, uint8_t type, const Bytes &body, size_t min_len,
                    simtest::TestMsg *out, std::string *err) {
    if (!c.send(simtest::make_header(type), body)) {
        *err = "send failed";
        return false;
    }
    auto m = c.recv();
    if (m && m->hdr.msg_type == type && m->hdr.status == 0 && m->body.size() >= min_len) {
        *out = std::move(*m);
        return true;
    }
    *err = m ? "class " + std::to_string(type) + " answered status " +
                   std::to_string(m->hdr.status) + " with " + std::to_string(m->body.size()) +
                   " bytes"
             : "no answer to class " + std::to_string(type);
    return false;
}

}  // namespace

bool PlainHsmLink::connect(uint16_t port, const simtest::ClientTls &tls, std::string *err) {
    simtest::TestMsg m;
    if (!conn_.connect(port, tls, err) ||
        !plain_exchange(conn_, kVersion, {2, 9, 7, 2, 0, 0, 0, 0}, 8, &m, err) ||
        !plain_exchange(conn_, kServerDetails, Bytes(48, 0), 64, &m, err))
        return false;
    const char *name = reinterpret_cast<const char *>(m.body.data());
    info_.partition.assign(name, strnlen(name, 16));
    info_.node_id = le32(m.body.data() + 16);
    std::memcpy(info_.pek, m.body.data() + 24, 32);
    return true;
}

StatusCode PlainHsmLink::exchange(ApiRequest *req) {
    // As the management utility sends records: no attestation byte (unless
    // asked for) and no key handle in the request part.
    ApiRequest wire = *req;
    if (!attest_) wire.attest = 0;
    wire.key_handle = 0;
    SerializeSpec spec{};
    spec.apply_in_used = 1;
    spec.keep_attest = attest_ ? 1 : 0;
    spec.inconn = ~uint64_t{0};
    uint8_t *msg = nullptr;
    size_t len = 0;
    StatusCode rc = zym2_serialize_request(&wire, &spec, &msg, &len);
    if (rc) return rc;
    Bytes bytes(msg, msg + len);
    std::free(msg);
    if (!conn_.send_bytes(bytes)) return ZYM2_ERR_SEND_FAILED;
    DaemonMsgHeader sent;
    std::memcpy(&sent, bytes.data(), sizeof sent);
    uint32_t wait_s = req->timeout_s ? req->timeout_s : 120;
    auto m = conn_.recv(std::chrono::seconds(wait_s));
    if (!m) return ZYM2_ERR_RECV_TIMEOUT;
    if (m->hdr.msg_type != sent.msg_type || m->hdr.opcode != sent.opcode)
        return ZYM2_ERR_INVALID_MSG;
    zym2_apply_reply(req, &m->hdr, m->body.data(), m->body.size());
    if (req->opcode == kRegister && req->req_class == REQ_CLASS_MGMT) note_registration(*req);
    return 0;
}

// The registration answer as the tables give it: a non-zero short-nonce
// word is the nonce; otherwise the length at 20 and the bytes from 24.
void PlainHsmLink::note_registration(const ApiRequest &req) {
    if (req.n_out < 1 || req.out_size[0] < 24 || !req.out_ptr[0]) return;
    const auto *a = static_cast<const uint8_t *>(req.out_ptr[0]);
    if (be32(a) != 0) return;
    info_.app_id = be32(a + 16);
    size_t n = (a[20] << 8) | a[21];
    if (be32(a + 4) != 0)
        info_.nonce.assign(a + 4, a + 8);
    else if (n <= 128 && 24 + n <= req.out_size[0])
        info_.nonce.assign(a + 24, a + 24 + n);
}

}  // namespace aw::directhsm

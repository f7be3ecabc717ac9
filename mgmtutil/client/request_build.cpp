// Request messages as they go on the wire: raw messages, plain request
// records laid out as the SDK's serialiser lays them out (no attestation
// byte, no key handle), and the end-to-end plaintext of a record.
#include <cstdio>
#include <cstring>

#include "e2e_codec.h"
#include "request_channel.h"

namespace amberw {

namespace {

// The limits used by build_e2e_packet. All of them are below 65536, so lengths that pass can be
// narrowed to 16 bits without loss.
constexpr uint32_t kOneFragmentMax = 8856, kTwoFragmentMax = 17776, kRecordMax = 16384;

bool is_crypto(uint8_t cls) {
    return cls == MSG_CLASS_CRYPTO;
}

}  // namespace

// Any class not named here is sent as crypto, and build_e2e_packet then also grants it the larger
// limits of that class.
uint8_t class_char(uint16_t req_class) {
    switch (req_class) {
        case 0:
            return MSG_CLASS_MGMT;
        case 9:
            return MSG_CLASS_CERT;
        case 2:
            return MSG_CLASS_CONTEXT;
        default:
            return MSG_CLASS_CRYPTO;
    }
}

// s may be null, which merely leaves bit 0 clear. A plain request with opcode 2, param2 255 and
// extra_info set gives 0x22; the same request end to end gives 0x20, as build_e2e_packet carries
// extra_info in its audit field.
uint8_t request_daemon_flags(const ServerConn *s, const ApiRequest *req, bool e2e) {
    uint8_t f = 0;
    if (req->opcode == 161 && s && (s->flags & 1)) f |= 1u << 0;
    if (!e2e && req->extra_info) f |= 1u << 1;
    if (req->opcode == 2 && req->param2 == 255) f |= 1u << 5;
    return f;
}

// The body may be null when len is 0. Header fields not passed in stay zero.
Bytes raw_message(uint8_t cls, const uint8_t *body, uint16_t len, uint16_t out_len,
                  uint8_t e2e_msg) {
    DaemonMsgHeader h{};
    h.in_len = len;
    h.out_len = out_len;
    h.msg_type = cls;
    h.e2e_msg = e2e_msg;
    Bytes msg(sizeof h + len);
    std::memcpy(msg.data(), &h, sizeof h);
    if (len) std::memcpy(msg.data() + sizeof h, body, len);
    return msg;
}

// The record is the header, the request part, the input descriptors, the output descriptors and
// then the input data. An empty result means the record would be too long, so callers must test
// for it before sending.
Bytes build_plain_request(const ServerConn *s, const ApiRequest *req) {
    // The counts are clamped once and used for the sizes, the descriptors and the copying alike.
    // If these differed, the writes below would no longer match the space reserved.
    uint32_t n_in = req->n_in < ZYM2_MAX_BUFFERS ? req->n_in : ZYM2_MAX_BUFFERS;
    uint32_t n_out = req->n_out < ZYM2_MAX_BUFFERS ? req->n_out : ZYM2_MAX_BUFFERS;
    size_t inputs = 0, outputs = 0;
    // Summed in size_t, so large 32-bit sizes cannot wrap round and slip under the length check.
    for (uint32_t i = 0; i < n_in; ++i) inputs += req->in_size[i];
    for (uint32_t i = 0; i < n_out; ++i) outputs += req->out_size[i];
    size_t body = HSM_REQ_PART_SIZE + BUF_DESC_SIZE * (n_in + n_out) + inputs;
    // The header's body length is 16 bits: a longer record would be read
    // as this record followed by forged ones, so none is built.
    if (body > 0xFFFF) return {};
    // Zero-filled, so the unused tail of a short input goes out as zeros.
    Bytes msg(DAEMON_MSG_HEADER_SIZE + body, 0);

    DaemonMsgHeader h{};
    h.sess_handle = req->sess_handle;
    h.in_len = static_cast<uint16_t>(body);
    h.out_len = static_cast<uint16_t>(outputs);
    h.opcode = req->opcode;
    h.inconn = ~uint64_t{0};
    h.msg_type = class_char(req->req_class);
    h.daemon_flags = request_daemon_flags(s, req, false);
    std::memcpy(msg.data(), &h, sizeof h);

    HsmReqPart p{};
    p.dma_mode = static_cast<uint8_t>(req->dma_mode);
    p.n_in = static_cast<uint8_t>(n_in);
    p.n_out = static_cast<uint8_t>(n_out);
    p.param1 = req->param1;
    p.param2 = req->param2;
    p.dlen = req->dlen;
    p.rlen = req->rlen;
    p.req_class = req->req_class;
    p.param3 = req->param3;
    p.timeout_s = req->timeout_s;
    p.context = req->context;
    // From here on, at moves through the body by exactly the amounts added up in body, ending at
    // the end of the message.
    uint8_t *at = msg.data() + DAEMON_MSG_HEADER_SIZE;
    std::memcpy(at, &p, sizeof p);
    at += sizeof p;
    // Input descriptors start with 0 and output descriptors with 1. Both carry the full buffer
    // size beside the used or auxiliary value.
    for (uint32_t i = 0; i < n_in; ++i, at += BUF_DESC_SIZE) {
        BufDesc d{0, 0, static_cast<uint16_t>(req->in_used[i]),
                  static_cast<uint16_t>(req->in_size[i])};
        std::memcpy(at, &d, sizeof d);
    }
    for (uint32_t i = 0; i < n_out; ++i, at += BUF_DESC_SIZE) {
        BufDesc d{1, 0, static_cast<uint16_t>(req->out_aux[i]),
                  static_cast<uint16_t>(req->out_size[i])};
        std::memcpy(at, &d, sizeof d);
    }
    for (uint32_t i = 0; i < n_in; ++i) {
        uint32_t copy = req->in_size[i];
        // in_used of 0 means the whole buffer. With a size of 16 and 10 bytes used, 10 are copied
        // and 6 stay zero; with 0 used, all 16 are copied.
        if (req->in_used[i] != 0 && req->in_used[i] < copy) copy = req->in_used[i];
        if (copy && req->in_ptr[i]) std::memcpy(at, req->in_ptr[i], copy);
        // Moves on by the full size even after a short copy or a null pointer, since the
        // descriptor announced that size.
        at += req->in_size[i];
    }
    return msg;
}

// Returns -1 with a printed reason before packet is touched. On success packet holds the
// plaintext, and rlen1 and rlen2 hold the reply sizes.
int build_e2e_packet(const ApiRequest *req, uint32_t session_handle, Bytes *packet, uint32_t *rlen1,
                     uint32_t *rlen2) {
    uint8_t cls = class_char(req->req_class);
    uint32_t dlen = req->dlen, rlen = req->rlen;
    // Only the crypto class may go beyond one fragment: a dlen of 9000 passes for crypto and is
    // refused for a certificate request, while 18000 is refused for both.
    if (dlen > kOneFragmentMax && (!is_crypto(cls) || dlen > kTwoFragmentMax)) {
        std::printf("Packet is too big\n");
        return -1;
    }
    if (rlen > kOneFragmentMax && !is_crypto(cls)) {
        std::printf("\nError: %s: Rlen (%u) too big\n\n", "prepare_packet_data", rlen);
        return -1;
    }
    if (rlen > kTwoFragmentMax) {
        std::printf("Response data is too big\n");
        return -1;
    }
    // Must follow the rlen checks, which make the narrowing lossless, and precede the test below,
    // which adds the two sizes.
    e2e_reply_sizes(static_cast<uint16_t>(rlen), rlen1, rlen2);
    if (e2e_fit(dlen, is_crypto(cls)) == E2eFit::OverLimit ||
        e2e_packet_size(static_cast<uint16_t>(dlen)) > kRecordMax || *rlen1 + *rlen2 > kRecordMax) {
        std::printf("Exceeding max size for input or output. Can't do E2E\n");
        return -1;
    }
    Bytes data;
    // Lays the inputs end to end by the same size and in_used rule as build_plain_request, but
    // without descriptors.
    for (uint32_t i = 0; i < req->n_in && i < ZYM2_MAX_BUFFERS; ++i) {
        const auto *p = static_cast<const uint8_t *>(req->in_ptr[i]);
        uint32_t size = req->in_size[i];
        uint32_t copy = req->in_used[i] && req->in_used[i] < size ? req->in_used[i] : size;
        size_t at = data.size();
        data.resize(at + size, 0);
        if (p && copy) std::memcpy(data.data() + at, p, copy);
    }
    E2ePacketFields f{};
    f.session_handle = session_handle;
    f.req_class = req->req_class;
    f.rlen = static_cast<uint16_t>(rlen);
    f.opcode = req->opcode;
    f.param1 = req->param1;
    f.param2 = req->param2;
    f.dlen = static_cast<uint16_t>(dlen);
    f.context = req->context;
    f.audit = req->extra_info ? 1 : 0;
    // The builder writes through a bare pointer, so the full size is allocated first and then set
    // to the length it reports.
    packet->assign(e2e_packet_size(static_cast<uint16_t>(dlen)), 0);
    uint32_t n = e2e_build_request_packet(f, data.data(), data.size(), packet->data());
    packet->resize(n);
    return 0;
}

}  // namespace amberw

// Normalising both arrivals of a request into one view. Stateless; every
// refusal names what was wrong.
#include "request_view.h"

namespace hsmsim {

namespace {

// Keeps the low 30 bits of a session handle, so 0xC0000005 and 5 both become session 5 in a view.
// Plain and end-to-end views must use the same mask, or one session would show up under two
// numbers.
constexpr uint32_t kMask = 0x3FFFFFFF;

}  // namespace

// A class without a case of its own falls to 'W' instead of being refused, so normalise_plain
// accepts it when the header also says 'W'.
uint8_t message_class_of(uint16_t req_class) {
    switch (req_class) {
        case REQ_CLASS_MGMT:
            return 'V';
        case REQ_CLASS_CONTEXT:
            return 'Y';
        case REQ_CLASS_CERT:
            return 'X';
        case REQ_CLASS_CTX_KEY:
            return 'q';
        case REQ_CLASS_CLUSTER_SM:
            return 'r';
        default:
            return 'W';
    }
}

// The view and the data are written only after the last check, so a refusal leaves both as the
// caller passed them.
bool normalise_plain(const DaemonMsgHeader &hdr, const Bytes &body, RequestView *view, Bytes *data,
                     std::string *why) {
    RequestBody rb;
    if (!parse_request_body(hdr, body, &rb, why)) return false;
    if (message_class_of(rb.part.req_class) != hdr.msg_type) {
        *why = "request class " + std::to_string(rb.part.req_class) + " under message class " +
               std::to_string(hdr.msg_type);
        return false;
    }
    uint32_t out_total = 0;
    for (const BufDesc &d : rb.out) out_total += d.len;
    // Inputs of 20 and 12 bytes need a dlen of 32.
    if (rb.part.dlen != rb.input.size()) {
        *why = "dlen " + std::to_string(rb.part.dlen) + " but " + std::to_string(rb.input.size()) +
               " input bytes";
        return false;
    }
    // The engine's requests may ask for more than their outputs take (a
    // probe, a Montgomery multiplication without y); the sender keeps what
    // its outputs hold of the answer.
    bool engine = hdr.msg_type == 'W' || hdr.msg_type == 'q';
    // With outputs of 16 and 4 bytes, rlen 32 passes under 'W' but not under 'V', which needs
    // exactly 20; rlen 16 is refused under both.
    if (engine ? rb.part.rlen < out_total : rb.part.rlen != out_total) {
        *why = "rlen " + std::to_string(rb.part.rlen) + " but outputs of " +
               std::to_string(out_total) + " bytes";
        return false;
    }
    view->e2e = false;
    view->req_class = rb.part.req_class;
    view->opcode = hdr.opcode;
    view->param1 = rb.part.param1;
    view->param2 = rb.part.param2;
    view->dlen = rb.part.dlen;
    view->rlen = rb.part.rlen;
    view->context = rb.part.context;
    view->key_handle = rb.part.key_handle;
    view->session = hdr.sess_handle & kMask;
    view->attest = rb.part.attest != 0;
    // A reused view would otherwise keep the lengths of its previous request; the other fields are
    // simply overwritten.
    view->outs.clear();
    for (const BufDesc &d : rb.out) view->outs.push_back(d.len);
    *data = std::move(rb.input);
    return true;
}

// Cannot fail: it only copies fields. The opcode is the one value taken from the message header.
RequestView view_of_packet(const DaemonMsgHeader &hdr, const PacketHeader &packet,
                           uint64_t extra_key_handle) {
    RequestView v;
    v.e2e = true;
    v.req_class = packet.req_class;
    v.opcode = hdr.opcode;
    v.param1 = packet.param1;
    v.param2 = packet.param2;
    v.dlen = packet.dlen;
    v.rlen = packet.rlen;
    v.context = packet.context;
    v.key_handle = extra_key_handle;
    v.session = packet.session & kMask;
    v.attest = packet.attest;
    return v;
}

}  // namespace hsmsim

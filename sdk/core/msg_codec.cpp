// The serialiser and the reply scatter shared by every sender and receiver
// of DaemonMsgHeader messages. Stateless apart from the calling thread's
// token flags, which a key-creating request consumes.
#include "msg_codec.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "token_flags.h"

namespace {

// Turns an ApiRequest into one contiguous message and spreads a reply back over the request's
// output buffers. A spec function picks the options for one kind of sender; zym2_serialize_request
// then writes the header, an optional cluster header, the request part, the descriptors and the
// input bytes, in that order. For the answer, zym2_reply_payload_len rejoins the split length, and
// the apply functions copy the status and scatter the payload. Descriptors and data both follow
// the order of the request's arrays, which ties one to the other.
constexpr uint16_t kTokenFlagOpcodes[] = {15, 23, 24, 25, 27, 69, 130, 155, 226, 241};
constexpr uint64_t kMaxInLen = 0xFFFF;

bool counts_valid(const ApiRequest *req) {
    return req->n_in <= ZYM2_MAX_BUFFERS && req->n_out <= ZYM2_MAX_BUFFERS;
}

// A 64-bit sum cannot wrap with these counts and 32-bit sizes, so the length limits are tested
// against the true total.
uint64_t input_bytes(const ApiRequest *req) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < req->n_in; ++i) sum += req->in_size[i];
    return sum;
}

uint32_t output_bytes(const ApiRequest *req) {
    uint32_t sum = 0;  // 32-bit on purpose: the header carries at most 32 bits
    for (uint32_t i = 0; i < req->n_out; ++i) sum += req->out_size[i];
    return sum;
}

void put_request_part(uint8_t *at, const ApiRequest *req, bool keep_attest) {
    HsmReqPart part{};
    part.dma_mode = static_cast<uint8_t>(req->dma_mode);
    part.n_in = static_cast<uint8_t>(req->n_in);
    part.n_out = static_cast<uint8_t>(req->n_out);
    // Zero is sent unless the spec keeps the field; zym2_spec_key_handle is the one spec here that
    // does not.
    part.attest = keep_attest ? req->attest : 0;
    part.param1 = req->param1;
    part.param2 = req->param2;
    part.dlen = req->dlen;
    part.rlen = req->rlen;
    part.req_class = req->req_class;
    part.param3 = req->param3;
    part.timeout_s = req->timeout_s;
    part.context = req->context;
    part.key_handle = req->key_handle;
    std::memcpy(at, &part, sizeof part);
}

// Inputs come first with 0 in the first field, then outputs with 1. Returns the position after the
// last descriptor, where the input bytes start.
uint8_t *put_descriptors(uint8_t *at, const ApiRequest *req) {
    for (uint32_t i = 0; i < req->n_in; ++i, at += BUF_DESC_SIZE) {
        BufDesc d{0, 0, static_cast<uint16_t>(req->in_used[i]),
                  static_cast<uint16_t>(req->in_size[i])};
        std::memcpy(at, &d, sizeof d);
    }
    for (uint32_t i = 0; i < req->n_out; ++i, at += BUF_DESC_SIZE) {
        BufDesc d{1, 0, static_cast<uint16_t>(req->out_aux[i]),
                  static_cast<uint16_t>(req->out_size[i])};
        std::memcpy(at, &d, sizeof d);
    }
    return at;
}

// Each input takes its full in_size whatever is copied: size 16 with in_used 10 puts 10 bytes,
// leaves 6, and the next input starts 16 further on. An in_used of 0 means the whole size. The
// gaps, and the slot of a null pointer, are zero only because the buffer came from calloc.
void put_inputs(uint8_t *at, const ApiRequest *req, bool apply_in_used) {
    for (uint32_t i = 0; i < req->n_in; ++i) {
        uint32_t size = req->in_size[i];
        uint32_t copy = size;
        if (apply_in_used && req->in_used[i] != 0 && req->in_used[i] < size)
            copy = req->in_used[i];  // the rest of the slot stays zero
        if (copy && req->in_ptr[i]) std::memcpy(at, req->in_ptr[i], copy);
        at += size;
    }
}

// Reading resets the flags to 1 and 0, so a choice holds for one request. Both set gives 3; the
// reset values give 1.
uint8_t take_token_flags() {
    uint8_t bits = (bIsToken_op ? 1 : 0) | (bIsTokenAndSession_op ? 2 : 0);
    bIsToken_op = 1;
    bIsTokenAndSession_op = 0;
    return bits;
}

}  // namespace

extern "C" int zym2_opcode_takes_token_flags(uint16_t opcode) {
    return std::find(std::begin(kTokenFlagOpcodes), std::end(kTokenFlagOpcodes), opcode) !=
           std::end(kTokenFlagOpcodes);
}

extern "C" uint8_t zym2_msg_type_of_class(uint16_t req_class) {
    switch (req_class) {
        case REQ_CLASS_MGMT:
            return MSG_CLASS_MGMT;
        case REQ_CLASS_CONTEXT:
            return MSG_CLASS_CONTEXT;
        case REQ_CLASS_CERT:
            return MSG_CLASS_CERT;
        case REQ_CLASS_CTX_KEY:
            return MSG_CLASS_CTX_KEY;
        case REQ_CLASS_CLUSTER_SM:
            return MSG_CLASS_CLUSTER_SM;
        default:
            return MSG_CLASS_CRYPTO;
    }
}

extern "C" SerializeSpec zym2_spec_client_request(uint8_t call_type, uint8_t nonblocking,
                                                  const ClientUniqueInfo *cli,
                                                  const ApiRequest *req, const void *aux) {
    // Fields not set here stay zero: req_id is left for the caller, and no input limit applies
    // beyond the 16-bit body length.
    SerializeSpec s{};
    s.call_type = call_type;
    s.nonblocking = nonblocking;
    s.apply_in_used = 1;
    s.token_flags = 1;
    s.sm_header = 1;
    s.split_out_len2 = 1;
    s.keep_attest = 1;
    s.op_ctx = req->cluster_cookie;
    if (cli) s.cli = *cli;
    // The serialiser reads this only for REQ_CLASS_CLUSTER_SM; other classes may pass null.
    s.sm = static_cast<const ClusterSmHeader *>(aux);
    return s;
}

extern "C" SerializeSpec zym2_spec_key_handle(uint8_t node, const ClientUniqueInfo *cli,
                                              const ApiRequest *req) {
    SerializeSpec s{};
    s.serveridx = node;
    s.nonblocking = static_cast<uint8_t>(req->nonblocking);
    s.split_out_len2 = 1;
    if (cli) s.cli = *cli;
    return s;
}

extern "C" SerializeSpec zym2_spec_daemon(uint8_t nonblocking, uint8_t serveridx,
                                          const ApiRequest *req) {
    SerializeSpec s{};
    s.nonblocking = nonblocking;
    s.serveridx = serveridx;
    s.keep_attest = 1;
    s.inconn = UINT64_MAX;  // marks a request of the daemon itself
    s.op_ctx = req->cluster_cookie;
    // Caps the sum of the input sizes: 18000 passes, 18001 is refused with ZYM2_ERR_MAX_LENGTH.
    s.max_input_bytes = 18000;
    return s;
}

// On success the caller owns *msg and releases it with free. Once the arguments pass the first
// check, a failure leaves *msg null and *msg_len 0.
extern "C" StatusCode zym2_serialize_request(const ApiRequest *req, const SerializeSpec *spec,
                                             uint8_t **msg, size_t *msg_len) {
    if (!req || !spec || !msg || !msg_len || !counts_valid(req)) return ZYM2_ERR_INVALID_INPUT;
    *msg = nullptr;
    *msg_len = 0;
    uint64_t in_bytes = input_bytes(req);
    if (spec->max_input_bytes && in_bytes > spec->max_input_bytes) {
        std::printf("inlen [%d] exceeding the supported limit\n", static_cast<int>(in_bytes));
        return ZYM2_ERR_MAX_LENGTH;
    }
    bool with_sm = spec->sm_header && req->req_class == REQ_CLASS_CLUSTER_SM;
    // Counts everything after the DaemonMsgHeader, since that is what the 16-bit in_len carries:
    // 65535 fits, 65536 is refused.
    uint64_t body = HSM_REQ_PART_SIZE + (with_sm ? CLUSTER_SM_HEADER_SIZE : 0) +
                    uint64_t{BUF_DESC_SIZE} * (req->n_in + req->n_out) + in_bytes;
    if (body > kMaxInLen) {
        std::printf("Failed to copy inptr\n");
        return ZYM2_ERR_INVALID_MEMCPY;
    }
    size_t size = DAEMON_MSG_HEADER_SIZE + static_cast<size_t>(body);
    auto *buf = static_cast<uint8_t *>(std::calloc(1, size));
    if (!buf) {
        std::printf("zt4k_calloc failed: size %d :while sending message to Daemon socket\n",
                    static_cast<int>(size));
        return ZYM2_ERR_NO_MEMORY;
    }
    uint8_t *at = buf + DAEMON_MSG_HEADER_SIZE;
    if (with_sm) {
        if (!spec->sm) {
            std::free(buf);
            std::printf("Cluster SM request header is null\n");
            return ZYM2_ERR_INVALID_USER_INPUT;
        }
        std::memcpy(at, spec->sm, CLUSTER_SM_HEADER_SIZE);
        at += CLUSTER_SM_HEADER_SIZE;
    }

    DaemonMsgHeader hdr{};
    hdr.req_id = spec->req_id;
    hdr.sess_handle = req->sess_handle;
    hdr.in_len = static_cast<uint16_t>(body);
    hdr.opcode = req->opcode;
    hdr.cli_unique_id = spec->cli.id;
    hdr.cli_unique_value = spec->cli.value;
    hdr.inconn = spec->inconn;
    hdr.op_ctx = spec->op_ctx;
    hdr.msg_type = zym2_msg_type_of_class(req->req_class);
    hdr.operation = spec->call_type;
    hdr.serveridx = spec->serveridx;
    // The last failure return is above, so a refused request does not use up the thread's flags.
    // They land in the low two bits of serveridx.
    if (spec->token_flags && zym2_opcode_takes_token_flags(req->opcode))
        hdr.serveridx |= take_token_flags();
    hdr.nonblocking = spec->nonblocking;
    uint32_t reply = output_bytes(req);
    // With the split, a reply size of 70000 travels as out_len 4464 and out_len2 1.
    hdr.out_len = static_cast<uint16_t>(reply & 0xFFFF);
    if (spec->split_out_len2 && reply > 0xFFFF) hdr.out_len2 = static_cast<uint16_t>(reply >> 16);
    std::memcpy(buf, &hdr, sizeof hdr);

    put_request_part(at, req, spec->keep_attest);
    at = put_descriptors(at + HSM_REQ_PART_SIZE, req);
    put_inputs(at, req, spec->apply_in_used);
    *msg = buf;
    *msg_len = size;
    return ZYM2_SUCCESS;
}

extern "C" uint32_t zym2_reply_payload_len(const DaemonMsgHeader *hdr) {
    return (static_cast<uint32_t>(hdr->out_len2) << 16) + hdr->out_len;
}

// Cuts the payload by the asked sizes, in order: sizes 4 and 16 with 10 bytes give 4 and 6. offset
// never passes payload_len, so the subtraction cannot wrap. out_size and delivered may be the same
// array, as in zym2_apply_reply, because each size is read before its slot is written.
extern "C" void zym2_scatter_reply(const uint8_t *payload, size_t payload_len, void *const *out_ptr,
                                   const uint32_t *out_size, uint32_t *delivered, uint32_t n_out) {
    n_out = std::min<uint32_t>(n_out, ZYM2_MAX_BUFFERS);
    if (!payload) payload_len = 0;
    size_t offset = 0;
    for (uint32_t i = 0; i < n_out; ++i) {
        size_t n = std::min<size_t>(out_size[i], payload_len - offset);
        // An output without a buffer keeps its place in the payload but gets nothing.
        if (out_ptr[i] && n) std::memcpy(out_ptr[i], payload + offset, n);
        if (delivered) delivered[i] = out_ptr[i] ? static_cast<uint32_t>(n) : 0;
        offset += n;
    }
}

// Delivered lengths replace the sizes in req->out_size, so a request that is sent again needs them
// set anew.
extern "C" void zym2_apply_reply(ApiRequest *req, const DaemonMsgHeader *hdr,
                                 const uint8_t *payload, size_t payload_len) {
    req->status = hdr->status;
    req->req_id = hdr->req_id;
    req->cluster_cookie = hdr->op_ctx;
    // A successful answer always tells what it delivered, nothing included
    // (a reader of pieces ends on an empty one); a refusal without payload
    // leaves the outputs and their sizes as they were.
    if ((payload && payload_len) || hdr->status == 0)
        zym2_scatter_reply(payload, payload_len, req->out_ptr, req->out_size, req->out_size,
                           req->n_out);
}

// Unlike zym2_apply_reply this leaves cluster_cookie alone; zym2_spec_key_handle does not send it
// either.
extern "C" void zym2_apply_key_handle_reply(ApiRequest *req, const DaemonMsgHeader *hdr,
                                            const uint8_t *payload, size_t payload_len) {
    req->status = hdr->status;
    req->req_id = hdr->req_id;
    // Sizes lowered to what came, as for every other answer: the builder
    // must not read a field the answer did not bring.
    if ((payload && payload_len) || hdr->status == 0)
        zym2_scatter_reply(payload, payload_len, req->out_ptr, req->out_size, req->out_size,
                           req->n_out);
}

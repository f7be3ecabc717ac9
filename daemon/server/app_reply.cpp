// The senders of answers to applications and their shared helpers (see
// app_reply.h).
#include "app_reply.h"

#include <event2/buffer.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "connection.h"
#include "log.h"
#include "pending_reqs.h"
#include "zym2_status.h"

namespace {

// Builds and queues answers to applications, takes request bodies apart and keeps one copy each of
// the HSM and partition information. Replies with data get their lengths set in send_app_reply and
// leave through send_header_and_body, while header-only errors go through sendBuffer_with_header.
// A request should pass validate_request_from_app before request_input_data is used, since the
// latter checks nothing. The cache is filled by update_global_info_cache and served once both
// halves have arrived, under one mutex.
constexpr size_t kHsmInfoLen = 732;
constexpr size_t kPartitionInfoLen = 264;

// Guards both blocks and the three flags below. No flag is ever cleared, so a failed answer leaves
// the earlier copy in use.
std::mutex cache_info_lock;
uint8_t global_GetHSMInfoResponse[kHsmInfoLen];
uint8_t global_PartitionInfoResponse[kPartitionInfoLen];
bool cached_hsm_info_available = false;
bool cached_partition_info_available = false;
bool cached_info_available = false;

uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

uint8_t *get_message_from_packet(uint8_t *body, uint32_t *length, const DaemonMsgHeader *hdr,
                                 uint32_t *offset) {
    if (body[1] > ZYM2_MAX_BUFFERS || body[2] > ZYM2_MAX_BUFFERS) {
        LOG_ERR("incnt/outcnt exceeded max limit");
        return nullptr;
    }
    *offset = HSM_REQ_PART_SIZE + BUF_DESC_SIZE * (uint32_t{body[1]} + body[2]);
    // For these two opcodes *length stays whole although *offset has been set. Otherwise 2 inputs
    // and 1 output give 40 + 6 x 3 = 58, so a length of 100 becomes 42, and one below 58 becomes
    // 0.
    if (hdr->msg_type == 'V' && (hdr->opcode == 18 || hdr->opcode == 21)) return body;
    *length = *length > *offset ? *length - *offset : 0;
    return body + *offset;
}

uint8_t *recvevBuffer(evbuffer *input, size_t len) {
    // malloc(0) may return NULL, which would look like a failure, so an empty body still gets one
    // byte. The caller frees the block.
    auto *buf = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (!buf) {
        LOG_ERR("Failed to allocate inbuf");
        return nullptr;
    }
    if (evbuffer_remove(input, buf, len) != static_cast<int>(len)) {
        LOG_ERR("evbuffer_remove failed");
        free(buf);
        return nullptr;
    }
    return buf;
}

int send_header_and_body(Connection *conn, const DaemonMsgHeader *hdr, const uint8_t *data,
                         size_t len, int (*send)(Connection *, evbuffer *)) {
    evbuffer *buf = evbuffer_new();
    if (!buf) {
        LOG_ERR("Failed to allocate evbuffer");
        return -1;
    }
    int rc = -1;
    // An empty body skips the second add, so `data` may be NULL when `len` is 0. `send` reports
    // success as 1, unlike the 0 returned here.
    if (evbuffer_add(buf, hdr, sizeof *hdr) != 0 || (len && evbuffer_add(buf, data, len) != 0))
        LOG_ERR("evbuffer_add failed ");
    else if (send(conn, buf) != 1)
        LOG_ERR("Failed to send to connection ");
    else
        rc = 0;
    evbuffer_free(buf);
    return rc;
}

int send_app_reply(Connection *conn, const DaemonMsgHeader *hdr, const uint8_t *data, size_t len) {
    DaemonMsgHeader h = *hdr;
    // Above 0xFFFF (an 'r' reply with its block) the high half goes to
    // out_len2, or the application would read a cut reply.
    h.out_len = static_cast<uint16_t>(len);
    // A length of 70000 (0x11170) gives out_len 4464 and out_len2 1.
    h.out_len2 = static_cast<uint16_t>(len >> 16);
    return send_header_and_body(conn, &h, data, len, sendToConn);
}

void sendErrorToApp(Connection *conn, const DaemonMsgHeader *hdr, uint32_t status) {
    DaemonMsgHeader h = *hdr;
    h.status = status;
    h.in_len = 0;
    h.out_len = 0;
    h.out_len2 = 0;
    sendBuffer_with_header(conn, &h, nullptr, 0, nullptr);
}

int validate_request_from_app(const uint8_t *body, uint32_t len, uint32_t extra) {
    if (!body || len < HSM_REQ_PART_SIZE) {
        LOG_ERR("Invalid input passed");
        return -1;
    }
    uint32_t n_in = body[1], n_out = body[2];
    if (n_in > ZYM2_MAX_BUFFERS || n_out > ZYM2_MAX_BUFFERS) {
        LOG_ERR("incnt/outcnt exceeded max limit ");
        return -1;
    }
    // With both counts at most 32, the descriptors add at most 384 bytes. Two inputs, one output
    // and an extra of 4 need 40 + 18 + 4 = 62 bytes.
    uint32_t need = HSM_REQ_PART_SIZE + BUF_DESC_SIZE * (n_in + n_out) + extra;
    if (len < need) {
        LOG_ERR("Invalid hsm_req_data passed");
        return -1;
    }
    return static_cast<int>(need);
}

const uint8_t *request_input_data(const uint8_t *body) {
    return body + HSM_REQ_PART_SIZE + BUF_DESC_SIZE * (uint32_t{body[1]} + body[2]);
}

bool zt4k_const_time_strncmp(const char *a, const char *b, size_t n) {
    unsigned diff = 0;
    for (size_t i = 0; i < n; ++i) {
        // Differences are gathered instead of ending the loop early. For "ab" and "abc" with n 4,
        // the third step compares NUL with 'c' and sets diff to 0x63; the fourth compares two NULs
        // and leaves it, so the result is false.
        diff |= static_cast<unsigned char>(*a) ^ static_cast<unsigned char>(*b);
        a += *a ? 1 : 0;
        b += *b ? 1 : 0;
    }
    return diff == 0;
}

void print_header(const DaemonMsgHeader *h, const char *caller) {
    if (!(log_level & AW_LOG_DBG)) return;
    LOG_DBG("(%s) Header received:", caller);
    LOG_DBG("req_id: %u", h->req_id);
    LOG_DBG("header.inconn: 0x%lx", static_cast<unsigned long>(h->inconn));
    LOG_DBG("sess_handle: 0x%x", h->sess_handle);
    LOG_DBG("in_len: %u", h->in_len);
    LOG_DBG("out_len: %u", h->out_len);
    LOG_DBG("out_len2: %u", h->out_len2);
    LOG_DBG("operation: %u", h->operation);
    LOG_DBG("opcode: 0x%x", h->opcode);
    LOG_DBG("msg_type: 0x%x", h->msg_type);
    LOG_DBG("serveridx: %u", h->serveridx);
    LOG_DBG("status: %s", Zym2ResultAsString(h->status));
    LOG_DBG("op_ctx: 0x%lx", static_cast<unsigned long>(h->op_ctx));
    LOG_DBG("e2e_msg: %u", h->e2e_msg);
}

// The same opcode means different things per message type, so the type is tested first. The result
// is a string literal, never NULL, and must not be freed.
const char *optype_to_str(uint16_t opcode, uint8_t msg_type) {
    if (msg_type == 'r') {
        switch (opcode) {
            case 0:
                return "SM Common Send Recv";
            case 1:
                return "SM App Handshake";
            case 2:
                return "SM App Cleanup";
            default:
                return "Invalid SM Optype";
        }
    }
    if (msg_type != 'V') return "Invalid msgType";
    switch (opcode) {
        case 13:
            return "Login";
        case 15:
            return "Import Public Key";
        case 23:
        case 155:
            return "Key Generation";
        case 24:
            return "Split Key";
        case 25:
            return "Keypair Generation";
        case 27:
        case 226:
            return "Import Private/Secret Key";
        case 69:
            return "Key Derivation";
        case 130:
        case 241:
            return "Insert Masked Object";
        case 231:
            return "Unpark Object";
        case 266:
            return "User Authorization";
        default:
            return "Invalid Optype";
    }
}

void update_global_info_cache(const DaemonMsgHeader *hdr, const uint8_t *data, size_t len) {
    std::lock_guard<std::mutex> g(cache_info_lock);
    if (hdr->opcode == 148) {
        // The length is tested first, so the leading word is never read past a short answer. Only
        // an answer whose first four bytes are zero replaces the copy, and bytes beyond 732 are
        // dropped.
        if (len < kHsmInfoLen || be32(data) != 0) return;
        memcpy(global_GetHSMInfoResponse, data, kHsmInfoLen);
        cached_hsm_info_available = true;
    } else if (hdr->opcode == 162) {
        if (len < kPartitionInfoLen || be32(data) != 0) return;
        memcpy(global_PartitionInfoResponse, data, kPartitionInfoLen);
        cached_partition_info_available = true;
    } else {
        LOG_ERR("Unsupported opcode:%x for cache info", hdr->opcode);
        return;
    }
    if (cached_hsm_info_available && cached_partition_info_available) cached_info_available = true;
}

void send_cached_info_to_app(Connection *conn, const DaemonMsgHeader *hdr) {
    uint8_t data[kHsmInfoLen];
    size_t len = hdr->opcode == 148 ? kHsmInfoLen : kPartitionInfoLen;
    bool available;
    {
        // Copied out under the lock and sent after it is released, so a slow send cannot hold up
        // other threads using the cache.
        std::lock_guard<std::mutex> g(cache_info_lock);
        available = cached_info_available;
        if (available)
            memcpy(data,
                   hdr->opcode == 148 ? global_GetHSMInfoResponse : global_PartitionInfoResponse,
                   len);
    }
    if (!available) {
        LOG_ERR("No preferred server found");
        sendErrorToApp(conn, hdr, ZYM2_ERR_DAEMON_CONN);
        return;
    }
    DaemonMsgHeader h = *hdr;
    h.status = 0;
    h.in_len = static_cast<uint16_t>(len);
    if (send_app_reply(conn, &h, data, len) != 0) sendErrorToApp(conn, hdr, 173);
}

// Copies the blocks even when it returns 0, in which case a half not yet cached is all zeros. The
// buffers need 732 and 264 bytes; either pointer may be NULL.
int get_cached_info(uint8_t *hsm_info, uint8_t *partition_info) {
    std::lock_guard<std::mutex> g(cache_info_lock);
    if (hsm_info) memcpy(hsm_info, global_GetHSMInfoResponse, kHsmInfoLen);
    if (partition_info) memcpy(partition_info, global_PartitionInfoResponse, kPartitionInfoLen);
    return cached_info_available ? 1 : 0;
}

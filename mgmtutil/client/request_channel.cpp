// One locked exchange with one server: send, then read answers until the
// one of the expected class and opcode arrives (late answers of earlier
// requests are skipped); end-to-end answers are opened here. Also the SDK
// hook that runs every request record on the server named by cmd_ctx.
#include "request_channel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_helpers.h"
#include "e2e_codec.h"
#include "e2e_layer.h"
#include "keepalive.h"
#include "server_table.h"
#include "zym2_helpers.h"
#include "zym2_status.h"

namespace amberw {

// Carries a request to one server and returns the answer as a body, a header and a result code.
// server_do_op holds the server's mutex from the send to the last byte read, so exchanges made
// through it cannot interleave on a link. server_send_request picks raw bytes, a plain record or
// an encrypted record; server_read_response matches the answer and calls e2e_decrypt_response when
// needed. The record hook takes its server and encryption choice from cmd_ctx, which must
// therefore be set before a record is issued; a null server there ends in kInvalidArgs.
CommandContext cmd_ctx = {nullptr, 0};

namespace {

// 183 counts as success beside 0, so such an answer keeps its body. kE2eEmptyStatus replaces a
// decrypted status of 0 when the header's e2e_msg is 3.
constexpr uint32_t kHsmMoreData = 183, kE2eEmptyStatus = 0x44000088;
constexpr int kClusterInfoTimeoutMs = 5000;
constexpr size_t kPacketBuffer = 17000;

// A member table that the refresh and the start-up walk can read safely:
// at most 32 entries, each host name terminated inside its field.
bool cluster_info_valid(const ClusterInfo &c) {
    // The count comes from the server and bounds the loop below, so it is checked first: a count
    // of 33 would index past nodes[31].
    if (c.count > static_cast<uint64_t>(kMaxServers)) return false;
    for (uint64_t i = 0; i < c.count; ++i)
        if (!std::memchr(c.nodes[i].hostname, 0, sizeof c.nodes[i].hostname)) return false;
    return true;
}

bool ok_status(uint32_t status) {
    return status == 0 || status == kHsmMoreData;
}

// Turns the byte count of server_write into 0 or an error. Negative codes pass through unchanged;
// a short write becomes -1 and the rest is not sent.
int write_all(ServerConn *s, const Bytes &msg) {
    int n = server_write(s, msg.data(), msg.size());
    if (n < 0) return n;
    return static_cast<size_t>(n) == msg.size() ? 0 : -1;
}

int send_e2e_record(ServerConn *s, ApiRequest *req) {
    Bytes packet;
    packet.reserve(kPacketBuffer);
    uint32_t rlen1 = 0, rlen2 = 0;
    int rc = build_e2e_packet(req, s->session_handle, &packet, &rlen1, &rlen2);
    Bytes record;
    // Encryption runs only when the packet was built; either failure skips the send and meets at
    // the message before the return.
    if (rc == 0 && e2e_encrypt_record_from_buffer(s->e2e, packet.data(), packet.size(), &record,
                                                  rlen1, rlen2) != 0) {
        std::printf("E2E encryption failed\n");
        rc = -1;
    }
    if (rc == 0) {
        DaemonMsgHeader h{};
        h.sess_handle = req->sess_handle;
        // The length is that of the encrypted record, which is what follows the header, not that
        // of the plaintext packet.
        h.in_len = static_cast<uint16_t>(record.size());
        h.out_len = static_cast<uint16_t>(req->rlen);
        h.opcode = req->opcode;
        h.inconn = ~uint64_t{0};
        h.msg_type = class_char(req->req_class);
        h.nonblocking = 1;
        h.e2e_msg = 2;
        h.daemon_flags = request_daemon_flags(s, req, true);
        Bytes msg(sizeof h + record.size());
        std::memcpy(msg.data(), &h, sizeof h);
        std::memcpy(msg.data() + sizeof h, record.data(), record.size());
        rc = write_all(s, msg);
    }
    if (rc != 0) std::printf("failed to send e2e request\n");
    return rc;
}

}  // namespace

// The caller holds s->mutex, as server_do_op does. raw_len matters only in raw mode and use_e2e
// only for records; 0 means that the whole message was written.
int server_send_request(ServerConn *s, void *msg, int mode, int use_e2e, uint32_t raw_len) {
    if (!s || !msg) {
        std::printf("Invalid inputs, data is NULL \n");
        return static_cast<int>(kInvalidArgs);
    }
    // The keepalive thread may have closed the link before the mutex was obtained, so the flag is
    // tested here, under the lock.
    if (!s->connected) return MGMT_ERR_CONN_LOST;
    if (mode == kModeRaw) {
        int n = server_write(s, msg, raw_len);
        if (n < 0) return n;
        return static_cast<uint32_t>(n) == raw_len ? 0 : -1;
    }
    if (mode != kModeRecord) return -1;
    auto *req = static_cast<ApiRequest *>(msg);
    if (use_e2e) return send_e2e_record(s, req);
    Bytes plain = build_plain_request(s, req);
    // An empty vector means the record could not be built; nothing is written then and the link
    // stays usable.
    int rc = plain.empty() ? -1 : write_all(s, plain);
    if (rc != 0) std::printf("failed to send the request\n");
    return rc;
}

// Decrypts one record and rewrites the header in place: hdr brings in e2e_msg and leaves with the
// inner status and the length of the clear body.
int e2e_decrypt_response(ServerConn *s, DaemonMsgHeader *hdr, const uint8_t *record, size_t len,
                         Bytes *body) {
    if (!hdr || !body) {
        std::printf("Invalid arguments\n");
        std::printf("Failed to get response buffer\n");
        return -1;
    }
    Bytes plain;
    // This code makes server_do_op drop the connection, whereas a record that decrypts but does
    // not parse gives -1 below and keeps the link.
    if (!s || !s->e2e || e2e_decrypt_record_from_buffer(s->e2e, record, len, &plain) != 0)
        return MGMT_ERR_E2E_DECRYPT;
    E2eResponseView v{};
    if (plain.empty() ||
        e2e_parse_response(plain.data(), plain.size(), &v) != E2eResponseCheck::Ok) {
        std::printf("Failed to allocate memory\n");
        std::printf("Failed to get response buffer\n");
        return -1;
    }
    hdr->status = v.status;
    if (hdr->status == 0 && hdr->e2e_msg == 3) hdr->status = kE2eEmptyStatus;
    // The view was parsed from plain, which ends with this function, so both fragments are copied
    // out. With frag0_take 100 and a frag1 of 20 bytes, in_len becomes 120.
    body->assign(v.frag0, v.frag0 + v.frag0_take);
    if (v.frag1) body->insert(body->end(), v.frag1, v.frag1 + v.frag1_len);
    hdr->in_len = static_cast<uint16_t>(body->size());
    return 0;
}

// timeout_ms applies to each read and not to the whole call, so skipping late answers lengthens
// the total wait.
int server_read_response(ServerConn *s, Bytes *body, uint8_t cls, uint16_t opcode, int use_e2e,
                         int timeout_ms, DaemonMsgHeader *hdr_out) {
    if (!s || !body) return static_cast<int>(kInvalidArgs);
    body->clear();
    DaemonMsgHeader h{};
    for (;;) {
        int n = server_read_timeout(s, &h, sizeof h, timeout_ms);
        if (n < 0) return n;
        // Copied for each header that arrives, so after a failed read the caller may hold the
        // header of a skipped or incomplete answer.
        if (hdr_out) *hdr_out = h;
        // The body is read even when the answer will be skipped; otherwise the next header read
        // would start in the middle of it.
        body->resize(h.in_len);
        // server_read_timeout rejects a size of 0 with -1, so an answer without a body must bypass
        // it.
        if (h.in_len) {
            n = server_read_timeout(s, body->data(), h.in_len, timeout_ms);
            if (n < 0) {
                body->clear();
                return n;
            }
        }
        if (h.msg_type == cls && h.opcode == opcode) break;
        body->clear();  // a late answer of an earlier request
    }
    int rc = 0;
    // An answer whose header already reports a failure is not decrypted; its status becomes the
    // result below.
    if (use_e2e && ok_status(h.status)) {
        Bytes record = std::move(*body);
        rc = e2e_decrypt_response(s, &h, record.data(), record.size(), body);
        if (hdr_out) *hdr_out = h;
    }
    // Device statuses share the return value with the negative transport codes. 183 becomes 0 here
    // and shows only in hdr_out.
    if (rc == 0 && !ok_status(h.status)) rc = static_cast<int>(h.status);
    // The version answer keeps its body even on failure: the handshake
    // prints the server's version whatever the status.
    if (rc != 0 && cls != kRawVersion) body->clear();
    return rc;
}

int server_do_op(ServerConn *s, void *msg, int mode, int use_e2e, uint32_t raw_len, Bytes *body,
                 uint8_t cls, uint16_t opcode, int timeout_ms, DaemonMsgHeader *hdr_out) {
    uint8_t *block = nullptr;
    // The block is allocated before the server is checked, so both the null-server exit and the
    // path after the send must free it. For raw messages it stays null, which free accepts.
    if (mode == kModeRecord && msg)
        (void)insert_extra_info_in_request_buffer(static_cast<ApiRequest *>(msg), &block);
    if (!s) {
        std::free(block);
        return static_cast<int>(kInvalidArgs);
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    int rc = server_send_request(s, msg, mode, use_e2e, raw_len);
    std::free(block);
    if (rc != 0) {
        std::printf("sending request failed: %s\n", result_to_string(rc));
        return rc;
    }
    rc = server_read_response(s, body, cls, opcode, use_e2e, timeout_ms, hdr_out);
    // A timeout alone keeps the link: the late answer is then skipped by a later exchange through
    // its class and opcode. The link is dropped only when the keepalive check agrees.
    if (rc == MGMT_ERR_TIMEOUT && check_keepalive_timeout(s)) {
        // The mutex is already held and is not recursive, so disconnect_server would deadlock
        // here.
        disconnect_server_nolock(s);
    } else if (rc == MGMT_ERR_E2E_DECRYPT) {
        std::printf(
            "\nE2E decrypt failed. Disconnecting with 'server %d': hostname '%s', port "
            "%d.\n",
            s->id, s->config->hostname, s->config->port);
        disconnect_server_nolock(s);
    }
    return rc;
}

uint32_t kst_mgmt_common_request_handler(uint32_t, uint32_t flag, void *msg) {
    if (!msg) {
        std::printf("Invalid inputs, data is NULL \n");
        return kInvalidArgs;
    }
    if (flag != 0) return 7;
    auto *req = static_cast<ApiRequest *>(msg);
    Bytes body;
    DaemonMsgHeader h{};
    int rc = server_do_op(cmd_ctx.server, req, kModeRecord, cmd_ctx.use_e2e, 0, &body,
                          class_char(req->req_class), req->opcode,
                          static_cast<int>(req->timeout_s * 1000), &h);
    // On an error the record's status and output buffers are left untouched.
    if (rc != 0) return static_cast<uint32_t>(rc);
    req->status = h.status;
    size_t at = 0;
    // Deals the body out over the output buffers in order and stores the size each one got. A body
    // of 100 bytes over two buffers of 64 gives 64 and 36, and a third gets 0. A null buffer still
    // uses up its share.
    for (uint32_t i = 0; i < req->n_out && i < ZYM2_MAX_BUFFERS; ++i) {
        size_t n = body.size() - at < req->out_size[i] ? body.size() - at : req->out_size[i];
        if (req->out_ptr[i] && n) std::memcpy(req->out_ptr[i], body.data() + at, n);
        req->out_size[i] = static_cast<uint32_t>(n);
        at += n;
    }
    // A status of 183 is returned as such, although server_do_op reported success for it.
    return req->status;
}

// Writes *out only after the size and the contents were checked, so a failure leaves the caller's
// table as it was.
int getClusterInfo(ServerConn *s, ClusterInfo *out) {
    if (!s) {
        std::printf("getClusterInfo failed : invalid server\n");
        return -1;
    }
    Bytes msg = raw_message(kRawClusterInfo, nullptr, 0, sizeof(ClusterInfo)), body;
    int rc = server_do_op(s, msg.data(), kModeRaw, 0, static_cast<uint32_t>(msg.size()), &body,
                          kRawClusterInfo, 0, kClusterInfoTimeoutMs, nullptr);
    if (rc != 0) {
        std::printf("getClusterInfo failed :%s\n", result_to_string(rc));
        return rc;
    }
    // The copy below takes exactly sizeof(ClusterInfo) bytes, so a shorter or longer answer is
    // refused first.
    if (body.size() != sizeof(ClusterInfo)) return -1;
    ClusterInfo info;
    std::memcpy(&info, body.data(), sizeof info);
    if (!cluster_info_valid(info)) {
        std::printf("getClusterInfo failed : invalid cluster information\n");
        return -1;
    }
    *out = info;
    return 0;
}

// Only the result of the exchange counts; the body of the answer is dropped.
int getServerStatus(ServerConn *s) {
    if (!s) {
        std::printf("getServerStatus failed : invalid server\n");
        return -1;
    }
    Bytes msg = raw_message(kRawStatus, nullptr, 0), body;
    int rc = server_do_op(s, msg.data(), kModeRaw, 0, static_cast<uint32_t>(msg.size()), &body,
                          kRawStatus, 0, kClusterInfoTimeoutMs, nullptr);
    if (rc != 0) std::printf("getServerStatus failed: %s\n", result_to_string(rc));
    return rc;
}

}  // namespace amberw

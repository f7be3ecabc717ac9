// The Secure Machine conversation calls (class 0xA001): send/receive,
// handshake and clean-up with their short forms, and the node count of an
// 'r' answer. The daemon calls the WithArgs forms to build one request per
// server; applications wait for the answer. Stateless, any thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "request_frame.h"
#include "zym2_sm.h"

using namespace zym2;

namespace {

enum : uint16_t { kOpSendRecv = 0, kOpHandshake = 1, kOpCleanup = 2 };
constexpr uint32_t kSendRecvTimeout = 1080;
constexpr uint32_t kConversationTimeout = 10;
// The handshake's own length word travels in the SM data.
constexpr uint32_t kHsLenWord = 4;
constexpr uint32_t kHsDataLimit = SM_MAX_DATA - kHsLenWord + 1;  // 8189
// Cookie and length word in front of a handshake answer's data.
constexpr uint32_t kHsRecordHead = SM_COOKIE_SIZE + kHsLenWord;

// The client build receives the daemon's SmReplyBlock first and hands the
// ClusterSmHeader to the transport; the daemon build builds for its target.
void route(Request &req, ClusterSmHeader *hdr, SmReplyBlock *block, SendTarget *target) {
    if (target) {
        req.target(target);
        return;
    }
    if (!sdk_backend.builders->sm_reply_block) return;
    req.out(block, sizeof *block).aux(hdr);
}

// Transport error, else the request's status, else the SM status. An
// answer of several nodes has each node's SM status in its block entry.
StatusCode conversation_result(StatusCode rc, const ApiRequest &rec, const uint8_t *answer,
                               const SmReplyBlock &block) {
    if (rc != ZYM2_SUCCESS) return rc;
    if (rec.status != ZYM2_SUCCESS) return rec.status;
    if (sdk_backend.builders->sm_reply_block && block.entry_count > 1) return ZYM2_SUCCESS;
    return get_be32(answer + SM_HDR_STATUS);
}

}  // namespace

extern "C" uint32_t get_sm_req_num_cluster_nodes(const ClusterSmHeader *hdr) {
    if (!hdr || !(hdr->req_flag & 4)) return 1;
    if (hdr->cluster_node_info) return static_cast<uint32_t>(__builtin_popcount(hdr->cluster_node_info));
    return hdr->resp_node_count;
}

extern "C" StatusCode Zym2SMSendRequestWithArgs(SmRequestArgs *args) {
    if (!args || !args->request || !args->response) return ZYM2_ERR_INVALID_USER_INPUT;
    auto *request = static_cast<uint8_t *>(args->request);
    auto *response = static_cast<uint8_t *>(args->response);
    const uint32_t data_len = get_be32(request + SM_HDR_DATA_LEN);
    const uint32_t capacity = get_be32(response + SM_HDR_DATA_LEN);
    if (data_len > SM_MAX_DATA || capacity > SM_MAX_DATA) return ZYM2_ERR_INVALID_USER_INPUT;
    Request req(kOpSendRecv, args->handle, REQ_CLASS_CLUSTER_SM, kSendRecvTimeout);
    req.no_reply_word();
    route(req, &args->hdr, &args->block, args->target);
    req.in(request, SM_HEADER_SIZE).in_opt(request + SM_HEADER_SIZE, data_len);
    req.out(response, SM_HEADER_SIZE + capacity);
    const StatusCode rc = req.send();
    if (args->target) return rc;
    return conversation_result(rc, req.record(), response, args->block);
}

extern "C" StatusCode Zym2SMSendRequest(uint32_t handle, void *request, void *response) {
    SmRequestArgs args{};
    args.handle = handle;
    args.request = request;
    args.response = response;
    args.hdr.resp_node_count = 1;
    return Zym2SMSendRequestWithArgs(&args);
}

extern "C" StatusCode Zym2SMAppHandShakeWithArgs(SmRequestArgs *args) {
    if (!args || !args->request || !args->response) return ZYM2_ERR_INVALID_USER_INPUT;
    auto *request = static_cast<uint8_t *>(args->request);
    auto *response = static_cast<uint8_t *>(args->response);
    uint32_t data_len;
    std::memcpy(&data_len, request, 4);
    if (data_len >= kHsDataLimit) {
        std::printf("%s: Invalid inputs, data_len %u is invalid\n", "Zym2SMAppHandShakeWithArgs",
                    data_len);
        return ZYM2_ERR_INVALID_USER_INPUT;
    }
    uint8_t header[SM_HEADER_SIZE] = {};
    put_be32(header + SM_HDR_OPERATION, kOpHandshake);
    put_be32(header + SM_HDR_DATA_LEN, data_len + kHsLenWord);
    put_be32(request, data_len);

    uint32_t capacity;
    std::memcpy(&capacity, response + SM_COOKIE_SIZE, 4);
    put_be32(response + SM_COOKIE_SIZE, capacity);
    const uint64_t answer_len = uint64_t{capacity} + SM_HS_ANSWER_HEAD;
    auto *answer = answer_len <= UINT32_MAX
                       ? static_cast<uint8_t *>(std::calloc(1, static_cast<size_t>(answer_len)))
                       : nullptr;
    if (!answer) {
        std::printf("Failed to allocate memory");
        return ZYM2_ERR_ALLOC;
    }
    Request req(kOpHandshake, args->handle, REQ_CLASS_CLUSTER_SM, kConversationTimeout);
    req.no_reply_word();
    route(req, &args->hdr, &args->block, args->target);
    req.in(header, sizeof header).in(request, kHsLenWord).in_opt(request + kHsLenWord, data_len);
    req.out(answer, static_cast<uint32_t>(answer_len));
    const StatusCode sent = req.send();
    if (args->target) {
        std::free(answer);
        return sent;
    }
    const StatusCode rc = conversation_result(sent, req.record(), answer, args->block);
    uint32_t copied = 0;
    if (rc == ZYM2_SUCCESS) {
        const uint32_t received = get_be32(answer + SM_HEADER_SIZE + SM_COOKIE_SIZE);
        copied = received < capacity ? received : capacity;
        std::memcpy(response, answer + SM_HEADER_SIZE, kHsRecordHead + copied);
    }
    // The caller reads as many data bytes as this says: never more than
    // were copied.
    std::memcpy(response + SM_COOKIE_SIZE, &copied, 4);
    std::free(answer);
    return rc;
}

extern "C" StatusCode Zym2SMAppHandShake(uint32_t handle, void *request, void *response) {
    SmRequestArgs args{};
    args.handle = handle;
    args.request = request;
    args.response = response;
    args.hdr.resp_node_count = 1;
    return Zym2SMAppHandShakeWithArgs(&args);
}

extern "C" StatusCode Zym2SMAppCleanupWithArgs(SmCleanupArgs *args) {
    if (!args) return ZYM2_ERR_INVALID_USER_INPUT;
    uint8_t header[SM_HEADER_SIZE] = {};
    put_be32(header + SM_HDR_OPERATION, kOpCleanup);
    std::memcpy(header + SM_HDR_COOKIE, args->cookie, SM_COOKIE_SIZE);
    // Through the daemon every addressed node's answer comes back.
    uint32_t nodes = 1;
    if (!args->target && sdk_backend.builders->sm_reply_block) {
        nodes = get_sm_req_num_cluster_nodes(&args->hdr);
        nodes = nodes == 0 ? 1 : nodes > SM_REPLY_ENTRIES ? SM_REPLY_ENTRIES : nodes;
    }
    const uint32_t answer_len = nodes * SM_HEADER_SIZE;
    auto *answer = static_cast<uint8_t *>(std::calloc(1, answer_len));
    if (!answer) {
        std::printf("Failed to allocate memory");
        return ZYM2_ERR_ALLOC;
    }
    Request req(kOpCleanup, args->handle, REQ_CLASS_CLUSTER_SM, kConversationTimeout);
    req.no_reply_word();
    route(req, &args->hdr, &args->block, args->target);
    req.in(header, sizeof header).out(answer, answer_len);
    const StatusCode sent = req.send();
    const StatusCode rc = args->target ? sent : conversation_result(sent, req.record(), answer, args->block);
    std::free(answer);
    return rc;
}

extern "C" StatusCode Zym2SMAppCleanup(uint32_t handle, const uint8_t *cookie) {
    if (!cookie) return ZYM2_ERR_INVALID_USER_INPUT;
    SmCleanupArgs args{};
    args.handle = handle;
    std::memcpy(args.cookie, cookie, SM_COOKIE_SIZE);
    args.hdr.resp_node_count = 1;
    return Zym2SMAppCleanupWithArgs(&args);
}

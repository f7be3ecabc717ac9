// The HSM's audit log (class 7): its figures (208), pages of up to 68
// 128-byte logs (209, also non-blocking), the signed checkpoint (213) and
// its acknowledgement (214); and the partition's log finalisation (223).
// Stateless; a non-blocking read's buffers are the caller's until it
// completes.
#include <cstdio>
#include <cstring>

#include "admin_internal.h"
#include "zym2_partitions.h"

using namespace zym2;

namespace {

constexpr uint16_t kClassAudit = 7;
constexpr uint16_t kOpLogInfo = 208;
constexpr uint16_t kOpLogs = 209;
constexpr uint16_t kOpSign = 213;
constexpr uint16_t kOpAckSign = 214;
constexpr uint16_t kOpFinalize = 223;
// Bytes 0 to 15 of the replies here are skipped by the readers. In this one the two sequence
// numbers follow at 16 and 24, the word at 32 and the byte at 36.
constexpr uint32_t kAuditInfoReply = 40;
constexpr uint32_t kLogsHeader = 24;
// 16 leading bytes, the 32-byte checkpoint at 16, the 256-byte signature at 48 and 8 more bytes at
// 304 make 312, so a changed length moves the offsets used in Zym2GetAuditSign.
constexpr uint32_t kSignReply = 312;
constexpr uint32_t kCheckpointLen = 32;
constexpr uint32_t kAuditSignatureLen = 256;

}  // namespace

extern "C" StatusCode Zym2GetAuditLogInfo(AuditLogArgs *a) {
    if (!a) return ZYM2_ERR_INVALID_INPUT;
    std::printf("%s:Invalid command\n", "Zym2GetAuditLogInfo");
    uint8_t body[20], reply[kAuditInfoReply] = {};
    Body b(body);
    b.handle(a->handle);
    StatusCode rc =
        Request(kOpLogInfo, a->handle, kClassAudit).in(b).out(reply, sizeof reply).send();
    // The caller's record is filled from here on, so a failed request leaves its figures as they
    // were.
    if (rc != ZYM2_SUCCESS) return rc;
    a->first_seq = get_be64(reply + 16);
    a->last_seq = get_be64(reply + 24);
    // A last before the first (an empty log) counts 0, not a wrapped distance.
    a->count = a->last_seq && a->last_seq >= a->first_seq
                   ? static_cast<uint32_t>(a->last_seq - a->first_seq)
                   : 0;
    a->store_word = get_be32(reply + 32);
    a->store_byte = reply[36];
    return ZYM2_SUCCESS;
}

// Reads one page of logs. With num_logs 0 the request carries no start number or log buffer, and
// the call returns after the send without setting count. Otherwise logs must hold num_logs whole
// entries, since that size is what the request offers as its second output.
extern "C" StatusCode Zym2GetAuditLogs(AuditLogArgs *a) {
    if (!a) return ZYM2_ERR_INVALID_INPUT;
    bool nonblocking = a->req_type == 1;
    // A non-blocking header must outlive this call, so it goes to the caller's reply_ptr and not
    // to the array inside the record.
    if (nonblocking && !a->header.reply_ptr) return ZYM2_ERR_INVALID_INPUT;
    bool logs_wanted = a->num_logs != 0;
    if (logs_wanted && (a->num_logs > ZYM2_AUDIT_MAX_LOGS || !a->logs)) {
        std::printf("%s:Numlogs value is not in range %d\n", "Zym2GetAuditLogs",
                    static_cast<int>(a->num_logs));
        return ZYM2_ERR_INVALID_INPUT;
    }
    // Applies when seq_flag is set and logs are wanted. A start equal to seq passes: with seq 100,
    // start 100 is accepted and 99 refused.
    if (logs_wanted && a->seq_flag && a->start_seq < a->seq) {
        std::printf("startSeqNum should be more than sequence number %lu %lu %d %d\n",
                    static_cast<unsigned long>(a->start_seq), static_cast<unsigned long>(a->seq),
                    a->seq_flag, static_cast<int>(a->num_logs));
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint8_t body[48];
    Body b(body);
    b.handle(a->handle);
    if (a->seq_flag) b.u64(24, a->seq).u8(44, a->seq_flag);
    if (logs_wanted) b.u64(32, a->start_seq).u32(40, a->num_logs);
    uint8_t *header = nonblocking ? a->header.reply_ptr : a->header.reply;
    // Cleared before the send, so the count read at offset 16 below is 0 as long as nothing has
    // been written to the header.
    std::memset(header, 0, kLogsHeader);
    // The range check above keeps this product small: 3 logs give 384 bytes, the maximum of 68
    // gives 8704.
    uint32_t log_bytes = logs_wanted ? a->num_logs * ZYM2_AUDIT_LOG_SIZE : 0;
    Request req(kOpLogs, a->handle, kClassAudit);
    req.in(b).out(header, kLogsHeader).out_opt(a->logs, log_bytes).type(a->req_type);
    // The id is handed back for non-blocking requests alone; a blocking call leaves request_id
    // untouched.
    if (nonblocking) req.request_id(&a->request_id);
    StatusCode rc = req.send();
    if (rc != ZYM2_SUCCESS || !logs_wanted) return rc;
    uint32_t count = get_be32(header + 16);
    // Outputs are numbered from 0 in the order they were added, so 1 is the log buffer. The
    // division counts whole logs: 300 bytes arrived make 2, and a reported count of 3 would then
    // be refused.
    uint64_t delivered = req.delivered(1) / ZYM2_AUDIT_LOG_SIZE;
    if (!reported_fits("audit log count", count, a->num_logs, delivered))
        return ZYM2_ERR_INVALID_MEMCPY;
    a->count = count;
    return ZYM2_SUCCESS;
}

// Fetches the checkpoint, its signature or both; at least one of the two buffers is required. A
// null `out` is allowed and skips the trailing 8 bytes.
extern "C" StatusCode Zym2GetAuditSign(uint32_t handle, uint8_t flag, uint64_t seq,
                                       uint8_t *value32, uint8_t *signature256, uint64_t *out) {
    if (!value32 && !signature256) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[40], reply[kSignReply] = {};
    Body b(body);
    b.handle(handle);
    // Without the flag, seq is ignored and neither field enters the body.
    if (flag) b.u64(24, seq).u8(32, 1);
    // Tells the HSM that the signature is wanted; the checkpoint has no such byte.
    if (signature256) b.u8(33, 1);
    StatusCode rc = Request(kOpSign, handle, kClassAudit).in(b).out(reply, sizeof reply).send();
    if (rc != ZYM2_SUCCESS) return rc;
    if (value32) std::memcpy(value32, reply + 16, kCheckpointLen);
    if (signature256) std::memcpy(signature256, reply + 48, kAuditSignatureLen);
    // Copied byte for byte without a big-endian conversion, unlike the sequence numbers in
    // Zym2GetAuditLogInfo.
    if (out) std::memcpy(out, reply + 304, sizeof *out);
    return ZYM2_SUCCESS;
}

// Sends back what Zym2GetAuditSign delivered, in the same sizes: the checkpoint at 20 ends at 52,
// where the signature starts, and that ends at 308, the size of the body. Either one may be null,
// but not both.
extern "C" StatusCode Zym2AckAuditSign(uint32_t handle, const uint8_t *value32,
                                       const uint8_t *signature256) {
    if (!value32 && !signature256) return ZYM2_ERR_INVALID_INPUT;
    uint8_t body[308], reply[kReplyLen] = {};
    Body b(body);
    b.handle(handle);
    if (value32) b.bytes(20, value32, kCheckpointLen);
    if (signature256) b.bytes(52, signature256, kAuditSignatureLen);
    return Request(kOpAckSign, handle, kClassAudit).in(b).out(reply, sizeof reply).send();
}

extern "C" StatusCode Zym2FinalizeLogs(uint32_t handle, const char *name, uint32_t name_len) {
    // 15 characters at most, so the 16-byte field keeps at least one byte beyond the name.
    if (!name || name_len == 0 || name_len > kPartitionChars) {
        std::printf("\n Invalid partition len [%d] and Max len [%d]", static_cast<int>(name_len),
                    kPartitionChars);
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint8_t body[36], reply[kReplyLen] = {};
    Body b(body);
    b.handle(handle).text(20, name, name_len, kPartitionField);
    return Request(kOpFinalize, handle).in(b).out(reply, sizeof reply).send();
}

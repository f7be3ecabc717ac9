// The audit log (request class 7, travelling as 'W'): its figures (208),
// its records (209, at most 68 a page), a signed checkpoint over the
// records not yet acknowledged (213) and its acknowledgement (214). The
// checkpoint value is SHA-256 over the 128-byte records of the range; the
// signature is RSA PKCS#1 v1.5 with SHA-256 by the simulated cluster's
// signing key (the one that signs attestations). Handlers run on the node's
// loop thread.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "admin_replies.h"
#include "attestation.h"
#include "byte_order.h"

namespace hsmsim {

namespace {

constexpr uint16_t kClassAudit = 7;
constexpr size_t kAuditInfoReplyLen = 40, kLogsHeaderLen = 24, kMaxLogs = 68, kSignReplyLen = 312,
                 kValueLen = 32, kSignatureLen = 256;

void log_info(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 20, a, kAuditInfoReplyLen) ||
        !body_session(ctx, req, 12, a, kAuditInfoReplyLen))
        return;
    const AuditLog &log = ctx.state.admin.audit;
    a.data.assign(kAuditInfoReplyLen, 0);
    put_be64(a.data.data() + 16, log.first_seq());
    put_be64(a.data.data() + 24, log.last_seq());
    put_be32(a.data.data() + 32, static_cast<uint32_t>(log.capacity));
    a.data[36] = log.refuse_when_full ? 1 : 0;
}

// A page of records from the start sequence number; the count at 16.
void logs(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 48, a, kLogsHeaderLen) ||
        !body_session(ctx, req, 12, a, kLogsHeaderLen))
        return;
    const uint8_t *d = req.data.data();
    uint64_t seq = get_be64(d + 24), start = get_be64(d + 32);
    uint32_t wanted = get_be32(d + 40);
    bool flagged = d[44] != 0;
    if (wanted > kMaxLogs || (flagged && wanted && start < seq) ||
        req.view.rlen < kLogsHeaderLen + wanted * kAuditRecordLen) {
        ctx.violation = "audit log page of " + std::to_string(wanted) + " from " +
                        std::to_string(start) + " in " + std::to_string(req.view.rlen) + " bytes";
        return fail(a, kLogsHeaderLen, kHsmInvalidInput);
    }
    const AuditLog &log = ctx.state.admin.audit;
    a.data.assign(kLogsHeaderLen, 0);
    uint32_t n = 0;
    for (uint64_t s = std::max(start, log.first_seq()); n < wanted; ++s, ++n) {
        const AuditRecord *r = log.find(s);
        if (!r) break;
        a.data.insert(a.data.end(), r->begin(), r->end());
    }
    put_be32(a.data.data() + 16, n);
}

// Signs SHA-256 `value` (PKCS#1 v1.5 with the SHA-256 DigestInfo).
bool sign_value(const std::string &pem, const uint8_t *value, uint8_t *sig) {
    PKey key = attestation_key(pem);
    if (!key) return false;
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key.get(), nullptr);
    size_t len = kSignatureLen;
    bool ok = c && EVP_PKEY_sign_init(c) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_CTX_set_signature_md(c, EVP_sha256()) > 0 &&
              EVP_PKEY_sign(c, sig, &len, value, kValueLen) > 0 && len == kSignatureLen;
    EVP_PKEY_CTX_free(c);
    return ok;
}

bool verify_value(const std::string &pem, const uint8_t *value, const uint8_t *sig) {
    PKey key = attestation_key(pem);
    if (!key) return false;
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key.get(), nullptr);
    bool ok = c && EVP_PKEY_verify_init(c) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_CTX_set_signature_md(c, EVP_sha256()) > 0 &&
              EVP_PKEY_verify(c, sig, kSignatureLen, value, kValueLen) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

// A checkpoint over the records after the last acknowledged one, up to the
// sequence number given (flag) or the last: the value at 16, the signature
// at 48 (when asked for) and the last sequence number covered at 304.
void sign_checkpoint(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 40, a, kSignReplyLen) || !body_session(ctx, req, 12, a, kSignReplyLen))
        return;
    AuditLog &log = ctx.state.admin.audit;
    const uint8_t *d = req.data.data();
    uint64_t first = std::max(log.acked + 1, log.first_seq());
    uint64_t last = d[32] ? get_be64(d + 24) : log.last_seq();
    if (last < first || last > log.last_seq()) return fail(a, kSignReplyLen, kHsmInvalidInput);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    unsigned n = 0;
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    for (uint64_t s = first; ok && s <= last; ++s)
        ok = EVP_DigestUpdate(md, log.find(s)->data(), kAuditRecordLen) == 1;
    a.data.assign(kSignReplyLen, 0);
    ok = ok && EVP_DigestFinal_ex(md, a.data.data() + 16, &n) == 1 && n == kValueLen;
    EVP_MD_CTX_free(md);
    if (ok && d[33])
        ok = sign_value(ctx.cfg.keys.attestation_key, a.data.data() + 16, a.data.data() + 48);
    if (!ok) return fail(a, kSignReplyLen, kHsmBadState);
    put_be64(a.data.data() + 304, last);
    log.checkpoint.valid = true;
    log.checkpoint.last = last;
    std::memcpy(log.checkpoint.value, a.data.data() + 16, kValueLen);
}

// The acknowledgement names the last checkpoint's value and a signature
// that checks; the acknowledged sequence number moves to its end.
void ack_checkpoint(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 308, a, kReplyWordLen) || !body_session(ctx, req, 12, a, kReplyWordLen))
        return;
    AuditLog &log = ctx.state.admin.audit;
    const uint8_t *value = req.data.data() + 20, *sig = req.data.data() + 52;
    if (!log.checkpoint.valid || std::memcmp(value, log.checkpoint.value, kValueLen) != 0 ||
        !verify_value(ctx.cfg.keys.attestation_key, value, sig)) {
        ctx.violation = "acknowledgement of a checkpoint this node did not sign";
        return fail(a, kReplyWordLen, kHsmInvalidInput);
    }
    log.acked = log.checkpoint.last;
    log.checkpoint.valid = false;
    a.data.assign(kReplyWordLen, 0);
}

constexpr CommandRow kAuditRows[] = {
    class_request_row(MSG_CLASS_CRYPTO, kClassAudit, 208, &log_info),
    class_request_row(MSG_CLASS_CRYPTO, kClassAudit, 209, &logs),
    class_request_row(MSG_CLASS_CRYPTO, kClassAudit, 213, &sign_checkpoint),
    class_request_row(MSG_CLASS_CRYPTO, kClassAudit, 214, &ack_checkpoint),
};

}  // namespace

CommandSpan audit_commands() {
    return {kAuditRows, sizeof kAuditRows / sizeof kAuditRows[0]};
}

}  // namespace hsmsim

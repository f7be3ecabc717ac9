// Certificate commands (request class 9, 'X'; the opcode is the
// sub-command, param1/param2 carry selector, flags or type): peer
// certificate check (0), secure-boot data (1), store (2; with param2 255 a
// certificate rotation), certificate request (3, a CSR made with OpenSSL),
// get (4), source random (5) and remove (9). Certificates are kept as DER
// by owner type, PARTITION_TA ones by slot with their version; the node's
// own HSM and partition certificates are made on first read. The
// requests carry no body header; the header's session must belong to the
// registration. Handlers run on the node's loop thread.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>

#include "admin_replies.h"
#include "byte_order.h"
#include "node_certs.h"

namespace hsmsim {

namespace {

constexpr uint16_t kRotation = 255;
constexpr uint32_t kHsm = 2, kPartition = 8, kPartitionOwner = 4, kPartitionTa = 128;
constexpr uint32_t kHsmCertMissing = 0xE7, kHsmOwnerCertMissing = 0xE8, kHsmTaCertMissing = 0xF8;
constexpr size_t kVerifyBodyLen = 28, kVerifyReplyLen = 20, kBootBodyLen = 24, kCertWordLen = 4,
                 kBlockLen = 8, kRandomLen = 64, kMaxCert = 8192;

// A certificate as DER, from DER or PEM bytes; empty when it is neither.
Bytes certificate_der(const uint8_t *p, size_t n) {
    X509 *x = nullptr;
    const uint8_t *q = p;
    x = d2i_X509(nullptr, &q, static_cast<long>(n));
    if (!x) {
        BIO *b = BIO_new_mem_buf(p, static_cast<int>(n));
        x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(b);
    }
    Bytes out;
    if (!x) return out;
    int len = i2d_X509(x, nullptr);
    if (len > 0) {
        out.resize(static_cast<size_t>(len));
        uint8_t *w = out.data();
        i2d_X509(x, &w);
    }
    X509_free(x);
    return out;
}

// The {slot; version} block of a PARTITION_TA request, behind its length
// word 8.
bool ta_block(const Bytes &d, uint32_t *slot, uint32_t *version) {
    if (d.size() < kCertWordLen + kBlockLen || get_be32(d.data()) != kBlockLen) return false;
    *slot = get_be32(d.data() + 4);
    *version = get_be32(d.data() + 8);
    return *slot == 1 || *slot == 2;
}

// 0: the certificate must parse; the reply's length at 12 and its public
// key (DER) in the output.
void peer_verify(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    if (d.size() < kVerifyBodyLen || d.size() != kVerifyBodyLen + get_be32(d.data() + 20))
        return fail(a, kVerifyReplyLen, kHsmInvalidInput);
    Bytes der = certificate_der(d.data() + kVerifyBodyLen, d.size() - kVerifyBodyLen);
    const uint8_t *p = der.data();
    X509 *x = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY *key = x ? X509_get0_pubkey(x) : nullptr;
    int n = key ? i2d_PUBKEY(key, nullptr) : 0;
    if (n <= 0) {
        X509_free(x);
        ctx.violation = "peer certificate that does not parse";
        return fail(a, kVerifyReplyLen, kHsmInvalidInput);
    }
    a.data.assign(kVerifyReplyLen, 0);
    put_be32(a.data.data() + 12, static_cast<uint32_t>(n));
    Bytes spki(static_cast<size_t>(n));
    uint8_t *w = spki.data();
    i2d_PUBKEY(key, &w);
    X509_free(x);
    size_t room = req.view.rlen > kVerifyReplyLen ? req.view.rlen - kVerifyReplyLen : 0;
    a.data.insert(a.data.end(), spki.begin(), spki.begin() + std::min(room, spki.size()));
}

void secure_boot(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    if (d.size() < kBootBodyLen || d.size() != kBootBodyLen + get_be32(d.data() + 16)) {
        ctx.violation = "secure-boot data of " + std::to_string(d.size()) + " bytes";
        return fail(a, kReplyWordLen, kHsmInvalidInput);
    }
    a.data.assign(kReplyWordLen, 0);
}

// Rotation {type 32 or 4 at 20; three block lengths at 28..39; the blocks}.
void rotate(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    if (d.size() < 40) return refuse(ctx, a, kHsmInvalidInput, "short certificate rotation");
    uint16_t type = get_be16(d.data() + 20);
    uint64_t blocks =
        uint64_t{get_be32(d.data() + 28)} + get_be32(d.data() + 32) + get_be32(d.data() + 36);
    if ((type != 32 && type != 4) || 40 + blocks != d.size())
        return refuse(ctx, a, kHsmInvalidInput,
                      "certificate rotation of type " + std::to_string(type) + " with " +
                          std::to_string(d.size()) + " bytes");
    a.data.clear();
}

// 2: store by owner (param2); PARTITION_TA with its block {slot; version}.
void store(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.view.param2 == kRotation) return rotate(ctx, req, a);
    if (!header_session_ok(ctx, req, a)) return;
    uint32_t owner = req.view.param2;
    const Bytes &d = req.data;
    AdminState &ad = ctx.state.admin;
    size_t at = 0;
    uint32_t slot = 0, version = 0;
    if (owner == kPartitionTa) {
        if (!ta_block(d, &slot, &version) || version == 0)
            return refuse(ctx, a, kHsmInvalidInput, "PARTITION_TA store without slot and version");
        at = kCertWordLen + kBlockLen;
    } else if (owner != kHsm && owner != kPartitionOwner && owner != kPartition && owner != 32 &&
               owner != 64) {
        return refuse(ctx, a, kHsmInvalidInput, "store of owner " + std::to_string(owner));
    }
    Bytes der = d.size() - at <= kMaxCert ? certificate_der(d.data() + at, d.size() - at) : Bytes{};
    if (der.empty()) return refuse(ctx, a, kHsmInvalidInput, "store of no certificate");
    if (owner == kPartitionTa)
        ad.ta_certs[slot] = {version, der};
    else
        ad.certs[owner] = der;
    a.data.clear();
}

// An answer {length word; [version word]; bytes cut to the output}.
void answer_with_length(const Request &req, Answer &a, const Bytes &bytes,
                        const uint32_t *version) {
    size_t head = kCertWordLen + (version ? kCertWordLen : 0);
    a.data.assign(head, 0);
    put_be32(a.data.data(), static_cast<uint32_t>(bytes.size()));
    if (version) put_be32(a.data.data() + kCertWordLen, *version);
    size_t room = req.view.rlen > head ? req.view.rlen - head : 0;
    a.data.insert(a.data.end(), bytes.begin(), bytes.begin() + std::min(room, bytes.size()));
}

// 3: a CSR for the HSM (2) or the partition (8), signed with a P-256 key
// the node makes for it.
void cert_request(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!header_session_ok(ctx, req, a)) return;
    uint32_t subject = req.view.param2;
    if (subject != kHsm && subject != kPartition)
        return refuse(ctx, a, kHsmInvalidInput, "CSR for subject " + std::to_string(subject));
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509_REQ *r = X509_REQ_new();
    X509_NAME *name = X509_NAME_new();
    std::string cn = "hsmsim node " + std::to_string(ctx.state.node_id()) +
                     (subject == kHsm ? " HSM" : " partition " + own_partition(ctx).name);
    bool ok = key && r && name &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>(cn.c_str()), -1,
                                         -1, 0) == 1 &&
              X509_REQ_set_subject_name(r, name) == 1 && X509_REQ_set_pubkey(r, key) == 1 &&
              X509_REQ_sign(r, key, EVP_sha256()) > 0;
    Bytes der;
    int n = ok ? i2d_X509_REQ(r, nullptr) : 0;
    if (n > 0) {
        der.resize(static_cast<size_t>(n));
        uint8_t *w = der.data();
        i2d_X509_REQ(r, &w);
    }
    X509_NAME_free(name);
    X509_REQ_free(r);
    EVP_PKEY_free(key);
    if (der.empty()) return refuse(ctx, a, kHsmBadState, "CSR not made");
    answer_with_length(req, a, der, nullptr);
}

// 4: the certificate of a type (param2); PARTITION_TA by slot, with its
// version.
void get_cert(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!header_session_ok(ctx, req, a)) return;
    uint32_t type = req.view.param2;
    const AdminState &ad = ctx.state.admin;
    if (type == kPartitionTa) {
        uint32_t slot = 0, version = 0;
        if (!ta_block(req.data, &slot, &version))
            return refuse(ctx, a, kHsmInvalidInput, "PARTITION_TA read without a slot");
        auto it = ad.ta_certs.find(slot);
        if (it == ad.ta_certs.end()) return refuse(ctx, a, kHsmTaCertMissing, {});
        return answer_with_length(req, a, it->second.second, &it->second.first);
    }
    if (type == kHsm || type == kPartition || type == 16) {
        if (!node_cert_key_at_hand(ctx, a)) return;
        if (!ensure_node_certs(ctx))
            return refuse(ctx, a, kHsmBadState, "node certificates not made");
    }
    auto it = ad.certs.find(type);
    if (it == ad.certs.end())
        return refuse(ctx, a, type == kPartitionOwner ? kHsmOwnerCertMissing : kHsmCertMissing, {});
    answer_with_length(req, a, it->second, nullptr);
    // The node's own certificates are read as PEM text; stored ones as given.
    if (type == kHsm || type == kPartition || type == 16)
        return answer_with_length(req, a, certificate_pem(it->second), nullptr);
}

void source_random(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!header_session_ok(ctx, req, a)) return;
    Bytes &r = ctx.state.admin.source_random;
    r.assign(kRandomLen, 0);
    if (RAND_bytes(r.data(), static_cast<int>(kRandomLen)) != 1)
        return refuse(ctx, a, kHsmBadState, "no random");
    a.data = r;
}

// 9: a PARTITION_TA certificate by slot.
void remove_cert(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!header_session_ok(ctx, req, a)) return;
    uint32_t slot = 0, version = 0;
    if (req.view.param2 != kPartitionTa || !ta_block(req.data, &slot, &version))
        return refuse(ctx, a, kHsmInvalidInput, "remove without a PARTITION_TA slot");
    if (!ctx.state.admin.ta_certs.erase(slot)) return refuse(ctx, a, kHsmTaCertMissing, {});
    a.data.clear();
}

constexpr CommandRow kCertRows[] = {
    class_request_row(MSG_CLASS_CERT, REQ_CLASS_CERT, 0, &peer_verify),
    class_request_row(MSG_CLASS_CERT, REQ_CLASS_CERT, 1, &secure_boot),
    class_request_row(MSG_CLASS_CERT, REQ_CLASS_CERT, 2, &store),
    class_request_row(MSG_CLASS_CERT, REQ_CLASS_CERT, 3, &cert_request),
    class_request_row(MSG_CLASS_CERT, REQ_CLASS_CERT, 4, &get_cert),
    class_request_row(MSG_CLASS_CERT, REQ_CLASS_CERT, 5, &source_random),
    class_request_row(MSG_CLASS_CERT, REQ_CLASS_CERT, 9, &remove_cert),
};

}  // namespace

CommandSpan cert_commands() {
    return {kCertRows, sizeof kCertRows / sizeof kCertRows[0]};
}

}  // namespace hsmsim

// The node's key-backup keys (KBK): export for another node (166), import
// (167), the primary slot (250), the slot record (251) and stored shares
// (217), which may carry the partition's fixed key. Exported KBKs travel sealed under the cluster's
// backup key, or (mechanisms 3 and 30) wrapped under the key of the last certificate
// authentication. Loop thread only.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "backup_pieces.h"
#include "byte_order.h"
#include "node_certs.h"
#include "wrap_crypto.h"

namespace hsmsim {

namespace {

constexpr size_t kKbkReply = 28, kSlotReply = 992, kSlotRecordAt = 24;

// Mechanisms 3 and 30: the KBK travels wrapped (RFC 3394) under the key
// the last certificate authentication agreed, 40 bytes.
constexpr uint32_t kCertAuthMode = 3, kCertAuthCheckedMode = 30;
constexpr size_t kWrappedKbkLen = 40;
constexpr uint32_t kUserKekHandle = 4;
constexpr uint8_t kFixedEncrypted = 35, kFixedSigned = 66;  // 217 types of the fixed key

bool agreement_wrap(const CommandCtx &ctx, bool wrap, const uint8_t *in, size_t len,
                    SecretBytes *out) {
    const std::vector<uint8_t> &agreed = ctx.state.admin.clone.agreed();
    if (agreed.size() != 32) return false;
    SecretBytes key(agreed.begin(), agreed.end());
    return aes_key_wrap(wrap, kMechAesKw, key, AttrBytes(8, 0), in, len, out) == 0;
}

void export_under_agreement(CommandCtx &ctx, const Request &req, const SecretBytes &kbk,
                            Answer &a) {
    SecretBytes wrapped;
    if (!agreement_wrap(ctx, true, kbk.data(), kbk.size(), &wrapped))
        return fail(a, kKbkReply, kHsmBadState);
    a.data.assign(kKbkReply, 0);
    put_be32(a.data.data() + 16, static_cast<uint32_t>(wrapped.size()));
    if (output_capacity(req.view, 1, kKbkReply) >= wrapped.size())
        a.data.insert(a.data.end(), wrapped.begin(), wrapped.end());
}

// Mode 30 comes wrapped once more by the host under the partition's key 4
// (227 with RFC 5649, the SDK's buffer wrap), as its restore sends it.
void import_under_agreement(CommandCtx &ctx, const Request &req, const KeyCaller &c, uint32_t mode,
                            Answer &a) {
    const uint8_t *p = req.data.data();
    uint32_t len = get_be32(p + 28);
    if (len != req.data.size() - 40 || len == 0)
        return malformed(ctx, "import KBK", "part lengths", a, kBackupReplyLen);
    SecretBytes blob(p + 40, p + 40 + len);
    if (mode == kCertAuthCheckedMode) {
        const KeyObject *kek = ctx.state.find_object(c.part->name, kUserKekHandle);
        SecretBytes inner;
        if (!kek || aes_key_wrap(false, kMechAesKwp, kek->value, AttrBytes(8, 0), blob.data(),
                                 blob.size(), &inner) != 0)
            return fail(a, kBackupReplyLen, kHsmTagMismatch);
        blob = inner;
    }
    SecretBytes kbk;
    if (blob.size() != kWrappedKbkLen ||
        !agreement_wrap(ctx, false, blob.data(), blob.size(), &kbk) || kbk.size() != 32)
        return fail(a, kBackupReplyLen, kHsmTagMismatch);
    BackupState &b = ctx.state.backup();
    b.kbk[b.primary - 1] = kbk;
    a.data.assign(kBackupReplyLen, 0);
}

// 166: the primary KBK for another node, sealed under the cluster's
// backup key: mode 0 as three shares (their XOR is the key), else whole.
void export_kbk(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 28, "export KBK", a, kKbkReply) ||
        !officer_caller(ctx, req, a, kKbkReply, &c))
        return;
    uint32_t mode = get_be32(req.data.data() + 20);
    const SecretBytes &kbk = primary_kbk(ctx.state.backup());
    if (mode == kCertAuthMode) return export_under_agreement(ctx, req, kbk, a);
    std::vector<SecretBytes> parts;
    if (mode == 0) {
        SecretBytes s1(kbk.size()), s2(kbk.size()), s3(kbk);
        RAND_bytes(s1.data(), static_cast<int>(s1.size()));
        RAND_bytes(s2.data(), static_cast<int>(s2.size()));
        for (size_t i = 0; i < s3.size(); ++i) s3[i] ^= s1[i] ^ s2[i];
        parts = {s1, s2, s3};
    } else {
        parts = {kbk};
    }
    a.data.assign(kKbkReply, 0);
    Sealed all;
    for (size_t i = 0; i < parts.size(); ++i) {
        Sealed piece;
        if (!seal(backup_key(ctx), kPieceKbk, static_cast<uint8_t>(i), parts[i], &piece))
            return fail(a, kKbkReply, kHsmInvalidInput);
        put_be32(a.data.data() + 16 + 4 * i, static_cast<uint32_t>(piece.size()));
        all.insert(all.end(), piece.begin(), piece.end());
    }
    if (output_capacity(req.view, 1, kKbkReply) >= all.size())
        a.data.insert(a.data.end(), all.begin(), all.end());
}

// 167: another node's KBK becomes this node's primary one.
void import_kbk(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 40, "import KBK", a, kBackupReplyLen) ||
        !officer_caller(ctx, req, a, kBackupReplyLen, &c))
        return;
    const uint8_t *p = req.data.data();
    uint32_t mode = get_be32(p + 20);
    if (mode == kCertAuthMode || mode == kCertAuthCheckedMode)
        return import_under_agreement(ctx, req, c, mode, a);
    uint32_t lens[3] = {get_be32(p + 28), mode == 0 ? get_be32(p + 32) : 0,
                        mode == 0 ? get_be32(p + 36) : 0};
    uint64_t total = uint64_t{lens[0]} + lens[1] + lens[2];
    // Every part named must be there: an empty import would drop the
    // node's key, and with it every backup made under it.
    if (total != req.data.size() - 40 || !lens[0] || (mode == 0 && (!lens[1] || !lens[2])))
        return malformed(ctx, "import KBK", "part lengths", a, kBackupReplyLen);
    SecretBytes kbk;
    size_t at = 40;
    for (uint32_t len : lens) {
        if (!len) continue;
        SecretBytes part;
        if (!unseal(backup_key(ctx), kPieceKbk, p + at, len, &part) || part.size() != 32)
            return fail(a, kBackupReplyLen, kHsmTagMismatch);
        if (kbk.empty())
            kbk = part;
        else
            for (size_t i = 0; i < kbk.size(); ++i) kbk[i] ^= part[i];
        at += len;
    }
    BackupState &b = ctx.state.backup();
    b.kbk[b.primary - 1] = kbk;
    a.data.assign(kBackupReplyLen, 0);
}

// 250: slot word low byte 1..3, a slot holding a key.
void set_kbk_primary(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 56, "set KBK primary", a, 0) ||
        !officer_caller(ctx, req, a, 0, &c))
        return;
    uint8_t slot = req.data[23];
    BackupState &b = ctx.state.backup();
    primary_kbk(b);
    if (slot < 1 || slot > kKbkSlots || b.kbk[slot - 1].empty())
        return fail(a, 0, kHsmInvalidInput);
    b.primary = slot;
    a.data.clear();
}

// 251: the slot record at 24: the primary slot, the shares stored, then
// per slot asked for (1..3, or 255 for all) {slot, present, 32-byte
// SHA-256 of the key}.
void kbk_slot_info(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 28, "KBK slot information", a, kSlotReply) ||
        !officer_caller(ctx, req, a, kSlotReply, &c))
        return;
    uint8_t sel = req.data[27];
    if ((sel < 1 || sel > kKbkSlots) && sel != 255) return fail(a, kSlotReply, kHsmInvalidInput);
    BackupState &b = ctx.state.backup();
    primary_kbk(b);
    a.data.assign(kSlotReply, 0);
    uint8_t *r = a.data.data() + kSlotRecordAt;
    r[0] = b.primary;
    put_be32(r + 1, b.shares);
    size_t at = 8;
    for (uint8_t s = 1; s <= kKbkSlots; ++s) {
        if (sel != 255 && sel != s) continue;
        r[at] = s;
        r[at + 1] = b.kbk[s - 1].empty() ? 0 : 1;
        unsigned int n = 32;
        if (!b.kbk[s - 1].empty())
            EVP_Digest(b.kbk[s - 1].data(), b.kbk[s - 1].size(), r + at + 2, &n, EVP_sha256(),
                       nullptr);
        at += 34;
    }
}

// The fixed key of a 217: type 35 opened with RSA-OAEP by the HSM
// certificate's key, type 66 checked against the partition owner's
// signature (y) and kept as given. False with nothing stored.
bool fixed_key_of(CommandCtx &ctx, uint8_t type, const uint8_t *x, size_t x_len, const uint8_t *y,
                  size_t y_len, SecretBytes *key) {
    if (type == kFixedEncrypted) {
        EVP_PKEY *rsa = node_cert_key(ctx);
        EVP_PKEY_CTX *pc = rsa ? EVP_PKEY_CTX_new(rsa, nullptr) : nullptr;
        size_t n = 0;
        bool ok = pc && EVP_PKEY_decrypt_init(pc) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_OAEP_PADDING) == 1 &&
                  EVP_PKEY_decrypt(pc, nullptr, &n, x, x_len) == 1;
        if (ok) {
            key->assign(n, 0);
            ok = EVP_PKEY_decrypt(pc, key->data(), &n, x, x_len) == 1;
            key->resize(ok ? n : 0);
        }
        EVP_PKEY_CTX_free(pc);
        return ok && !key->empty();
    }
    auto it = ctx.state.admin.certs.find(kOwnerCertType);
    if (it == ctx.state.admin.certs.end() || y_len == 0) return false;
    const uint8_t *der = it->second.data();
    X509 *cert = d2i_X509(nullptr, &der, static_cast<long>(it->second.size()));
    EVP_PKEY *owner = cert ? X509_get0_pubkey(cert) : nullptr;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = owner && md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, owner) == 1 &&
              EVP_DigestVerify(md, y, y_len, x, x_len) == 1;
    EVP_MD_CTX_free(md);
    X509_free(cert);
    if (ok) key->assign(x, x + x_len);
    return ok;
}

// 217: a share of the KBK stored; the node counts them. Types 35 and 66
// carry the partition's fixed key, which the node keeps with its check
// value; one that does not open or verify is refused and nothing stored.
void store_kbk_share(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 52, "store KBK share", a, kBackupReplyLen) ||
        !officer_caller(ctx, req, a, kBackupReplyLen, &c))
        return;
    const uint8_t *p = req.data.data();
    const uint32_t x_len = get_be32(p + 24), y_len = get_be32(p + 28);
    uint64_t lens = uint64_t{x_len} + y_len;
    if (lens != req.data.size() - 52 || lens == 0)
        return malformed(ctx, "store KBK share", "share lengths", a, kBackupReplyLen);
    const uint8_t type = p[48];
    if (type == kFixedEncrypted || type == kFixedSigned) {
        SecretBytes key;
        if (!fixed_key_of(ctx, type, p + 52 + y_len, x_len, p + 52, y_len, &key)) {
            ERR_clear_error();
            ctx.violation = "fixed key of type " + std::to_string(type) + " does not open";
            return fail(a, kBackupReplyLen, kHsmInvalidInput);
        }
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(key.data(), key.size(), digest);
        ctx.state.backup().fixed_kcv.assign(digest, digest + 3);
        ctx.state.backup().fixed_key = std::move(key);
        ctx.acted = "fixed key of type " + std::to_string(type);
    }
    ++ctx.state.backup().shares;
    a.data.assign(kBackupReplyLen, 0);
}

constexpr CommandRow kKbkRows[] = {
    request_row(MSG_CLASS_MGMT, 166, &export_kbk),
    request_row(MSG_CLASS_MGMT, 167, &import_kbk),
    request_row(MSG_CLASS_MGMT, 217, &store_kbk_share),
    request_row(MSG_CLASS_MGMT, 250, &set_kbk_primary),
    request_row(MSG_CLASS_MGMT, 251, &kbk_slot_info),
};

}  // namespace

CommandSpan kbk_commands() {
    return {kKbkRows, sizeof kKbkRows / sizeof kKbkRows[0]};
}

}  // namespace hsmsim

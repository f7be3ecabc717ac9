// Backup of a partition: it goes out as sealed pieces (its configuration,
// fixed-size user records, each key, the private data and trust-anchor
// objects), every one sealed with AES-256-GCM under the node's primary KBK,
// so only a node holding that KBK opens them. The begin answers a
// precursor whose MAC is made with the cluster's backup key. The node keeps
// every piece it handed out: the end answers the backup hash over them and,
// when the partition enforces backup completeness, checks the host's
// digest against its own and signs the validation digest. Loop thread only.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "admin_replies.h"
#include "backup_pieces.h"
#include "byte_order.h"
#include "command_table.h"
#include "node_certs.h"
#include "object_codec.h"

namespace hsmsim {

namespace {

constexpr size_t kBeginBody = 192, kBeginReply = 180, kSizeReply = 20, kUsersReply = 28,
                 kDigestLen = 32, kSignatureLen = 256;
constexpr size_t kUserRecord = 8 + 12 + kUserPlain + 16;
constexpr uint32_t kHsmNoSuchObject = 169, kHsmNoUsers = 220;
// Objects a backup carries besides keys, by class and id.
constexpr uint8_t kPrivateDataClass = 1, kPrivateDataId = 0, kTrustAnchorClass = 3;
constexpr char kBackupConstant[] = "HSMSIM-PARTITION-BACKUP";

// The precursor of a backup: version 1, the node's FIPS state, the backup
// constant, check values of the cluster's keys and the MAC.
void make_precursor(const CommandCtx &ctx, uint8_t *p) {
    std::memset(p, 0, kPrecursorLen);
    p[0] = 1;
    p[1] = static_cast<uint8_t>((ctx.cfg.fips_state & 3) << 4);
    std::memcpy(p + 4, kBackupConstant, sizeof kBackupConstant);
    const std::vector<uint8_t> *keys[] = {&ctx.cfg.keys.masking_key, &ctx.cfg.keys.user_kek,
                                          &ctx.cfg.keys.backup_key};
    for (size_t i = 0; i < 3; ++i) {
        unsigned int n = 32;
        EVP_Digest(keys[i]->data(), keys[i]->size(), p + 36 + 32 * i, &n, EVP_sha256(), nullptr);
    }
    precursor_mac(ctx, p, p + kPrecursorMacAt);
}

// 168: a backup of the caller's partition begins; the precursor goes out.
void backup_begin(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, kBeginBody, "backup begin", a, kBeginReply) ||
        !officer_caller(ctx, req, a, kBeginReply, &c))
        return;
    BackupRun run;
    run.registration = c.reg->id;
    run.flags = get_be32(req.data.data() + 8);
    a.data.assign(kBeginReply, 0);
    make_precursor(ctx, a.data.data() + 16);
    run.precursor.assign(a.data.begin() + 16, a.data.begin() + 16 + kPrecursorLen);
    ctx.state.backup().backing_up[c.part->name] = std::move(run);
}

// The size-reporting answer: the needed size at 16, then the piece when
// the caller's buffer holds it (and the run keeps it).
void sized_answer(const Request &req, BackupRun &run, uint8_t kind, const Sealed &piece,
                  Answer &a) {
    a.data.assign(kSizeReply, 0);
    put_be32(a.data.data() + 16, static_cast<uint32_t>(piece.size()));
    if (output_capacity(req.view, 1, kSizeReply) >= piece.size()) {
        a.data.insert(a.data.end(), piece.begin(), piece.end());
        run.pieces.push_back({kind, piece});
    }
}

// 170: the partition's configuration.
void backup_config(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    BackupRun *run = nullptr;
    if (!body_at_least(ctx, req, 24, "backup config", a, kSizeReply) ||
        !officer_caller(ctx, req, a, kSizeReply, &c) ||
        !(run = running_run(ctx.state.backup().backing_up, c, a, kSizeReply)))
        return;
    Sealed piece;
    if (!seal(primary_kbk(ctx.state.backup()), kPieceConfig, 0, config_plain(*c.part), &piece))
        return fail(a, kSizeReply, kHsmInvalidInput);
    sized_answer(req, *run, kPieceConfig, piece, a);
}

// 172: user records of the type at 20 (0: every type) in id order, from
// the start index on (the number of them handed out before), as many as
// the buffer holds. The reply gives the next start index at 4 (0 when no
// more follow: the management utility pages until it reads 0, and numbers
// its files by it), the record size at 16, the users from the start index
// on at 20 and the records returned at 24; none of them fitting answers one
// (the caller then learns the record size).
void backup_users(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    BackupRun *run = nullptr;
    if (!body_at_least(ctx, req, 28, "backup users", a, kUsersReply) ||
        !officer_caller(ctx, req, a, kUsersReply, &c) ||
        !(run = running_run(ctx.state.backup().backing_up, c, a, kUsersReply)))
        return;
    uint32_t start = get_be32(req.data.data()), type = get_be32(req.data.data() + 20);
    std::vector<const User *> users;
    for (const User &u : c.part->users)
        if (!type || u.spec.type == type) users.push_back(&u);
    std::sort(users.begin(), users.end(),
              [](const User *x, const User *y) { return x->spec.id < y->spec.id; });
    users.erase(users.begin(), users.begin() + std::min<size_t>(start, users.size()));
    if (users.empty()) return fail(a, kUsersReply, kHsmNoUsers);
    size_t fit =
        std::min<size_t>(users.size(), output_capacity(req.view, 1, kUsersReply) / kUserRecord);
    a.data.assign(kUsersReply, 0);
    put_be32(a.data.data() + 16, kUserRecord);
    put_be32(a.data.data() + 20, static_cast<uint32_t>(users.size()));
    put_be32(a.data.data() + 24, static_cast<uint32_t>(fit ? fit : 1));
    uint32_t next = fit == users.size() ? 0 : start + static_cast<uint32_t>(fit);
    put_be32(a.data.data() + 4, next);
    for (size_t i = 0; i < fit; ++i) {
        Sealed piece;
        if (!seal(primary_kbk(ctx.state.backup()), kPieceUser, 0, user_plain(*users[i]), &piece))
            return fail(a, kUsersReply, kHsmInvalidInput);
        a.data.insert(a.data.end(), piece.begin(), piece.end());
        run->pieces.push_back({kPieceUser, piece});
    }
}

// 187: one key of the partition, sealed.
void backup_key_piece(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    BackupRun *run = nullptr;
    if (!body_at_least(ctx, req, 32, "backup key", a, kSizeReply) ||
        !officer_caller(ctx, req, a, kSizeReply, &c) ||
        !(run = running_run(ctx.state.backup().backing_up, c, a, kSizeReply)))
        return;
    const KeyObject *obj = ctx.state.find_object(c.part->name, get_be64(req.data.data() + 24));
    if (!obj || (obj->number < kFirstObjectNumber && !is_special_key(obj->number)) ||
        obj->tombstoned)
        return fail(a, kSizeReply, kHsmNoSuchObject);
    Sealed piece;
    if (!seal(primary_kbk(ctx.state.backup()), kPieceKey, obj->token ? 0 : 1, encode_object(*obj),
              &piece))
        return fail(a, kSizeReply, kHsmInvalidInput);
    sized_answer(req, *run, kPieceKey, piece, a);
}

// The bytes of an object a backup carries: the private data (class 1, id
// 0) or a trust anchor (class 3, ids 13 and 14); nullptr for none.
const Bytes *backup_object_bytes(const Partition &p, uint8_t cls, uint8_t id) {
    if (cls == kPrivateDataClass && id == kPrivateDataId) return &p.private_data.data;
    auto it = p.trust_anchors.find(id);
    return cls == kTrustAnchorClass && it != p.trust_anchors.end() ? &it->second : nullptr;
}

// 203: an object by class and id.
void backup_object(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    BackupRun *run = nullptr;
    if (!body_at_least(ctx, req, 24, "backup object", a, kSizeReply) ||
        !officer_caller(ctx, req, a, kSizeReply, &c) ||
        !(run = running_run(ctx.state.backup().backing_up, c, a, kSizeReply)))
        return;
    uint8_t cls = req.data[20], id = req.data[21];
    const Bytes *data = backup_object_bytes(*c.part, cls, id);
    if (!data) return fail(a, kSizeReply, kHsmNoSuchObject);
    SecretBytes plain(data->begin(), data->end());
    plain.push_back(id);  // the id travels inside, so a piece answers for its object only
    Sealed piece;
    if (!seal(primary_kbk(ctx.state.backup()), kPieceObject, cls, plain, &piece))
        return fail(a, kSizeReply, kHsmInvalidInput);
    sized_answer(req, *run, kPieceObject, piece, a);
}

// The digest the host feeds while it backs up a partition that enforces
// completeness: the precursor (when it sent one), then every piece.
bool host_digest(const BackupRun &run, uint8_t out[kDigestLen]) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    if (ok && (run.flags & 1))
        ok = EVP_DigestUpdate(md, run.precursor.data(), run.precursor.size()) == 1;
    for (const BackupPiece &p : run.pieces)
        ok = ok && EVP_DigestUpdate(md, p.bytes.data(), p.bytes.size()) == 1;
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(md, out, &n) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

// The digest a validation of the saved directory computes: the
// precursor, the configuration, the user records and the keys in their
// order, then the hash; signed with the partition certificate's key.
bool sign_validation(CommandCtx &ctx, const BackupRun &run, const uint8_t *hash, size_t hash_len,
                     AttrBytes *sig) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(md, run.precursor.data(), run.precursor.size()) == 1;
    for (const BackupPiece &p : run.pieces)
        if (p.kind != kPieceObject)
            ok = ok && EVP_DigestUpdate(md, p.bytes.data(), p.bytes.size()) == 1;
    uint8_t digest[kDigestLen];
    unsigned int n = 0;
    ok = ok && EVP_DigestUpdate(md, hash, hash_len) == 1 && EVP_DigestFinal_ex(md, digest, &n) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY *key = ok ? partition_cert_key(ctx) : nullptr;
    EVP_PKEY_CTX *pc = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    size_t len = kSignatureLen;
    sig->assign(kSignatureLen, 0);
    ok = pc && EVP_PKEY_sign_init(pc) == 1 &&
         (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
          EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1) &&
         EVP_PKEY_CTX_set_signature_md(pc, EVP_sha256()) == 1 &&
         EVP_PKEY_sign(pc, sig->data(), &len, digest, n) == 1;
    EVP_PKEY_CTX_free(pc);
    return ok;
}

// 174/175: the backup ends. The answer holds the signature (when asked
// for), then the hash's length and the hash (when the caller has room).
void backup_end(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 24, "backup end", a, 0) || !officer_caller(ctx, req, a, 0, &c))
        return;
    auto &runs = ctx.state.backup().backing_up;
    auto it = runs.find(c.part->name);
    if (it == runs.end()) return fail(a, 0, kHsmBadState);
    BackupRun run = std::move(it->second);
    runs.erase(it);
    uint8_t hash[kBackupHashLen];
    if (!backup_hash(ctx, run.pieces, hash)) return fail(a, 0, kHsmInvalidInput);
    a.data.clear();
    bool sign = get_be32(req.data.data() + 16) != 0 && req.data.size() >= 24 + kDigestLen;
    if (sign) {
        uint8_t own[kDigestLen];
        if (!host_digest(run, own)) return fail(a, 0, kHsmInvalidInput);
        // A digest over other bytes than went out: the host's directory
        // misses something, and the node signs nothing.
        if (backup_completeness(ctx.cfg, c.part->name) &&
            CRYPTO_memcmp(own, req.data.data() + 24, kDigestLen) != 0)
            return fail(a, 0, kHsmTagMismatch);
        AttrBytes sig;
        if (!sign_validation(ctx, run, hash, sizeof hash, &sig))
            return fail(a, 0, kHsmInvalidInput);
        a.data = sig;
    }
    uint32_t rest = req.view.rlen > a.data.size() ? req.view.rlen - a.data.size() : 0;
    if (rest >= 4) {
        uint32_t len = rest >= 4 + kBackupHashLen ? kBackupHashLen : 0;
        a.data.resize(a.data.size() + 4, 0);
        put_be32(a.data.data() + a.data.size() - 4, len);
        a.data.insert(a.data.end(), hash, hash + len);
    }
}

// 173: the HSM's own users are not modelled; the node answers them as done.
void canned(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    size_t len = req.view.opcode == 173 ? 0 : kBackupReplyLen;
    if (!officer_caller(ctx, req, a, len, &c)) return;
    a.data.assign(len, 0);
}

constexpr CommandRow kBackupRows[] = {
    request_row(MSG_CLASS_MGMT, 168, &backup_begin),
    request_row(MSG_CLASS_MGMT, 170, &backup_config),
    request_row(MSG_CLASS_MGMT, 172, &backup_users),
    request_row(MSG_CLASS_MGMT, 173, &canned),
    request_row(MSG_CLASS_MGMT, 174, &backup_end),
    request_row(MSG_CLASS_MGMT, 175, &backup_end),
    request_row(MSG_CLASS_MGMT, 182, &canned),
    request_row(MSG_CLASS_MGMT, 183, &canned),
    request_row(MSG_CLASS_MGMT, 187, &backup_key_piece),
    request_row(MSG_CLASS_MGMT, 203, &backup_object),
};

}  // namespace

CommandSpan backup_commands() {
    return {kBackupRows, sizeof kBackupRows / sizeof kBackupRows[0]};
}

}  // namespace hsmsim

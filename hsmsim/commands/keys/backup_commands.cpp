// Backup and restore of a partition, and the node's key-backup keys (KBK).
// A backup hands the partition out as sealed pieces: its configuration,
// fixed-size user records, each key and the private data, every one sealed
// with AES-256-GCM under the node's primary KBK, so only a node holding
// that KBK (imported by 167 from another node's 166 export) opens them. Begins exchange a
// precursor whose MAC is made with the cluster's backup key; a restore
// begin checks it and clears the target partition. A piece that fails to
// open is refused and changes nothing. Loop thread only.
//
// Sealed piece: "AWBK", u8 kind, u8 flags (bit 0: a session key), two zero
// bytes, a 12-byte nonce, the ciphertext, the 16-byte tag; the first eight
// bytes are the additional data.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "command_table.h"
#include "key_access.h"
#include "node_certs.h"
#include "attestation.h"
#include "key_factory.h"
#include "key_ops.h"
#include "object_codec.h"

namespace hsmsim {

namespace {

constexpr size_t kReplyLen = 16, kBeginBody = 192, kBeginReply = 180, kPrecursor = 164,
                 kPrecursorAt = 28, kSizeReply = 20, kUsersReply = 28, kKeyReply = 32,
                 kKbkReply = 28, kSlotReply = 992, kSlotRecordAt = 24, kSealHead = 8, kNonce = 12,
                 kTag = 16, kUserPlain = 96, kConfigPlain = 32, kMacAt = 132, kNameField = 32,
                 kPasswordField = 32;
constexpr size_t kUserRecord = kSealHead + kNonce + kUserPlain + kTag;
constexpr uint32_t kHsmKeyBlobRefused = 556, kHsmSessionKeyBlobRefused = 557,
                   kHsmNoSuchObject = 169, kHsmNoUsers = 220;
constexpr uint8_t kPieceConfig = 1, kPieceUser = 2, kPieceKey = 3, kPieceObject = 4, kPieceKbk = 5;
// Objects a backup carries besides keys, by class and id.
constexpr uint8_t kPrivateDataClass = 1, kPrivateDataId = 0;
constexpr uint8_t kFixedEncrypted = 35, kFixedSigned = 66;  // 217 types of the fixed key
constexpr char kBackupConstant[] = "HSMSIM-PARTITION-BACKUP";

using Sealed = AttrBytes;

SecretBytes backup_key(const CommandCtx &ctx) {
    return SecretBytes(ctx.cfg.keys.backup_key.begin(), ctx.cfg.keys.backup_key.end());
}

// The primary KBK; a node that has none yet makes one.
const SecretBytes &primary_kbk(BackupState &b) {
    SecretBytes &k = b.kbk[b.primary - 1];
    if (k.empty()) {
        k.resize(32);
        RAND_bytes(k.data(), static_cast<int>(k.size()));
    }
    return k;
}

bool seal(const SecretBytes &key, uint8_t kind, uint8_t flags, const SecretBytes &plain,
          Sealed *out) {
    Sealed head(kSealHead + kNonce, 0);
    std::memcpy(head.data(), "AWBK", 4);
    head[4] = kind;
    head[5] = flags;
    if (RAND_bytes(head.data() + kSealHead, kNonce) != 1) return false;
    Sealed aad(head.begin(), head.begin() + kSealHead), sealed;
    if (!gcm_seal(key, head.data() + kSealHead, aad, plain, &sealed)) return false;
    *out = head;
    out->insert(out->end(), sealed.begin(), sealed.end());
    return true;
}

// The flags byte of a piece of `kind`, without opening it; false when the
// bytes are no such piece.
bool piece_flags(const uint8_t *p, size_t len, uint8_t kind, uint8_t *flags) {
    if (len < kSealHead + kNonce + kTag || std::memcmp(p, "AWBK", 4) != 0 || p[4] != kind)
        return false;
    *flags = p[5];
    return true;
}

bool unseal(const SecretBytes &key, uint8_t kind, const uint8_t *p, size_t len,
            SecretBytes *plain) {
    uint8_t flags = 0;
    if (!piece_flags(p, len, kind, &flags)) return false;
    Sealed aad(p, p + kSealHead);
    return gcm_open(key, p + kSealHead, aad, p + kSealHead + kNonce, len - kSealHead - kNonce,
                    plain);
}

// The running backup or restore of the caller's partition (0x82 without).
bool running(const std::set<std::string> &set, const KeyCaller &c, Answer &a, size_t len) {
    if (set.count(c.part->name)) return true;
    fail(a, len, kHsmBadState);
    return false;
}

void precursor_mac(const CommandCtx &ctx, const uint8_t *precursor, uint8_t mac[32]) {
    SecretBytes key = backup_key(ctx);
    unsigned int n = 32;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), precursor, kMacAt, mac, &n);
}

// The precursor of a backup: version 1, the node's FIPS state, the backup
// constant, check values of the cluster's keys and the MAC.
void make_precursor(const CommandCtx &ctx, uint8_t *p) {
    std::memset(p, 0, kPrecursor);
    p[0] = 1;
    p[1] = static_cast<uint8_t>((ctx.cfg.fips_state & 3) << 4);
    std::memcpy(p + 4, kBackupConstant, sizeof kBackupConstant);
    const std::vector<uint8_t> *keys[] = {&ctx.cfg.keys.masking_key, &ctx.cfg.keys.user_kek,
                                          &ctx.cfg.keys.backup_key};
    for (size_t i = 0; i < 3; ++i) {
        unsigned int n = 32;
        EVP_Digest(keys[i]->data(), keys[i]->size(), p + 36 + 32 * i, &n, EVP_sha256(), nullptr);
    }
    precursor_mac(ctx, p, p + kMacAt);
}

// 168: a backup of the caller's partition begins; the precursor goes out.
void backup_begin(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, kBeginBody, "backup begin", a, kBeginReply) ||
        !officer_caller(ctx, req, a, kBeginReply, &c))
        return;
    ctx.state.backup().backing_up.insert(c.part->name);
    a.data.assign(kBeginReply, 0);
    make_precursor(ctx, a.data.data() + 16);
}

// 176: a restore begins; a precursor given (flag bit 0) must carry the
// cluster's MAC. The partition is cleared of its objects, its private data
// and every user but the one restoring.
void restore_begin(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, kBeginBody, "restore begin", a, kBeginReply) ||
        !officer_caller(ctx, req, a, kBeginReply, &c))
        return;
    if (get_be32(req.data.data() + 8) & 1) {
        uint8_t mac[32];
        const uint8_t *p = req.data.data() + kPrecursorAt;
        precursor_mac(ctx, p, mac);
        if (CRYPTO_memcmp(mac, p + kMacAt, 32) != 0) return fail(a, kBeginReply, kHsmTagMismatch);
    }
    Partition &part = *c.part;
    part.private_data = PrivateData{};
    for (auto it = part.objects.begin(); it != part.objects.end();)
        it = it->first >= kFirstObjectNumber ? part.objects.erase(it) : std::next(it);
    uint16_t keep = c.user->spec.id;
    part.users.erase(std::remove_if(part.users.begin(), part.users.end(),
                                    [keep](const User &u) { return u.spec.id != keep; }),
                     part.users.end());
    ctx.state.backup().restoring.insert(part.name);
    a.data.assign(kBeginReply, 0);
}

// 174/175 and 180/181: the backup or restore ends. An end with the digest
// and the signature output asked for signs the digest with the node's
// attestation key.
void backup_end(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 24, "backup end", a, 0) || !officer_caller(ctx, req, a, 0, &c))
        return;
    ctx.state.backup().backing_up.erase(c.part->name);
    a.data.clear();
    bool sign = get_be32(req.data.data() + 16) != 0 && req.data.size() >= 24 + 32;
    if (sign) {
        AttrBytes digest(req.data.begin() + 24, req.data.begin() + 56);
        AttrBytes sig;
        PKey key = attestation_key(ctx.cfg.keys.attestation_key);
        size_t n = 256;
        sig.resize(n);
        EVP_PKEY_CTX *pc = key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr;
        bool ok = pc && EVP_PKEY_sign_init(pc) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(pc, EVP_sha256()) == 1 &&
                  EVP_PKEY_sign(pc, sig.data(), &n, digest.data(), digest.size()) == 1;
        EVP_PKEY_CTX_free(pc);
        if (!ok) return fail(a, 0, kHsmInvalidInput);
        a.data.assign(sig.begin(), sig.begin() + n);
    }
    // The extended end's data block: none is kept, so its length is 0.
    uint32_t rest = req.view.rlen > a.data.size() ? req.view.rlen - a.data.size() : 0;
    if (rest >= 4) a.data.resize(a.data.size() + 4, 0);
}

void restore_end(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 24, "restore end", a, 0) || !officer_caller(ctx, req, a, 0, &c))
        return;
    ctx.state.backup().restoring.erase(c.part->name);
    a.data.clear();
}

// The size-reporting answer: the needed size at 16, then the piece when
// the caller's buffer holds it.
void sized_answer(const Request &req, const Sealed &piece, Answer &a) {
    a.data.assign(kSizeReply, 0);
    put_be32(a.data.data() + 16, static_cast<uint32_t>(piece.size()));
    if (output_capacity(req.view, 1, kSizeReply) >= piece.size())
        a.data.insert(a.data.end(), piece.begin(), piece.end());
}

// A configuration's plain form: u32 login failure limit, u32 policy, u32
// key store size, u32 SSL contexts, u8 accelerators, u8 approval byte,
// zero padding.
SecretBytes config_plain(const Partition &p) {
    SecretBytes plain(kConfigPlain, 0);
    put_be32(plain.data(), p.login_fail_limit);
    put_be32(plain.data() + 4, p.settings.policy);
    put_be32(plain.data() + 8, p.settings.key_store_size);
    put_be32(plain.data() + 12, p.settings.ssl_contexts);
    plain[16] = p.settings.accelerators;
    plain[17] = p.settings.approval;
    return plain;
}

// The configuration applied; false (nothing changed) when a value is out
// of its range.
bool apply_config(const SecretBytes &plain, Partition *p) {
    uint32_t limit = get_be32(plain.data()), keys = get_be32(plain.data() + 8),
             ssl = get_be32(plain.data() + 12);
    if (limit < 1 || limit > 20 || keys == 0 || ssl == 0 || plain[16] == 0) return false;
    p->login_fail_limit = limit;
    p->settings.policy = get_be32(plain.data() + 4);
    p->settings.key_store_size = keys;
    p->settings.ssl_contexts = ssl;
    p->settings.accelerators = plain[16];
    p->settings.approval = plain[17];
    return true;
}

// 170: the partition's configuration.
void backup_config(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 24, "backup config", a, kSizeReply) ||
        !officer_caller(ctx, req, a, kSizeReply, &c) ||
        !running(ctx.state.backup().backing_up, c, a, kSizeReply))
        return;
    SecretBytes plain = config_plain(*c.part);
    Sealed piece;
    if (!seal(primary_kbk(ctx.state.backup()), kPieceConfig, 0, plain, &piece))
        return fail(a, kSizeReply, kHsmInvalidInput);
    sized_answer(req, piece, a);
}

// 178: the configuration back.
void restore_config(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 32, "restore config", a, kReplyLen) ||
        !officer_caller(ctx, req, a, kReplyLen, &c) ||
        !running(ctx.state.backup().restoring, c, a, kReplyLen))
        return;
    uint32_t len = get_be32(req.data.data() + 24);
    if (len != req.data.size() - 32)
        return malformed(ctx, "restore config", "data length " + std::to_string(len), a, kReplyLen);
    SecretBytes plain;
    if (!unseal(primary_kbk(ctx.state.backup()), kPieceConfig, req.data.data() + 32, len, &plain) ||
        plain.size() != kConfigPlain)
        return fail(a, kReplyLen, kHsmTagMismatch);
    if (!apply_config(plain, c.part)) return fail(a, kReplyLen, kHsmInvalidInput);
    a.data.assign(kReplyLen, 0);
}

// A user record's plain form: u16 id, u32 type, u8 flags (bit 0 two
// factors, bit 1 public key, bit 2 locked), the name and the password
// (each a length byte and a 32-byte field), zero padding.
SecretBytes user_plain(const User &u) {
    SecretBytes p(kUserPlain, 0);
    p[0] = static_cast<uint8_t>(u.spec.id >> 8);
    p[1] = static_cast<uint8_t>(u.spec.id);
    put_be32(p.data() + 2, u.spec.type);
    p[6] =
        static_cast<uint8_t>((u.spec.two_factor ? 1 : 0) | (u.pubkey ? 2 : 0) | (u.locked ? 4 : 0));
    size_t n = std::min(u.spec.name.size(), kNameField);
    p[7] = static_cast<uint8_t>(n);
    std::memcpy(p.data() + 8, u.spec.name.data(), n);
    size_t w = std::min(u.spec.password.size(), kPasswordField);
    p[40] = static_cast<uint8_t>(w);
    std::memcpy(p.data() + 41, u.spec.password.data(), w);
    return p;
}

bool user_from_plain(const SecretBytes &p, User *u) {
    if (p.size() != kUserPlain || p[7] == 0 || p[7] > kNameField || p[40] > kPasswordField)
        return false;
    u->spec.id = static_cast<uint16_t>((p[0] << 8) | p[1]);
    u->spec.type = get_be32(p.data() + 2);
    u->spec.two_factor = p[6] & 1;
    u->pubkey = p[6] & 2;
    u->locked = p[6] & 4;
    u->spec.name.assign(reinterpret_cast<const char *>(p.data() + 8), p[7]);
    u->spec.password.assign(reinterpret_cast<const char *>(p.data() + 41), p[40]);
    return u->spec.id != 0 && u->spec.type <= kUserPRECO;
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
    if (!body_at_least(ctx, req, 28, "backup users", a, kUsersReply) ||
        !officer_caller(ctx, req, a, kUsersReply, &c) ||
        !running(ctx.state.backup().backing_up, c, a, kUsersReply))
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
    }
}

// One restored user: its id kept when no other user has it; a user of the
// same name (the one restoring) takes the record's type, password and
// flags.
void put_user(Partition &part, User u) {
    User *same = part.find(u.spec.name);
    const User *holder = part.find(u.spec.id);
    if (same) {
        if (!holder || holder == same) same->spec.id = u.spec.id;
        same->spec.type = u.spec.type;
        same->spec.password = u.spec.password;
        same->spec.two_factor = u.spec.two_factor;
        same->pubkey = u.pubkey;
        same->locked = u.locked;
        return;
    }
    if (holder) {
        uint16_t last = 0;
        for (const User &e : part.users) last = std::max(last, e.spec.id);
        u.spec.id = static_cast<uint16_t>(last + 1);
    }
    part.users.push_back(std::move(u));
}

// 179: records come as count words then the records; every record is
// opened before any is stored. The reply gives the number restored at 4.
void restore_users(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 32, "restore users", a, kReplyLen) ||
        !officer_caller(ctx, req, a, kReplyLen, &c) ||
        !running(ctx.state.backup().restoring, c, a, kReplyLen))
        return;
    const uint8_t *p = req.data.data();
    uint32_t count = get_be32(p + 24);
    size_t n = std::min<uint32_t>(count, 30);
    size_t at = 32 + 4 * n;
    if (req.data.size() < at) return malformed(ctx, "restore users", "size words", a, kReplyLen);
    std::vector<User> users;
    for (size_t i = 0; i < n; ++i) {
        uint32_t size = get_be32(p + 32 + 4 * i);
        if (size > req.data.size() - at)
            return malformed(ctx, "restore users", "record past the body", a, kReplyLen);
        SecretBytes plain;
        User u;
        if (!unseal(primary_kbk(ctx.state.backup()), kPieceUser, p + at, size, &plain) ||
            !user_from_plain(plain, &u))
            return fail(a, kReplyLen, kHsmTagMismatch);
        users.push_back(std::move(u));
        at += size;
    }
    for (User &u : users) put_user(*c.part, std::move(u));
    a.data.assign(kReplyLen, 0);
    put_be32(a.data.data() + 4, static_cast<uint32_t>(users.size()));
}

// 187: one key of the partition, sealed.
void backup_key_piece(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 32, "backup key", a, kSizeReply) ||
        !officer_caller(ctx, req, a, kSizeReply, &c) ||
        !running(ctx.state.backup().backing_up, c, a, kSizeReply))
        return;
    const KeyObject *obj = ctx.state.find_object(c.part->name, get_be64(req.data.data() + 24));
    if (!obj || obj->number < kFirstObjectNumber || obj->tombstoned)
        return fail(a, kSizeReply, kHsmNoSuchObject);
    Sealed piece;
    if (!seal(primary_kbk(ctx.state.backup()), kPieceKey, obj->token ? 0 : 1, encode_object(*obj),
              &piece))
        return fail(a, kSizeReply, kHsmInvalidInput);
    sized_answer(req, piece, a);
}

// 188: a key back; it keeps its number (and so its handle) when no object
// of the node has it. The reply gives the handle at 24.
void restore_key_piece(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 28, "restore key", a, kKeyReply) ||
        !officer_caller(ctx, req, a, kKeyReply, &c) ||
        !running(ctx.state.backup().restoring, c, a, kKeyReply))
        return;
    uint32_t len = get_be32(req.data.data() + 24);
    if (len != req.data.size() - 28)
        return malformed(ctx, "restore key", "data length " + std::to_string(len), a, kKeyReply);
    const uint8_t *p = req.data.data() + 28;
    uint8_t flags = 0;
    if (!piece_flags(p, len, kPieceKey, &flags)) return fail(a, kKeyReply, kHsmInvalidInput);
    uint32_t refused = flags & 1 ? kHsmSessionKeyBlobRefused : kHsmKeyBlobRefused;
    SecretBytes plain;
    KeyObject obj;
    if (!unseal(primary_kbk(ctx.state.backup()), kPieceKey, p, len, &plain) ||
        !decode_object(plain.data(), plain.size(), &obj))
        return fail(a, kKeyReply, refused);
    if (obj.number < kFirstObjectNumber || obj.number > kMaxObjectNumber ||
        ctx.state.number_in_use(obj.number)) {
        obj.number = ctx.state.new_object_number();
        obj.owner_node = ctx.state.node_id();
        if (!obj.number) return fail(a, kKeyReply, kHsmObjectsFull);
    }
    if (!obj.token) {
        obj.session = c.session->handle;
        obj.registration = c.reg->id;
    }
    uint64_t handle = ctx.state.store_object(c.part->name, std::move(obj)).handle();
    a.data.assign(kKeyReply, 0);
    put_be64(a.data.data() + 24, handle);
}

// 203: an object by class and id; the partition's private data (class 1,
// id 0) is the one the node has.
void backup_object(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 24, "backup object", a, kSizeReply) ||
        !officer_caller(ctx, req, a, kSizeReply, &c) ||
        !running(ctx.state.backup().backing_up, c, a, kSizeReply))
        return;
    if (req.data[20] != kPrivateDataClass || req.data[21] != kPrivateDataId)
        return fail(a, kSizeReply, kHsmNoSuchObject);
    const Bytes &data = c.part->private_data.data;
    SecretBytes plain(data.begin(), data.end());
    Sealed piece;
    if (!seal(primary_kbk(ctx.state.backup()), kPieceObject, kPrivateDataClass, plain, &piece))
        return fail(a, kSizeReply, kHsmInvalidInput);
    sized_answer(req, piece, a);
}

// 204: the object back; a piece that does not open changes nothing.
void restore_object(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 32, "restore object", a, kReplyLen) ||
        !officer_caller(ctx, req, a, kReplyLen, &c) ||
        !running(ctx.state.backup().restoring, c, a, kReplyLen))
        return;
    uint32_t len = get_be32(req.data.data() + 28);
    if (len != req.data.size() - 32)
        return malformed(ctx, "restore object", "data length " + std::to_string(len), a, kReplyLen);
    if (req.data[20] != kPrivateDataClass || req.data[21] != kPrivateDataId)
        return fail(a, kReplyLen, kHsmNoSuchObject);
    SecretBytes plain;
    if (!unseal(primary_kbk(ctx.state.backup()), kPieceObject, req.data.data() + 32, len, &plain) ||
        plain.size() > kMaxPrivateData)
        return fail(a, kReplyLen, kHsmTagMismatch);
    c.part->private_data = PrivateData{};
    c.part->private_data.data.assign(plain.begin(), plain.end());
    a.data.assign(kReplyLen, 0);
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
    if (!body_at_least(ctx, req, 40, "import KBK", a, kReplyLen) ||
        !officer_caller(ctx, req, a, kReplyLen, &c))
        return;
    const uint8_t *p = req.data.data();
    uint32_t mode = get_be32(p + 20);
    uint32_t lens[3] = {get_be32(p + 28), mode == 0 ? get_be32(p + 32) : 0,
                        mode == 0 ? get_be32(p + 36) : 0};
    uint64_t total = uint64_t{lens[0]} + lens[1] + lens[2];
    // Every part named must be there: an empty import would drop the
    // node's key, and with it every backup made under it.
    if (total != req.data.size() - 40 || !lens[0] || (mode == 0 && (!lens[1] || !lens[2])))
        return malformed(ctx, "import KBK", "part lengths", a, kReplyLen);
    SecretBytes kbk;
    size_t at = 40;
    for (uint32_t len : lens) {
        if (!len) continue;
        SecretBytes part;
        if (!unseal(backup_key(ctx), kPieceKbk, p + at, len, &part) || part.size() != 32)
            return fail(a, kReplyLen, kHsmTagMismatch);
        if (kbk.empty())
            kbk = part;
        else
            for (size_t i = 0; i < kbk.size(); ++i) kbk[i] ^= part[i];
        at += len;
    }
    BackupState &b = ctx.state.backup();
    b.kbk[b.primary - 1] = kbk;
    a.data.assign(kReplyLen, 0);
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
bool fixed_key_of(CommandCtx &ctx, uint8_t type, const uint8_t *x, size_t x_len,
                  const uint8_t *y, size_t y_len, SecretBytes *key) {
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
    if (!body_at_least(ctx, req, 52, "store KBK share", a, kReplyLen) ||
        !officer_caller(ctx, req, a, kReplyLen, &c))
        return;
    const uint8_t *p = req.data.data();
    const uint32_t x_len = get_be32(p + 24), y_len = get_be32(p + 28);
    uint64_t lens = uint64_t{x_len} + y_len;
    if (lens != req.data.size() - 52 || lens == 0)
        return malformed(ctx, "store KBK share", "share lengths", a, kReplyLen);
    const uint8_t type = p[48];
    if (type == kFixedEncrypted || type == kFixedSigned) {
        SecretBytes key;
        if (!fixed_key_of(ctx, type, p + 52 + y_len, x_len, p + 52, y_len, &key)) {
            ERR_clear_error();
            ctx.violation = "fixed key of type " + std::to_string(type) + " does not open";
            return fail(a, kReplyLen, kHsmInvalidInput);
        }
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(key.data(), key.size(), digest);
        ctx.state.backup().fixed_kcv.assign(digest, digest + 3);
        ctx.state.backup().fixed_key = std::move(key);
        ctx.acted = "fixed key of type " + std::to_string(type);
    }
    ++ctx.state.backup().shares;
    a.data.assign(kReplyLen, 0);
}

// 173, 182, 183: the HSM's own users and configuration are not modelled;
// the node answers them as done.
void canned(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    size_t len = req.view.opcode == 173 ? 0 : kReplyLen;
    if (!officer_caller(ctx, req, a, len, &c)) return;
    a.data.assign(len, 0);
}

constexpr CommandRow kRows[] = {
    request_row(MSG_CLASS_MGMT, 166, &export_kbk),
    request_row(MSG_CLASS_MGMT, 167, &import_kbk),
    request_row(MSG_CLASS_MGMT, 168, &backup_begin),
    request_row(MSG_CLASS_MGMT, 170, &backup_config),
    request_row(MSG_CLASS_MGMT, 172, &backup_users),
    request_row(MSG_CLASS_MGMT, 173, &canned),
    request_row(MSG_CLASS_MGMT, 174, &backup_end),
    request_row(MSG_CLASS_MGMT, 175, &backup_end),
    request_row(MSG_CLASS_MGMT, 176, &restore_begin),
    request_row(MSG_CLASS_MGMT, 178, &restore_config),
    request_row(MSG_CLASS_MGMT, 179, &restore_users),
    request_row(MSG_CLASS_MGMT, 180, &restore_end),
    request_row(MSG_CLASS_MGMT, 181, &restore_end),
    request_row(MSG_CLASS_MGMT, 182, &canned),
    request_row(MSG_CLASS_MGMT, 183, &canned),
    request_row(MSG_CLASS_MGMT, 187, &backup_key_piece),
    request_row(MSG_CLASS_MGMT, 188, &restore_key_piece),
    request_row(MSG_CLASS_MGMT, 203, &backup_object),
    request_row(MSG_CLASS_MGMT, 204, &restore_object),
    request_row(MSG_CLASS_MGMT, 217, &store_kbk_share),
    request_row(MSG_CLASS_MGMT, 250, &set_kbk_primary),
    request_row(MSG_CLASS_MGMT, 251, &kbk_slot_info),
};

}  // namespace

CommandSpan backup_commands() {
    return {kRows, sizeof kRows / sizeof kRows[0]};
}

}  // namespace hsmsim

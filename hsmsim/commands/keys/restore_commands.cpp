// Restore of a partition as one transaction: the begin (176) checks the
// precursor's MAC and opens a staging copy of the partition, cleared of
// its objects, private data and every user but the one restoring; the
// configuration, users, keys, objects (178, 179, 188, 204) and a password
// key sent meanwhile (249) go to that copy. The end with data (181/180
// with the backup's hash, or zeros) commits it after the integrity check;
// the plain end, a refused step and a lost connection discard it, so a
// failed restore changes nothing. That is the management utility's
// restore; the daemon's clients restore into the partition itself, as they
// always did. Loop thread only.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "backup_pieces.h"
#include "byte_order.h"
#include "command_table.h"
#include "key_factory.h"
#include "object_codec.h"

namespace hsmsim {

namespace {

constexpr size_t kBeginBody = 192, kBeginReply = 180, kPrecursorAt = 28, kKeyReply = 32;
constexpr uint32_t kHsmKeyBlobRefused = 556, kHsmSessionKeyBlobRefused = 557,
                   kHsmNoSuchObject = 169;
// The flag word's bits that let a refused key pass (the restore goes on).
constexpr uint32_t kIgnoreSanityWord = 2, kIgnoreSessionKeyWord = 4;
constexpr uint8_t kPrivateDataClass = 1, kPrivateDataId = 0, kTrustAnchorClass = 3;

// The caller's restore; nullptr with 0x82 answered.
RestoreRun *restore_run(CommandCtx &ctx, const KeyCaller &c, Answer &a, size_t len) {
    return running_run(ctx.state.backup().restoring, c, a, len);
}

// What a restore step changes: the staging copy, or (the daemon's clients)
// the partition itself.
Partition &target(const RestoreRun &run, const KeyCaller &c) {
    return run.staging ? *run.staging : *c.part;
}

// A refused step of a staged restore ends it: its copy is dropped.
void refuse(CommandCtx &ctx, const KeyCaller &c, Answer &a, size_t len, uint32_t status) {
    auto &runs = ctx.state.backup().restoring;
    auto it = runs.find(c.part->name);
    if (it != runs.end() && it->second.staging) runs.erase(it);
    fail(a, len, status);
}

// 176: a restore begins; a precursor given (flag bit 0) must carry the
// cluster's MAC.
void restore_begin(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, kBeginBody, "restore begin", a, kBeginReply) ||
        !officer_caller(ctx, req, a, kBeginReply, &c))
        return;
    if (get_be32(req.data.data() + 8) & 1) {
        uint8_t mac[32];
        const uint8_t *p = req.data.data() + kPrecursorAt;
        precursor_mac(ctx, p, mac);
        if (CRYPTO_memcmp(mac, p + kPrecursorMacAt, 32) != 0)
            return fail(a, kBeginReply, kHsmTagMismatch);
    }
    RestoreRun run;
    run.registration = c.reg->id;
    // The utility's restore is staged; the daemon's clients restore into
    // the partition as they always did.
    if (ctx.conn.role == Role::Utility) run.staging = std::make_shared<Partition>(*c.part);
    Partition &part = target(run, c);
    part.private_data = PrivateData{};
    part.trust_anchors.clear();
    for (auto it = part.objects.begin(); it != part.objects.end();)
        it = it->first >= kFirstObjectNumber ? part.objects.erase(it) : std::next(it);
    uint16_t keep = c.user->spec.id;
    auto &users = part.users;
    users.erase(std::remove_if(users.begin(), users.end(),
                               [keep](const User &u) { return u.spec.id != keep; }),
                users.end());
    ctx.state.backup().restoring[c.part->name] = std::move(run);
    a.data.assign(kBeginReply, 0);
}

// 178: the configuration back.
void restore_config(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    RestoreRun *run = nullptr;
    if (!body_at_least(ctx, req, 32, "restore config", a, kBackupReplyLen) ||
        !officer_caller(ctx, req, a, kBackupReplyLen, &c) ||
        !(run = restore_run(ctx, c, a, kBackupReplyLen)))
        return;
    uint32_t len = get_be32(req.data.data() + 24);
    if (len != req.data.size() - 32)
        return malformed(ctx, "restore config", "data length " + std::to_string(len), a,
                         kBackupReplyLen);
    const uint8_t *p = req.data.data() + 32;
    SecretBytes plain;
    if (!unseal(primary_kbk(ctx.state.backup()), kPieceConfig, p, len, &plain) ||
        plain.size() != kConfigPlain)
        return refuse(ctx, c, a, kBackupReplyLen, kHsmTagMismatch);
    if (!apply_config(plain, &target(*run, c)))
        return refuse(ctx, c, a, kBackupReplyLen, kHsmInvalidInput);
    run->pieces.push_back({kPieceConfig, AttrBytes(p, p + len)});
    a.data.assign(kBackupReplyLen, 0);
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
    RestoreRun *run = nullptr;
    if (!body_at_least(ctx, req, 32, "restore users", a, kBackupReplyLen) ||
        !officer_caller(ctx, req, a, kBackupReplyLen, &c) ||
        !(run = restore_run(ctx, c, a, kBackupReplyLen)))
        return;
    const uint8_t *p = req.data.data();
    uint32_t count = get_be32(p + 24);
    size_t n = std::min<uint32_t>(count, 30);
    size_t at = 32 + 4 * n;
    if (req.data.size() < at)
        return malformed(ctx, "restore users", "size words", a, kBackupReplyLen);
    std::vector<User> users;
    std::vector<BackupPiece> pieces;
    for (size_t i = 0; i < n; ++i) {
        uint32_t size = get_be32(p + 32 + 4 * i);
        if (size > req.data.size() - at)
            return malformed(ctx, "restore users", "record past the body", a, kBackupReplyLen);
        SecretBytes plain;
        User u;
        if (!unseal(primary_kbk(ctx.state.backup()), kPieceUser, p + at, size, &plain) ||
            !user_from_plain(plain, &u))
            return refuse(ctx, c, a, kBackupReplyLen, kHsmTagMismatch);
        users.push_back(std::move(u));
        pieces.push_back({kPieceUser, AttrBytes(p + at, p + at + size)});
        at += size;
    }
    for (User &u : users) put_user(target(*run, c), std::move(u));
    run->pieces.insert(run->pieces.end(), pieces.begin(), pieces.end());
    a.data.assign(kBackupReplyLen, 0);
    put_be32(a.data.data() + 4, static_cast<uint32_t>(users.size()));
}

// A number no partition of the node holds, nor the staging copy (the
// partition's own old objects are replaced at the commit).
bool number_free(CommandCtx &ctx, const KeyCaller &c, const RestoreRun &run, uint32_t n) {
    if (n < kFirstObjectNumber || n > kMaxObjectNumber) return false;
    if (!run.staging) return !ctx.state.number_in_use(n);
    return !run.staging->objects.count(n) &&
           (!ctx.state.number_in_use(n) || c.part->objects.count(n));
}

// 188: a key back; it keeps its number (and so its handle) when that is
// free. The reply gives the handle at 24.
void restore_key_piece(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    RestoreRun *run = nullptr;
    if (!body_at_least(ctx, req, 28, "restore key", a, kKeyReply) ||
        !officer_caller(ctx, req, a, kKeyReply, &c) || !(run = restore_run(ctx, c, a, kKeyReply)))
        return;
    uint32_t len = get_be32(req.data.data() + 24);
    if (len != req.data.size() - 28)
        return malformed(ctx, "restore key", "data length " + std::to_string(len), a, kKeyReply);
    const uint8_t *p = req.data.data() + 28;
    uint8_t flags = 0;
    if (!piece_flags(p, len, kPieceKey, &flags))
        return refuse(ctx, c, a, kKeyReply, kHsmInvalidInput);
    uint32_t refused = flags & 1 ? kHsmSessionKeyBlobRefused : kHsmKeyBlobRefused;
    // A key refused under the option that ignores it is passed over and
    // the restore goes on; otherwise the restore ends.
    uint32_t word = get_be32(req.data.data() + 8);
    bool tolerated = (refused == kHsmKeyBlobRefused && (word & kIgnoreSanityWord)) ||
                     (refused == kHsmSessionKeyBlobRefused && (word & kIgnoreSessionKeyWord));
    SecretBytes plain;
    KeyObject obj;
    if (!unseal(primary_kbk(ctx.state.backup()), kPieceKey, p, len, &plain) ||
        !decode_object(plain.data(), plain.size(), &obj))
        return tolerated ? fail(a, kKeyReply, refused) : refuse(ctx, c, a, kKeyReply, refused);
    // A special key takes its number back, in place of the partition's.
    for (int tries = 0; !is_special_key(obj.number) && !number_free(ctx, c, *run, obj.number);
         ++tries) {
        obj.number = tries < 64 ? ctx.state.new_object_number() : 0;
        obj.owner_node = ctx.state.node_id();
        if (!obj.number) return refuse(ctx, c, a, kKeyReply, kHsmObjectsFull);
    }
    if (!obj.token) {
        obj.session = c.session->handle;
        obj.registration = c.reg->id;
    }
    uint64_t handle = obj.handle();
    target(*run, c).objects[obj.number] = std::move(obj);
    run->pieces.push_back({kPieceKey, AttrBytes(p, p + len)});
    a.data.assign(kKeyReply, 0);
    put_be64(a.data.data() + 24, handle);
}

// 204: the object back (the private data, or a trust anchor).
void restore_object(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    RestoreRun *run = nullptr;
    if (!body_at_least(ctx, req, 32, "restore object", a, kBackupReplyLen) ||
        !officer_caller(ctx, req, a, kBackupReplyLen, &c) ||
        !(run = restore_run(ctx, c, a, kBackupReplyLen)))
        return;
    uint32_t len = get_be32(req.data.data() + 28);
    if (len != req.data.size() - 32)
        return malformed(ctx, "restore object", "data length " + std::to_string(len), a,
                         kBackupReplyLen);
    uint8_t cls = req.data[20], id = req.data[21];
    bool private_data = cls == kPrivateDataClass && id == kPrivateDataId;
    if (!private_data && !(cls == kTrustAnchorClass && (id == 13 || id == 14)))
        return refuse(ctx, c, a, kBackupReplyLen, kHsmNoSuchObject);
    const uint8_t *p = req.data.data() + 32;
    SecretBytes plain;
    uint8_t piece_cls = 0;
    if (!piece_flags(p, len, kPieceObject, &piece_cls) || piece_cls != cls ||
        !unseal(primary_kbk(ctx.state.backup()), kPieceObject, p, len, &plain) || plain.empty() ||
        plain.back() != id || plain.size() - 1 > kMaxPrivateData)
        return refuse(ctx, c, a, kBackupReplyLen, kHsmTagMismatch);
    plain.pop_back();
    Bytes data(plain.begin(), plain.end());
    Partition &part = target(*run, c);
    if (private_data) {
        part.private_data = PrivateData{};
        part.private_data.data = std::move(data);
    } else {
        part.trust_anchors[id] = std::move(data);
    }
    run->pieces.push_back({kPieceObject, AttrBytes(p, p + len)});
    a.data.assign(kBackupReplyLen, 0);
}

// 180/181: the restore ends. With data {u32 length; hash or zeros} it
// commits: a hash that is not all zero must be the one the backup ended
// with over the same pieces.
void restore_end(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!body_at_least(ctx, req, 24, "restore end", a, 0) || !officer_caller(ctx, req, a, 0, &c))
        return;
    auto &runs = ctx.state.backup().restoring;
    auto it = runs.find(c.part->name);
    if (it == runs.end()) return fail(a, 0, kHsmBadState);
    RestoreRun run = std::move(it->second);
    runs.erase(it);
    a.data.clear();
    // Done in place; or the plain end, the utility's failure path, that
    // leaves the partition as it was.
    if (!run.staging || req.data.size() < 28) return;
    const uint8_t *d = req.data.data() + 28;
    size_t n = std::min<size_t>(get_be32(req.data.data() + 24), req.data.size() - 28);
    bool zeros = std::all_of(d, d + n, [](uint8_t b) { return b == 0; });
    uint8_t hash[kBackupHashLen];
    if (!zeros && (!backup_hash(ctx, run.pieces, hash) || n != kBackupHashLen ||
                   CRYPTO_memcmp(hash, d, kBackupHashLen) != 0))
        return fail(a, 0, kHsmTagMismatch);
    *c.part = std::move(*run.staging);
    if (run.pek && c.reg) std::memcpy(c.reg->pek, run.pek->data(), 32);
}

constexpr CommandRow kRestoreRows[] = {
    request_row(MSG_CLASS_MGMT, 176, &restore_begin),
    request_row(MSG_CLASS_MGMT, 178, &restore_config),
    request_row(MSG_CLASS_MGMT, 179, &restore_users),
    request_row(MSG_CLASS_MGMT, 180, &restore_end),
    request_row(MSG_CLASS_MGMT, 181, &restore_end),
    request_row(MSG_CLASS_MGMT, 188, &restore_key_piece),
    request_row(MSG_CLASS_MGMT, 204, &restore_object),
};

}  // namespace

CommandSpan restore_commands() {
    return {kRestoreRows, sizeof kRestoreRows / sizeof kRestoreRows[0]};
}

}  // namespace hsmsim

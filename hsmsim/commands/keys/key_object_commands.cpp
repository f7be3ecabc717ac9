// Ownership and life of key objects: key information (16), delete (17),
// tombstone (45) and delete tombstone (46), share and unshare (18), and a
// new owner (258). Key-handle commands carry bits 26-0 of the handle; the
// object is found by bits 16-0. Changes are the owner's alone. Handlers run
// on the node's loop thread over the node's model.
#include <algorithm>
#include <cstdio>

#include "byte_order.h"
#include "command_table.h"
#include "key_access.h"
#include "key_bodies.h"
#include "key_factory.h"

namespace hsmsim {

namespace {

constexpr size_t kKeyObjectInfoReplyLen = 72, kKeyObjectReplyLen = 16, kOwnerReplyLen = 20,
                 kMaxShared = 8;
constexpr uint32_t kHsmTooManyUsers = 0xC0;

// 16: the sessions named for the key, the M values, and its users, the
// owner first; mode 2 adds the use-key M value.
void key_info(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyInfoBody b;
    std::string why;
    if (!parse_key_info(req.data, &b, &why))
        return malformed(ctx, "key info", why, a, kKeyObjectInfoReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kKeyObjectInfoReplyLen, &c)) return;
    KeyObject *obj = named_object(ctx, c, b.handle, a, kKeyObjectInfoReplyLen);
    if (!obj) return;
    std::vector<uint16_t> users{obj->owner};
    users.insert(users.end(), obj->users.begin(), obj->users.end());
    a.data.assign(kKeyObjectInfoReplyLen, 0);
    uint8_t *p = a.data.data();
    p[16] = static_cast<uint8_t>(std::min<size_t>(obj->sessions.size(), 0xFF));
    p[17] =
        static_cast<uint8_t>((obj->manage_m & 0x0F) | (std::min<size_t>(users.size(), 15) << 4));
    for (size_t i = 0; i < obj->sessions.size() && i < 8; ++i)
        put_be32(p + 20 + 4 * i, obj->sessions[i]);
    for (size_t i = 0; i < users.size() && i < 8; ++i) put_be16(p + 52 + 2 * i, users[i]);
    if (b.mode == 2) p[68] = obj->use_m;
}

// The object a delete or tombstone names, when the caller owns it. The
// handle asked for is observed, so tests see which key a daemon sent.
KeyObject *owned_object(CommandCtx &ctx, const Request &req, const char *what, Answer &a,
                        KeyCaller *c) {
    uint64_t handle = 0;
    std::string why;
    if (!parse_handle_body(req.data, &handle, &why)) {
        malformed(ctx, what, why, a, kKeyObjectReplyLen);
        return nullptr;
    }
    char note[32];
    snprintf(note, sizeof note, "key 0x%llx", static_cast<unsigned long long>(handle));
    ctx.acted = note;
    if (!key_caller(ctx, req, a, kKeyObjectReplyLen, c)) return nullptr;
    KeyObject *obj = named_object(ctx, *c, handle, a, kKeyObjectReplyLen);
    return obj && owned(*c, *obj, a, kKeyObjectReplyLen) ? obj : nullptr;
}

void delete_key(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    KeyObject *obj = owned_object(ctx, req, "delete key", a, &c);
    if (!obj) return;
    ctx.state.delete_object(c.part->name, obj->number);
    a.data.assign(kKeyObjectReplyLen, 0);
}

// 45: a tombstoned token key stays until 46, seen by nothing else.
void tombstone_key(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    KeyObject *obj = owned_object(ctx, req, "tombstone key", a, &c);
    if (!obj) return;
    if (!obj->token) return fail(a, kKeyObjectReplyLen, kHsmSessionKeyTombstone);
    obj->tombstoned = true;
    a.data.assign(kKeyObjectReplyLen, 0);
}

void delete_tombstone(CommandCtx &ctx, const Request &req, Answer &a) {
    uint64_t handle = 0;
    std::string why;
    if (!parse_handle_body(req.data, &handle, &why))
        return malformed(ctx, "delete tombstone", why, a, kKeyObjectReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kKeyObjectReplyLen, &c)) return;
    KeyObject *obj = ctx.state.find_object(c.part->name, handle);
    if (!obj || !obj->tombstoned || !obj->may_use(c.user_id()))
        return fail(a, kKeyObjectReplyLen, kHsmNotTombstoned);
    if (!owned(c, *obj, a, kKeyObjectReplyLen)) return;
    ctx.state.delete_object(c.part->name, obj->number);
    a.data.assign(kKeyObjectReplyLen, 0);
}

template <typename T>
void remove_all(std::vector<T> *from, const std::vector<T> &gone) {
    from->erase(std::remove_if(from->begin(), from->end(),
                               [&](T v) { return std::count(gone.begin(), gone.end(), v) != 0; }),
                from->end());
}

template <typename T>
bool add_all(std::vector<T> *to, const std::vector<T> &more) {
    std::vector<T> all = *to;
    for (T v : more)
        if (!std::count(all.begin(), all.end(), v)) all.push_back(v);
    if (all.size() > kMaxShared) return false;
    *to = std::move(all);
    return true;
}

// 18: users (known in the partition, not the owner) and sessions join or
// leave the key; at most 8 of each.
void share_key(CommandCtx &ctx, const Request &req, Answer &a) {
    ShareBody b;
    std::string why;
    if (!parse_share(req.data, &b, &why))
        return malformed(ctx, "share key", why, a, kKeyObjectReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kKeyObjectReplyLen, &c)) return;
    KeyObject *obj = named_object(ctx, c, b.handle, a, kKeyObjectReplyLen);
    if (!obj || !owned(c, *obj, a, kKeyObjectReplyLen)) return;
    for (uint32_t &s : b.sessions) s &= kSessionMask;
    if (!b.share) {
        remove_all(&obj->users, b.users);
        remove_all(&obj->sessions, b.sessions);
        a.data.assign(kKeyObjectReplyLen, 0);
        return;
    }
    for (uint16_t u : b.users)
        if (!c.part->find(u) || u == obj->owner) return fail(a, kKeyObjectReplyLen, kHsmNoSuchUser);
    KeyObject changed = *obj;
    if (!add_all(&changed.users, b.users) || !add_all(&changed.sessions, b.sessions))
        return fail(a, kKeyObjectReplyLen, kHsmTooManyUsers);
    obj->users = changed.users;
    obj->sessions = changed.sessions;
    a.data.assign(kKeyObjectReplyLen, 0);
}

// 258: a known user becomes the owner; a check value given must be the
// key's.
void modify_owner(CommandCtx &ctx, const Request &req, Answer &a) {
    OwnerBody b;
    std::string why;
    if (!parse_owner(req.data, &b, &why))
        return malformed(ctx, "modify owner", why, a, kOwnerReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kOwnerReplyLen, &c)) return;
    KeyObject *obj = named_object(ctx, c, b.handle, a, kOwnerReplyLen);
    if (!obj || !owned(c, *obj, a, kOwnerReplyLen)) return;
    if (!b.owner || !c.part->find(b.owner)) return fail(a, kOwnerReplyLen, kHsmNoSuchUser);
    if (!b.kcv.empty() && listed_attributes(*obj, true)[attrid::kKcv] != b.kcv)
        return fail(a, kOwnerReplyLen, kHsmKcvMismatch);
    obj->owner = b.owner;
    remove_all(&obj->users, {b.owner});
    a.data.assign(kOwnerReplyLen, 0);
}

constexpr CommandRow kKeyObjectRows[] = {
    request_row(MSG_CLASS_MGMT, 16, &key_info),
    request_row(MSG_CLASS_MGMT, 17, &delete_key),
    request_row(MSG_CLASS_MGMT, 45, &tombstone_key),
    request_row(MSG_CLASS_MGMT, 46, &delete_tombstone),
    request_row(MSG_CLASS_MGMT, 18, &share_key),
    request_row(MSG_CLASS_MGMT, 258, &modify_owner),
};

}  // namespace

CommandSpan key_object_commands() {
    return {kKeyObjectRows, sizeof kKeyObjectRows / sizeof kKeyObjectRows[0]};
}

}  // namespace hsmsim

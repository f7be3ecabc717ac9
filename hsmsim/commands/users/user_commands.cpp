// User administration of a partition: create (3), change password, rename
// the primary crypto officer and register an M-of-N key (9, by its flag
// bytes), delete (161), list (253), login failure count (254), unlock
// (265) and set attributes (259). Passwords come as password blocks under the registration's PEK,
// as for a login. A user's public-key block (creation, password change) is
// kept for its second factor; a quorum key registration's block, once its
// signature verifies, for its approvals. Creating, deleting and unlocking need a crypto officer
// logged in; a user may change its own password. Handlers run on the
// node's loop thread.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "command_table.h"
#include "key_access.h"
#include "password_block.h"
#include "signature_check.h"

namespace hsmsim {

namespace {

constexpr size_t kUserReplyLen = 16, kUserBody = 64, kUserNameField = 32, kPartitionElement = 84,
                 kAttrElement = 12, kPubkeyBlock = 512, kSignatureBlock = 256, kUserListReply = 24,
                 kListEntry = 44, kFailureBody = 36, kUnlockBody = 144, kInfoBody = 56,
                 kInfoReply = 64, kAttrBody = 60;
constexpr uint32_t kHsmUserExists = 0xA6, kHsmNoSuchUser = 0xCE, kHsmDeleteDenied = 0xC7,
                   kHsmLoggedInUser = 0xC8, kHsmUserNotLocked = 0x215;
// Flag bytes of opcode 9.
constexpr uint32_t kRename = 0x01, kRegisterKey = 0x10, kPassword = 0x20, kWithKey = 0x40000000;

std::string user_field_text(const uint8_t *p, size_t field) {
    return std::string(reinterpret_cast<const char *>(p),
                       strnlen(reinterpret_cast<const char *>(p), field));
}

// The user command body and what follows it, read from the end inward:
// the partition element when flagged, the public-key block when flagged,
// then the signature block and the user-attribute element by what remains.
struct UserCommand {
    uint32_t flags = 0, session = 0, user_type = 0;
    std::string user;
    Bytes second;  // password block, M-of-N key, or nothing
    bool pubkey = false, signature = false, attrs = false;
    Bytes pubkey_block, signature_block;  // their bytes when they came
    std::string partition;                // empty: the caller's
};

bool parse_user_command(const Bytes &data, UserCommand *out, std::string *why) {
    if (data.size() < kUserBody) {
        *why = "user command of " + std::to_string(data.size()) + " bytes";
        return false;
    }
    const uint8_t *p = data.data();
    out->flags = get_be32(p + 8);
    out->session = get_be32(p + 12) & kSessionMask;
    out->user_type = get_be32(p + 20);
    uint32_t name_len = get_be32(p + 24);
    out->user = user_field_text(p + 28, kUserNameField);
    if (name_len != out->user.size()) {
        *why = "name length " + std::to_string(name_len) + " for \"" + out->user + "\"";
        return false;
    }
    size_t second = get_be32(p + 60);
    size_t rest = data.size() - kUserBody;
    if (second > rest) {
        *why = "second input of " + std::to_string(second) + " bytes in " + std::to_string(rest);
        return false;
    }
    out->second.assign(data.begin() + kUserBody, data.begin() + kUserBody + second);
    rest -= second;
    size_t at = kUserBody + second;
    if (out->flags & 0x40) {
        if (rest < kPartitionElement) {
            *why = "partition element missing";
            return false;
        }
        const uint8_t *e = data.data() + data.size() - kPartitionElement;
        out->partition = user_field_text(e + 4, 16);
        rest -= kPartitionElement;
    }
    // A quorum key registration carries the key block and its signature
    // after the data.
    out->pubkey = ((out->flags >> 24) & 0x40) ||
                  ((out->flags & ~0x40u) == kRegisterKey && rest >= kPubkeyBlock + kSignatureBlock);
    if (out->pubkey) {
        out->pubkey_block.assign(data.begin() + at, data.begin() + at + kPubkeyBlock);
        if (rest < kPubkeyBlock) {
            *why = "public-key block missing";
            return false;
        }
        at += kPubkeyBlock;
        rest -= kPubkeyBlock;
    }
    out->attrs = (out->flags & 0x01) && rest >= kAttrElement;
    if (rest >= kSignatureBlock && (!out->attrs || rest != get_be32(data.data() + at + 8))) {
        out->signature = true;
        out->signature_block.assign(data.begin() + at, data.begin() + at + kSignatureBlock);
        at += kSignatureBlock;
        rest -= kSignatureBlock;
    }
    if (out->attrs && (rest < kAttrElement || rest != get_be32(data.data() + at + 8))) {
        *why = "user-attribute element does not match its template";
        return false;
    }
    if (!out->attrs && rest) {
        *why = std::to_string(rest) + " bytes nothing accounts for";
        return false;
    }
    return true;
}

// A password recovered from a block, wiped when it goes.
struct ClearText {
    std::string text;
    ~ClearText() {
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

bool is_officer(const KeyCaller &c) {
    return c.user && (c.user->spec.type == kUserCO || c.user->spec.type == kUserPCO);
}

// The partition a user command names: the caller's, by its name or none.
Partition *named_partition(CommandCtx &ctx, const KeyCaller &c, const UserCommand &cmd, Answer &a) {
    if (cmd.partition.empty() || cmd.partition == c.part->name) return c.part;
    ctx.violation = "user command names partition \"" + cmd.partition + "\"";
    fail(a, kUserReplyLen, kHsmInvalidPartition);
    return nullptr;
}

bool read_user_command(CommandCtx &ctx, const Request &req, Answer &a, UserCommand *cmd,
                       KeyCaller *caller, Partition **part) {
    std::string why;
    if (!parse_user_command(req.data, cmd, &why)) {
        malformed(ctx, "user command", why, a, kUserReplyLen);
        return false;
    }
    if (!key_caller(ctx, req, a, kUserReplyLen, caller)) return false;
    *part = named_partition(ctx, *caller, *cmd, a);
    return *part != nullptr;
}

bool officer_only(const KeyCaller &c, Answer &a) {
    if (is_officer(c)) return true;
    fail(a, kUserReplyLen, kHsmNotAuthorized);
    return false;
}

// The password a block carries for the caller's session.
bool open_block(CommandCtx &ctx, const KeyCaller &c, const Bytes &block, ClearText *out,
                Answer &a) {
    std::string why;
    if (open_password_block(c.reg->pek, block, c.session->handle, c.reg->nonce, &out->text, &why))
        return true;
    malformed(ctx, "password block", why, a, kUserReplyLen);
    return false;
}

// While an initialisation awaits its end, the preCO and appliance users
// are created without a login.
bool initialising_caller(CommandCtx &ctx, const Request &req, UserCommand *cmd, KeyCaller *c,
                         Partition **part) {
    std::string why;
    if (!ctx.state.admin.init_pending || !parse_user_command(req.data, cmd, &why) ||
        (cmd->user_type != kUserPRECO && cmd->user_type != kUserAU) ||
        !initialisation_caller(ctx, req, c))
        return false;
    if (!cmd->partition.empty() && cmd->partition != c->part->name) return false;
    *part = c->part;
    return true;
}

void create_user(CommandCtx &ctx, const Request &req, Answer &a) {
    UserCommand cmd;
    KeyCaller c;
    Partition *part = nullptr;
    if (!initialising_caller(ctx, req, &cmd, &c, &part) &&
        (!read_user_command(ctx, req, a, &cmd, &c, &part) || !officer_only(c, a)))
        return;
    if (cmd.user_type < kUserCU || cmd.user_type > kUserPRECO || cmd.user_type == kUserPCO)
        return fail(a, kUserReplyLen, kHsmInvalidUserType);
    if (part->find(cmd.user)) return fail(a, kUserReplyLen, kHsmUserExists);
    ClearText password;
    if (!open_block(ctx, c, cmd.second, &password, a)) return;
    User u;
    u.spec.name = cmd.user;
    u.spec.type = cmd.user_type;
    u.spec.password = password.text;
    u.pubkey = cmd.pubkey;
    // A user made with a public-key block logs in with that key's second
    // factor.
    u.pubkey_block = cmd.pubkey_block;
    u.spec.two_factor = !cmd.pubkey_block.empty();
    uint16_t last = 0;
    for (const User &e : part->users) last = std::max(last, e.spec.id);
    u.spec.id = static_cast<uint16_t>(last + 1);
    part->users.push_back(std::move(u));
    a.data.assign(kUserReplyLen, 0);
}

void change_password(CommandCtx &ctx, const KeyCaller &c, Partition &part, const UserCommand &cmd,
                     Answer &a) {
    User *u = part.find(cmd.user);
    if (!u || u->spec.type != cmd.user_type) return fail(a, kUserReplyLen, kHsmNoSuchUser);
    if (u != c.user && !is_officer(c)) return fail(a, kUserReplyLen, kHsmNotAuthorized);
    ClearText password;
    if (!open_block(ctx, c, cmd.second, &password, a)) return;
    u->spec.password = password.text;
    if (cmd.pubkey) {
        u->pubkey = true;
        u->pubkey_block = cmd.pubkey_block;
    }
    a.data.assign(kUserReplyLen, 0);
}

void rename_pco(CommandCtx &ctx, const KeyCaller &c, Partition &part, const UserCommand &cmd,
                Answer &a) {
    if (!c.user || c.user->spec.type != kUserPCO) return fail(a, kUserReplyLen, kHsmNotAuthorized);
    if (cmd.user.empty() || part.find(cmd.user)) return fail(a, kUserReplyLen, kHsmUserExists);
    User *pco = part.find(c.user->spec.id);
    Session *holder = ctx.state.login_holder(*c.session);
    if (holder->login) holder->login->user = cmd.user;
    pco->spec.name = cmd.user;
    a.data.assign(kUserReplyLen, 0);
}

// With a key block and its signature of the data, the key signs the
// user's approvals from then on.
void register_key(CommandCtx &ctx, const KeyCaller &c, Partition &part, const UserCommand &cmd,
                  Answer &a) {
    User *u = part.find(cmd.user);
    if (!u || u->spec.type != cmd.user_type) return fail(a, kUserReplyLen, kHsmNoSuchUser);
    if (u != c.user && !is_officer(c)) return fail(a, kUserReplyLen, kHsmNotAuthorized);
    if (cmd.second.empty()) return fail(a, kUserReplyLen, kHsmInvalidInput);
    if (cmd.pubkey && cmd.signature) {
        std::string why;
        if (!verify_sha256_with_key_block(cmd.pubkey_block, cmd.second.data(), cmd.second.size(),
                                          cmd.signature_block.data(), cmd.signature_block.size(),
                                          &why)) {
            ctx.violation = "quorum key of \"" + cmd.user + "\": " + why;
            return fail(a, kUserReplyLen, kHsmLoginFailure);
        }
        u->quorum_key = cmd.pubkey_block;
        ctx.acted = "quorum key of \"" + cmd.user + "\"";
    }
    u->mofn_key = cmd.second;
    if (cmd.pubkey) u->pubkey = true;
    a.data.assign(kUserReplyLen, 0);
}

// Opcode 9: what the flag bytes ask for.
void change_user(CommandCtx &ctx, const Request &req, Answer &a) {
    UserCommand cmd;
    KeyCaller c;
    Partition *part = nullptr;
    if (!read_user_command(ctx, req, a, &cmd, &c, &part)) return;
    uint32_t what = cmd.flags & ~0x40u;
    if (what == kPassword || what == kWithKey) return change_password(ctx, c, *part, cmd, a);
    if (what == kRename) return rename_pco(ctx, c, *part, cmd, a);
    if (what == kRegisterKey) return register_key(ctx, c, *part, cmd, a);
    malformed(ctx, "user change", "flag bytes " + std::to_string(cmd.flags), a, kUserReplyLen);
}

void delete_user(CommandCtx &ctx, const Request &req, Answer &a) {
    UserCommand cmd;
    KeyCaller c;
    Partition *part = nullptr;
    if (!read_user_command(ctx, req, a, &cmd, &c, &part) || !officer_only(c, a)) return;
    User *u = part->find(cmd.user);
    if (!u || u->spec.type != cmd.user_type) return fail(a, kUserReplyLen, kHsmNoSuchUser);
    if (u->spec.type == kUserPCO) return fail(a, kUserReplyLen, kHsmDeleteDenied);
    if (u == c.user) return fail(a, kUserReplyLen, kHsmLoggedInUser);
    part->users.erase(part->users.begin() + (u - part->users.data()));
    a.data.assign(kUserReplyLen, 0);
}

void put_entry(uint8_t *e, const User &u) {
    put_be32(e, u.spec.id);
    put_be32(e + 4, u.spec.type);
    std::memcpy(e + 8, u.spec.name.data(), std::min(u.spec.name.size(), kUserNameField - 1));
    uint32_t flags =
        (u.failures & 0x3FFFFFFF) | (u.spec.two_factor ? 1u << 30 : 0) | (u.pubkey ? 1u << 31 : 0);
    put_be32(e + 40, flags);
}

// List: the users whose id follows the start, in id order; 183 with the
// count when the outputs cannot hold them.
void list_users(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.data.size() != 28) return malformed(ctx, "list users", "body size", a, kUserListReply);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kUserListReply, &c)) return;
    uint32_t start = get_be32(req.data.data() + 20), asked = get_be32(req.data.data() + 24);
    std::vector<const User *> users;
    for (const User &u : c.part->users)
        if (u.spec.id > start) users.push_back(&u);
    std::sort(users.begin(), users.end(),
              [](const User *x, const User *y) { return x->spec.id < y->spec.id; });
    if (asked && users.size() > asked) users.resize(asked);
    uint32_t room = req.view.rlen > kUserListReply ? req.view.rlen - kUserListReply : 0;
    bool fits = users.size() * kListEntry <= room;
    a.data.assign(kUserListReply + (fits ? users.size() * kListEntry : 0), 0);
    put_be32(a.data.data() + 16, static_cast<uint32_t>(c.part->users.size()));
    put_be32(a.data.data() + 20, static_cast<uint32_t>(users.size()));
    if (!fits) {
        put_be32(a.data.data(), kHsmBufferSmall);
        return;
    }
    for (size_t i = 0; i < users.size(); ++i)
        put_entry(a.data.data() + kUserListReply + i * kListEntry, *users[i]);
}

// User information: the named user's list entry at 16 and the length of its
// attribute template (host order) at 60. The simulator keeps no user
// attributes, so the length is 0 and none follow.
void user_info(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.data.size() != kInfoBody)
        return malformed(ctx, "user info", "body size", a, kInfoReply);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kInfoReply, &c)) return;
    const uint32_t len = get_le32(req.data.data() + 20);
    if (len == 0 || len >= kUserNameField) return fail(a, kInfoReply, kHsmNoSuchUser);
    const char *name = reinterpret_cast<const char *>(req.data.data() + 24);
    const User *u = c.part->find(std::string(name, strnlen(name, len)));
    if (!u) return fail(a, kInfoReply, kHsmNoSuchUser);
    a.data.assign(kInfoReply, 0);
    put_entry(a.data.data() + 16, *u);
}

void login_failures(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.data.size() != kFailureBody)
        return malformed(ctx, "login failure count", "body size", a, kUserReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kUserReplyLen, &c)) return;
    uint32_t type = get_be32(req.data.data());
    const User *u = c.part->find(user_field_text(req.data.data() + 4, kUserNameField));
    if (!u || u->spec.type != type) return fail(a, kUserReplyLen, kHsmNoSuchUser);
    a.data.assign(kUserReplyLen, 0);
    put_be32(a.data.data() + 4, u->failures & 0x3FFFFFFF);
}

void unlock_user(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.data.size() != kUnlockBody)
        return malformed(ctx, "unlock user", "body size", a, kUserReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kUserReplyLen, &c) || !officer_only(c, a)) return;
    const uint8_t *p = req.data.data();
    uint32_t part_len;
    std::memcpy(&part_len, p + 60, 4);  // host order
    std::string partition = user_field_text(p + 64, 16);
    if (part_len != partition.size() || (part_len && partition != c.part->name)) {
        ctx.violation = "unlock names partition \"" + partition + "\"";
        return fail(a, kUserReplyLen, kHsmInvalidPartition);
    }
    User *u = c.part->find(user_field_text(p + 28, kUserNameField));
    if (!u || u->spec.type != get_be32(p + 20)) return fail(a, kUserReplyLen, kHsmNoSuchUser);
    if (!u->locked && !u->failures) return fail(a, kUserReplyLen, kHsmUserNotLocked);
    u->locked = false;
    u->failures = 0;
    a.data.assign(kUserReplyLen, 0);
}

// Set attributes: {name length at 20 and template length at 56, host
// order; the name at 24}, a 12-byte element, then the template, which the
// user keeps as it came. An officer's.
void set_user_attributes(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    if (d.size() < kAttrBody + kAttrElement ||
        d.size() != kAttrBody + kAttrElement + uint64_t{get_le32(d.data() + 56)})
        return malformed(ctx, "set user attributes", "body size", a, kUserReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kUserReplyLen, &c) || !officer_only(c, a)) return;
    const uint32_t len = get_le32(d.data() + 20);
    if (len == 0 || len >= kUserNameField) return fail(a, kUserReplyLen, kHsmNoSuchUser);
    const char *name = reinterpret_cast<const char *>(d.data() + 24);
    User *u = c.part->find(std::string(name, strnlen(name, len)));
    if (!u) return fail(a, kUserReplyLen, kHsmNoSuchUser);
    u->attributes.assign(d.begin() + kAttrBody + kAttrElement, d.end());
    a.data.assign(kUserReplyLen, 0);
}

constexpr CommandRow kUserRows[] = {
    request_row(MSG_CLASS_MGMT, 3, &create_user),
    request_row(MSG_CLASS_MGMT, 9, &change_user),
    request_row(MSG_CLASS_MGMT, 161, &delete_user),
    request_row(MSG_CLASS_MGMT, 253, &list_users),
    request_row(MSG_CLASS_MGMT, 254, &login_failures),
    request_row(MSG_CLASS_MGMT, 264, &user_info),
    request_row(MSG_CLASS_MGMT, 265, &unlock_user),
    request_row(MSG_CLASS_MGMT, 259, &set_user_attributes),
};

}  // namespace

CommandSpan user_commands() {
    return {kUserRows, sizeof kUserRows / sizeof kUserRows[0]};
}

}  // namespace hsmsim

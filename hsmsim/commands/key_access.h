// Who runs a key command and which objects it may name. The caller is the
// request's session (plain: the header's; e2e: the record's), the user
// logged in on it (a worker acts with its master's login) and that user's
// partition. An object is seen when it is in that partition, is not
// tombstoned, and the user owns it or shares it (the HSM's own objects
// every user may use); a session object only from its own registration.
// Loop thread only.
#ifndef HSMSIM_KEY_ACCESS_H
#define HSMSIM_KEY_ACCESS_H

#include "command_table.h"
#include "key_object.h"

namespace hsmsim {

constexpr uint16_t kOpChangeUser = 9;
constexpr uint32_t kHsmAccessDenied = 0xC6, kHsmNotAuthorized = 0xA7,
                   kHsmSessionKeyTombstone = 0x101, kHsmNotTombstoned = 0x102,
                   kHsmTombstoned = 0x103, kHsmKcvMismatch = 0x127, kHsmHandleInUse = 0xAC;

struct KeyCaller {
    Session *session = nullptr;
    Registration *reg = nullptr;
    Partition *part = nullptr;
    const User *user = nullptr;
    uint16_t user_id() const { return user ? user->spec.id : 0; }
    bool is_crypto_user() const { return user && user->spec.type == kUserCU; }
};

// The caller of `req`, or false with `a` failed (a reply of `len` bytes):
// 0x8B for a session that is not the registration's, 0xA0 without a login.
// A node that counts registrations as logged in lets a session without a
// login through with no user. A session an unlock by challenge restricted
// takes only the unlocked officer's password change (9), else 0xA7.
bool key_caller(CommandCtx &ctx, const Request &req, Answer &a, size_t len, KeyCaller *out);

// While an initialisation awaits its end (149), the session that sent a
// request of the connection's registration, without a login and no user:
// nobody can have logged in to the new partition yet. False otherwise.
bool initialisation_caller(CommandCtx &ctx, const Request &req, KeyCaller *out);

// The caller of an administration command: a crypto officer (CO or PCO)
// logged in; 0xA7 for other users.
bool officer_caller(CommandCtx &ctx, const Request &req, Answer &a, size_t len, KeyCaller *out);

// A body of at least `size` bytes; otherwise refused as malformed.
bool body_at_least(CommandCtx &ctx, const Request &req, size_t size, const char *what, Answer &a,
                   size_t len);

// Key objects are made by crypto users only (0xA7 for the others).
bool may_create(const KeyCaller &c, Answer &a, size_t len);

bool seen_by(const KeyCaller &c, const KeyObject &o);

// The object `handle` names (bits 16-0) when the caller sees it; null with
// `a` failed (0xA8) otherwise.
KeyObject *named_object(CommandCtx &ctx, const KeyCaller &c, uint64_t handle, Answer &a,
                        size_t len);

// Changing or removing an object is its owner's alone (0xC6); the HSM's
// own objects are nobody's.
bool owned(const KeyCaller &c, const KeyObject &o, Answer &a, size_t len);

// The size of output `index` of a command whose other outputs take
// `others` bytes: a plain request's descriptors tell it; a record gives only
// the total, less the others.
uint32_t output_capacity(const RequestView &v, size_t index, uint32_t others);

// Gives a new object its place: a number of this node, its owning node, and
// for a session object the session and registration that made it. 0xAB
// when the node has no number left.
uint32_t place_new_object(CommandCtx &ctx, const KeyCaller &c, KeyObject *obj);

// A refused body: the violation noted and 0x81 answered.
void malformed(CommandCtx &ctx, const char *what, const std::string &why, Answer &a, size_t len);

}  // namespace hsmsim

#endif

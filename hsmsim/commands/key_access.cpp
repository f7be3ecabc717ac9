// The caller of a key command and the objects it sees.
#include "key_access.h"

#include "key_factory.h"

namespace hsmsim {

// Settles the session first, then an unlock restriction, then the login, and fills out only when
// it returns true. True does not promise a user: out->user can still be null, so code that needs
// one must test it.
bool key_caller(CommandCtx &ctx, const Request &req, Answer &a, size_t len, KeyCaller *out) {
    Registration *reg = ctx.conn.reg.get();
    Session *s = reg ? ctx.state.find_session(req.view.session, *reg) : nullptr;
    if (!s) {
        ctx.violation = "key command on session " + std::to_string(req.view.session);
        fail(a, len, kHsmInvalidSession);
        return false;
    }
    // Tested before the login, because a restricted session takes its user from the restriction
    // and returns without reaching acts_logged_in.
    if (!s->restricted_user.empty()) {
        // After an unlock by challenge: only the officer's password change.
        if (req.view.opcode != kOpChangeUser) {
            fail(a, len, kHsmNotAuthorized);
            return false;
        }
        out->session = s;
        out->reg = reg;
        out->part = &ctx.state.partition(reg->partition);
        out->user = out->part->find(s->restricted_user);
        return true;
    }
    if (!acts_logged_in(ctx, *s)) {
        fail(a, len, kHsmNotLoggedIn);
        return false;
    }
    const Login *login = ctx.state.login_of(*s);
    out->session = s;
    out->reg = reg;
    out->part = &ctx.state.partition(reg->partition);
    out->user = login ? out->part->find(login->user) : nullptr;
    return true;
}

bool officer_caller(CommandCtx &ctx, const Request &req, Answer &a, size_t len, KeyCaller *out) {
    // key_caller has already written its refusal here, so a is left alone. Past this line out
    // stays filled even when the officer check fails; a null user fails it too.
    if (!key_caller(ctx, req, a, len, out)) return false;
    if (out->user && (out->user->spec.type == kUserCO || out->user->spec.type == kUserPCO))
        return true;
    fail(a, len, kHsmNotAuthorized);
    return false;
}

// Takes no Answer, so on false the caller still has to choose the reply.
bool initialisation_caller(CommandCtx &ctx, const Request &req, KeyCaller *out) {
    if (!ctx.state.admin.init_pending) return false;
    Registration *reg = ctx.conn.reg.get();
    Session *s = reg ? ctx.state.find_session(req.view.session, *reg) : nullptr;
    if (!s) return false;
    out->session = s;
    out->reg = reg;
    out->part = &ctx.state.partition(reg->partition);
    out->user = nullptr;
    return true;
}

bool body_at_least(CommandCtx &ctx, const Request &req, size_t size, const char *what, Answer &a,
                   size_t len) {
    if (req.data.size() >= size) return true;
    malformed(ctx, what, "body of " + std::to_string(req.data.size()) + " bytes", a, len);
    return false;
}

bool may_create(const KeyCaller &c, Answer &a, size_t len) {
    if (c.is_crypto_user()) return true;
    fail(a, len, kHsmNotAuthorized);
    return false;
}

bool seen_by(const KeyCaller &c, const KeyObject &o) {
    if (o.tombstoned || !o.may_use(c.user_id())) return false;
    return o.token || (c.reg && o.registration == c.reg->id);
}

KeyObject *named_object(CommandCtx &ctx, const KeyCaller &c, uint64_t handle, Answer &a,
                        size_t len) {
    // An object that exists but is hidden gets the same answer as one that does not exist, so the
    // reply does not tell them apart.
    KeyObject *o = ctx.state.find_object(c.part->name, handle);
    if (o && seen_by(c, *o)) return o;
    fail(a, len, kHsmInvalidHandle);
    return nullptr;
}

bool owned(const KeyCaller &c, const KeyObject &o, Answer &a, size_t len) {
    // user_id() is 0 for a caller without a user; without the first test such a caller would match
    // objects whose owner is 0.
    if (o.owner != 0 && o.owner == c.user_id()) return true;
    fail(a, len, kHsmAccessDenied);
    return false;
}

uint32_t output_capacity(const RequestView &v, size_t index, uint32_t others) {
    if (!v.outs.empty()) return index < v.outs.size() ? v.outs[index] : 0;
    // With rlen 500 and others 20 this gives 480; with rlen 10 it gives 0, where a bare
    // subtraction would wrap to a huge capacity.
    return v.rlen > others ? v.rlen - others : 0;
}

void malformed(CommandCtx &ctx, const char *what, const std::string &why, Answer &a, size_t len) {
    ctx.violation = std::string(what) + ": " + why;
    fail(a, len, kHsmInvalidInput);
}

// Gives a new object its place: a number of this node, its owning node, and
// for a session object the session and registration that made it. 0xAB
// when the node has no number left.
uint32_t place_new_object(CommandCtx &ctx, const KeyCaller &c, KeyObject *obj) {
    obj->number = ctx.state.new_object_number();
    if (!obj->number) return kHsmObjectsFull;
    obj->owner_node = ctx.state.node_id();
    if (!obj->token) {
        obj->session = c.session->handle;
        obj->registration = c.reg->id;
    }
    // Stored last, once number, node and registration are set, since seen_by compares the
    // registration of session objects. A full node returns earlier and stores nothing.
    ctx.state.store_object(c.part->name, *obj);
    return 0;
}

}  // namespace hsmsim

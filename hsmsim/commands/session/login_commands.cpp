// Login commands: login (13), logout (14) and authorize user (266). A
// password reaches the HSM only as a password block under the
// registration's PEK; the user's failure count and lock live in the node's
// model. Handlers run on the node's loop thread.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "admin_replies.h"
#include "byte_order.h"
#include "command_bodies.h"
#include "command_table.h"
#include "password_block.h"
#include "signature_check.h"

namespace hsmsim {

namespace {

constexpr size_t kLoginReplyLen = 152, kLogoutReplyLen = 16;

// A password recovered from a block, wiped when it goes.
struct ClearPassword {
    std::string text;
    ~ClearPassword() {
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

bool all_zero(const Bytes &b) {
    for (uint8_t c : b)
        if (c) return false;
    return true;
}

// The credentials of a login or a user authorization, checked in this order:
// the user (163 when unknown or of another type), its lock (164), the second
// factor a FIPS-3 node or a two-factor user needs (163), the block (163),
// the password (163, counting a failure and locking the user at the
// partition's limit). 0 with the user's failures cleared when all hold.
struct Credentials {
    const std::string &user;
    uint32_t user_type;  // 0: the user's own, whatever it is
    const Bytes &block;
    bool factor_sent;  // flagged and not all zero
    uint32_t session;  // the id the block must name
};

uint32_t check_credentials(CommandCtx &ctx, Registration &reg, const Credentials &c) {
    Partition &part = ctx.state.partition(reg.partition);
    User *u = part.find(c.user);
    if (!u || (c.user_type && u->spec.type != c.user_type)) {
        ctx.violation = "no user \"" + c.user + "\" of type " + user_type_name(c.user_type);
        return kHsmLoginFailure;
    }
    if (u->locked) return kHsmUserLocked;
    if ((hsm_fips_state(ctx) == 3 || u->spec.two_factor) && !c.factor_sent) {
        ctx.violation = "login of \"" + c.user + "\" without the second-factor block";
        return kHsmLoginFailure;
    }
    ClearPassword given;
    std::string why;
    if (!open_password_block(reg.pek, c.block, c.session, reg.nonce, &given.text, &why)) {
        ctx.violation = "login of \"" + c.user + "\": " + why;
        return kHsmLoginFailure;
    }
    if (!password_matches(given.text, u->spec.password)) {
        if (++u->failures >= part.login_fail_limit) u->locked = true;
        return kHsmLoginFailure;
    }
    u->failures = 0;
    return 0;
}

// A second factor is the smart-card's signature of the password block: by
// the key the user was made with, else by the node's key for the smart-card
// utility when it knows one.
bool second_factor_verifies(CommandCtx &ctx, const std::string &user, const Bytes &block,
                            const Bytes &factor) {
    const Registration *reg = ctx.conn.reg.get();
    const User *u = reg ? ctx.state.partition(reg->partition).find(user) : nullptr;
    std::string why;
    bool ok = false;
    if (u && !u->pubkey_block.empty())
        ok = verify_sha256_with_key_block(u->pubkey_block, block.data(), block.size(),
                                          factor.data(), factor.size(), &why);
    else if (ctx.cfg.second_factor_key.empty())
        return true;
    else
        ok = verify_sha256_signature(ctx.cfg.second_factor_key, block, factor, &why);
    if (ok) {
        ctx.acted = "second factor of \"" + user + "\" verified";
        return true;
    }
    ctx.violation = "second factor of \"" + user + "\": " + why;
    return false;
}

// A fresh login nonce as long as the registration nonce, answered as a u16
// length at 16 and the bytes from 24.
void answer_login_nonce(Registration &reg, Answer &a) {
    size_t n = reg.nonce.size();
    reg.login_nonce.assign(n, 0);
    if (n) RAND_bytes(reg.login_nonce.data(), static_cast<int>(n));
    a.data.assign(kLoginReplyLen, 0);
    put_be16(a.data.data() + 16, static_cast<uint16_t>(n));
    std::copy(reg.login_nonce.begin(), reg.login_nonce.end(), a.data.begin() + 24);
}

Session *named_session(CommandCtx &ctx, uint32_t handle, Answer &a, size_t len) {
    Registration *reg = ctx.conn.reg.get();
    Session *s = reg ? ctx.state.find_session(handle, *reg) : nullptr;
    if (s) return s;
    ctx.violation = "request names session " + std::to_string(handle);
    fail(a, len, kHsmInvalidSession);
    return nullptr;
}

// Login: a second-factor CU comes as type 1 with the flag. A user type
// already logged in on the session gives 159, another type 158.
void login(CommandCtx &ctx, const Request &req, Answer &a) {
    LoginBody b;
    std::string why;
    if (!parse_login(req.data, &b, &why)) {
        ctx.violation = "login: " + why;
        return fail(a, kLoginReplyLen, kHsmInvalidInput);
    }
    Session *s = named_session(ctx, b.session, a, kLoginReplyLen);
    if (!s) return;
    if (b.user_type < kUserCU || b.user_type > kUserPRECO)
        return fail(a, kLoginReplyLen, kHsmInvalidUserType);
    Registration &reg = *ctx.conn.reg;
    bool factor = b.second_factor && !all_zero(b.factor);
    if (factor && !second_factor_verifies(ctx, b.user, b.password, b.factor))
        return fail(a, kLoginReplyLen, kHsmLoginFailure);
    uint32_t status =
        check_credentials(ctx, reg, {b.user, b.user_type, b.password, factor, b.session});
    if (status) return fail(a, kLoginReplyLen, status);
    Session *holder = ctx.state.login_holder(*s);
    if (holder->login)
        return fail(
            a, kLoginReplyLen,
            holder->login->user_type == b.user_type ? kHsmUserLoggedIn : kHsmOtherUserLoggedIn);
    holder->login = Login{b.user_type, b.user};
    answer_login_nonce(reg, a);
}

// Logout on any session of the registration ends the login that session
// acts with (a worker's is its master's).
void logout(CommandCtx &ctx, const Request &req, Answer &a) {
    uint32_t handle = 0;
    std::string why;
    if (!parse_session_body(req.data, &handle, &why)) {
        ctx.violation = "logout: " + why;
        return fail(a, kLogoutReplyLen, kHsmInvalidInput);
    }
    Session *s = named_session(ctx, handle, a, kLogoutReplyLen);
    if (!s) return;
    Session *holder = ctx.state.login_holder(*s);
    if (!holder->login) return fail(a, kLogoutReplyLen, kHsmNotLoggedIn);
    ctx.state.end_login(*holder);
    a.data.assign(kLogoutReplyLen, 0);
}

// Authorize user: the block as for a login, and the request's nonce must be
// the last login nonce issued to the registration. The key is authorized
// for one use on the named session; a fresh login nonce is answered.
void authorize_user(CommandCtx &ctx, const Request &req, Answer &a) {
    AuthorizeUserBody b;
    std::string why;
    if (!parse_authorize_user(req.data, &b, &why)) {
        ctx.violation = "authorize user: " + why;
        return fail(a, kLoginReplyLen, kHsmInvalidInput);
    }
    Session *s = named_session(ctx, b.session, a, kLoginReplyLen);
    if (!s) return;
    Registration &reg = *ctx.conn.reg;
    if (reg.login_nonce.empty() || b.nonce != reg.login_nonce) {
        ctx.violation = "authorize user with a nonce that is not the last login nonce";
        return fail(a, kLoginReplyLen, kHsmLoginFailure);
    }
    bool factor =
        b.second_factor && b.signature.size() == kSecondFactorLen && !all_zero(b.signature);
    if (factor && !second_factor_verifies(ctx, b.user, b.password, b.signature))
        return fail(a, kLoginReplyLen, kHsmLoginFailure);
    if (b.alternate) {
        std::string why = "no certificate to check it with";
        if (ctx.cfg.mutual_auth_cert.empty() ||
            !verify_sha256_signature(ctx.cfg.mutual_auth_cert, b.password, b.signature, &why)) {
            ctx.violation = "authorize user \"" + b.user + "\": mutual-authentication " + why;
            return fail(a, kLoginReplyLen, kHsmLoginFailure);
        }
        ctx.acted = "mutual-authentication signature of \"" + b.user + "\" verified";
    }
    uint32_t status = check_credentials(ctx, reg, {b.user, 0, b.password, factor, b.session});
    if (status) return fail(a, kLoginReplyLen, status);
    reg.authorized.push_back(AuthorizedUse{b.key, b.session, b.context});
    answer_login_nonce(reg, a);
}

constexpr CommandRow kLoginRows[] = {
    request_row(MSG_CLASS_MGMT, 13, &login),
    request_row(MSG_CLASS_MGMT, 14, &logout),
    request_row(MSG_CLASS_MGMT, 266, &authorize_user),
};

}  // namespace

CommandSpan login_commands() {
    return {kLoginRows, sizeof kLoginRows / sizeof kLoginRows[0]};
}

}  // namespace hsmsim

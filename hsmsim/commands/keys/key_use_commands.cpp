// Operations with stored keys: sign (49) and verify (50) by the sign
// mechanisms, ECDH into a context (51), export of a public key (31), and
// FIPS random data (class 2, opcode 5). A key must carry the usage
// attribute of its operation (0x119 otherwise). Handlers run on the node's
// loop thread over the node's model.
#include <openssl/rand.h>

#include <algorithm>

#include "byte_order.h"
#include "command_table.h"
#include "key_access.h"
#include "key_bodies.h"
#include "key_material.h"
#include "key_ops.h"

namespace hsmsim {

namespace {

constexpr size_t kKeyUseReplyLen = 16, kMaxRandom = 8000;

// The key of an operation: seen by the caller, of one of `classes`, with
// the usage attribute `usage` set.
KeyObject *usable_key(CommandCtx &ctx, const KeyCaller &c, uint64_t handle,
                      std::initializer_list<uint32_t> classes, uint32_t usage, Answer &a) {
    KeyObject *obj = named_object(ctx, c, handle, a, kKeyUseReplyLen);
    if (!obj) return nullptr;
    if (std::find(classes.begin(), classes.end(), obj->key_class) == classes.end() ||
        (!obj->pkey && usage)) {
        fail(a, kKeyUseReplyLen, kHsmKeyNotValid);
        return nullptr;
    }
    if (usage && !obj->is_true(usage)) {
        fail(a, kKeyUseReplyLen, kHsmNotPermitted);
        return nullptr;
    }
    return obj;
}

// The reply with a length at 12-15 and the bytes behind it, or 183 with the
// length alone when the caller's room is too small.
void sized_answer(const Request &req, Answer &a, const AttrBytes &bytes, size_t extra = 0) {
    uint32_t room = output_capacity(req.view, 1, kKeyUseReplyLen);
    if (bytes.size() > room) {
        fail(a, kKeyUseReplyLen, kHsmBufferSmall);
        put_be32(a.data.data() + 12, static_cast<uint32_t>(bytes.size()));
        return;
    }
    a.data.assign(kKeyUseReplyLen, 0);
    put_be32(a.data.data() + 12, static_cast<uint32_t>(bytes.size()));
    a.data.insert(a.data.end(), bytes.begin(), bytes.end());
    if (bytes.size() + extra <= room) a.data.resize(a.data.size() + extra, 0);
}

void sign(CommandCtx &ctx, const Request &req, Answer &a) {
    SignBody b;
    std::string why;
    if (!parse_sign(req.data, false, &b, &why))
        return malformed(ctx, "sign", why, a, kKeyUseReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kKeyUseReplyLen, &c)) return;
    KeyObject *key = usable_key(ctx, c, b.handle, {kClassPrivate}, attrid::kSign, a);
    if (!key) return;
    AttrBytes sig;
    if (uint32_t rc = sign_message(b.mechanism, key->pkey, key->key_type, b.message, &sig))
        return fail(a, kKeyUseReplyLen, rc);
    sized_answer(req, a, sig);
}

void verify(CommandCtx &ctx, const Request &req, Answer &a) {
    SignBody b;
    std::string why;
    if (!parse_sign(req.data, true, &b, &why))
        return malformed(ctx, "verify", why, a, kKeyUseReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kKeyUseReplyLen, &c)) return;
    KeyObject *key =
        usable_key(ctx, c, b.handle, {kClassPublic, kClassPrivate}, attrid::kVerify, a);
    if (!key) return;
    if (uint32_t rc = verify_message(b.mechanism, key->pkey, key->key_type, b.message, b.signature))
        return fail(a, kKeyUseReplyLen, rc);
    a.data.assign(kKeyUseReplyLen, 0);
}

// 51: the shared secret stays in the request's context, which must be one
// of the caller's registration.
void ecdh(CommandCtx &ctx, const Request &req, Answer &a) {
    EcdhBody b;
    std::string why;
    if (!parse_ecdh(req.data, &b, &why)) return malformed(ctx, "ECDH", why, a, kKeyUseReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kKeyUseReplyLen, &c)) return;
    if (!ctx.state.context_session(req.view.context, *c.reg))
        return fail(a, kKeyUseReplyLen, kHsmInvalidHandle);
    // The key's kind first, then its usage: an RSA key is no ECDH key
    // whatever its attributes say.
    KeyObject *key = usable_key(ctx, c, b.handle, {kClassPrivate}, 0, a);
    if (!key) return;
    if (key->key_type != kTypeEc || !key->pkey) return fail(a, kKeyUseReplyLen, kHsmKeyNotValid);
    if (!key->is_true(attrid::kDerive)) return fail(a, kKeyUseReplyLen, kHsmNotPermitted);
    SecretBytes secret;
    if (uint32_t rc = ecdh_secret(key->pkey, b.peer, &secret)) return fail(a, kKeyUseReplyLen, rc);
    ctx.state.set_context_secret(req.view.context, std::move(secret));
    a.data.assign(kKeyUseReplyLen, 0);
}

// 31: the public key in the form the tools read (see export_public), then
// one zero byte when there is room for it.
void export_public_key(CommandCtx &ctx, const Request &req, Answer &a) {
    uint64_t handle = 0;
    std::string why;
    if (!parse_handle_body(req.data, &handle, &why))
        return malformed(ctx, "export public key", why, a, kKeyUseReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kKeyUseReplyLen, &c)) return;
    KeyObject *key = usable_key(ctx, c, handle, {kClassPublic, kClassPrivate}, 0, a);
    if (!key) return;
    AttrBytes out = key->pkey ? export_public(key->pkey, key->key_type)
                              : AttrBytes(key->value.begin(), key->value.end());
    if (out.empty()) return fail(a, kKeyUseReplyLen, kHsmKeyNotValid);
    sized_answer(req, a, out, 1);
}

// FIPS random data: the output is the random bytes alone, at most 8000.
void fips_random(CommandCtx &ctx, const Request &req, Answer &a) {
    Registration *reg = ctx.conn.reg.get();
    if (!reg || !ctx.state.find_session(req.view.session, *reg)) {
        ctx.violation = "random on session " + std::to_string(req.view.session);
        return fail(a, req.view.rlen, kHsmInvalidSession);
    }
    if (!req.data.empty() || req.view.rlen == 0 || req.view.rlen > kMaxRandom) {
        ctx.violation = "random of " + std::to_string(req.view.rlen) + " bytes with " +
                        std::to_string(req.data.size()) + " input bytes";
        return fail(a, req.view.rlen, kHsmInvalidInput);
    }
    a.data.assign(req.view.rlen, 0);
    if (RAND_bytes(a.data.data(), static_cast<int>(a.data.size())) != 1)
        fail(a, req.view.rlen, 0x80);
}

constexpr CommandRow kKeyUseRows[] = {
    request_row(MSG_CLASS_MGMT, 49, &sign),
    request_row(MSG_CLASS_MGMT, 50, &verify),
    request_row(MSG_CLASS_MGMT, 51, &ecdh),
    request_row(MSG_CLASS_MGMT, 31, &export_public_key),
    request_row(MSG_CLASS_CONTEXT, 5, &fips_random),
};

}  // namespace

CommandSpan key_use_commands() {
    return {kKeyUseRows, sizeof kKeyUseRows / sizeof kKeyUseRows[0]};
}

}  // namespace hsmsim

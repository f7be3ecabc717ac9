// A crypto officer's unlock by challenge: 77 issues a 176-byte challenge
// for a named officer, signed by the key of the node's partition
// certificate; 76 takes the partition owner's signature of it (SHA-256,
// PKCS#1 v1.5 for an RSA owner key, ECDSA for an EC one), unlocks the
// officer and restricts the session to that officer's password change.
// Neither needs a login. Loop thread only.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "byte_order.h"
#include "command_table.h"
#include "key_access.h"
#include "node_certs.h"

namespace hsmsim {

namespace {

// The 196-byte record is a 16-byte head, the challenge at 16-191, the signature length at 192-193
// and two zero bytes. In request 76 the length fills the last two bytes of the 52-byte fixed part,
// so the signature starts at 52.
constexpr size_t kChallengeBody = 56, kUnlockBody = 52, kUnlockNameField = 32, kRecordLen = 196,
                 kChallengeAt = 16, kChallengeLen = 176, kSigLenAt = 192, kCapacityAt = 54,
                 kSignatureLenAt = 50;
constexpr uint32_t kHsmNoSuchUser = 0xCE;

// The name ends at the first NUL or after 32 bytes, so one filling the field needs no terminator.
// Callers check the body size first, as this reads without a bound of its own.
std::string name_in(const uint8_t *p) {
    return std::string(reinterpret_cast<const char *>(p),
                       strnlen(reinterpret_cast<const char *>(p), kUnlockNameField));
}

// The session comes from the request's handle, not from the body. On null the failure is already
// in the answer, so callers just return.
Session *request_session(CommandCtx &ctx, const Request &req, Answer &a, size_t len) {
    Registration *reg = ctx.conn.reg.get();
    Session *s = reg ? ctx.state.find_session(req.view.session, *reg) : nullptr;
    if (!s) {
        ctx.violation = "officer unlock on session " + std::to_string(req.view.session);
        fail(a, len, kHsmInvalidSession);
    }
    return s;
}

// Null covers both an unknown name and a user of another type, so both get the same status.
const User *officer(CommandCtx &ctx, Session &s, const std::string &name) {
    const User *u = ctx.state.partition(s.reg->partition).find(name);
    return u && (u->spec.type == kUserCO || u->spec.type == kUserPCO) ? u : nullptr;
}

bool sign_challenge(CommandCtx &ctx, const Bytes &challenge, Bytes *sig) {
    EVP_PKEY *key = node_cert_key(ctx);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t n = 0;
    if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &n, challenge.data(), challenge.size()) != 1)
        return false;
    // The first EVP_DigestSign call gives only an upper bound. An ECDSA signature can come out
    // shorter, hence the resize to the length really written.
    sig->assign(n, 0);
    if (EVP_DigestSign(md.get(), sig->data(), &n, challenge.data(), challenge.size()) != 1)
        return false;
    sig->resize(n);
    return true;
}

bool owner_signed(CommandCtx &ctx, const Bytes &challenge, const uint8_t *sig, size_t len) {
    auto it = ctx.state.admin.certs.find(kOwnerCertType);
    if (it == ctx.state.admin.certs.end()) return false;
    // d2i_X509 advances the pointer it is given, so it gets a local copy.
    const uint8_t *p = it->second.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(it->second.size()));
    EVP_PKEY *key = x ? X509_get0_pubkey(x) : nullptr;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = key && md &&
              EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(md.get(), sig, len, challenge.data(), challenge.size()) == 1;
    // The key is borrowed from the certificate, which therefore has to outlive the verification.
    X509_free(x);
    return ok;
}

// 77: {name (32); ...; BE u16 signature room at 54} -> the 196-byte record
// (challenge at 16, BE u16 signature length at 192), then the signature.
void get_challenge(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.data.size() != kChallengeBody)
        return malformed(ctx, "officer challenge", "body size", a, kRecordLen);
    Session *s = request_session(ctx, req, a, kRecordLen);
    if (!s) return;
    const std::string name = name_in(req.data.data());
    if (!officer(ctx, *s, name)) return fail(a, kRecordLen, kHsmNoSuchUser);
    Bytes challenge(kChallengeLen), sig;
    if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1 ||
        !sign_challenge(ctx, challenge, &sig))
        return fail(a, kRecordLen, kHsmInternal);
    const size_t room = get_be16(req.data.data() + kCapacityAt);
    // Tested before the session changes, so a refused request leaves an earlier challenge usable.
    // A 256-byte signature needs a room of at least 256 and makes a 452-byte answer.
    if (sig.size() > room) return fail(a, kRecordLen, kHsmBufferSmall);
    // A session holds one challenge, bound to one name; a new 77 replaces both.
    s->co_challenge = challenge;
    s->co_challenge_user = name;
    a.data.assign(kRecordLen, 0);
    std::memcpy(a.data.data() + kChallengeAt, challenge.data(), kChallengeLen);
    put_be16(a.data.data() + kSigLenAt, static_cast<uint16_t>(sig.size()));
    a.data.insert(a.data.end(), sig.begin(), sig.end());
}

// 76: {name (32); ...; BE u16 signature length at 50}, then the signature.
void unlock_officer(CommandCtx &ctx, const Request &req, Answer &a) {
    // This minimum also keeps the subtraction below from wrapping: a 308-byte body must state a
    // signature length of 256.
    if (req.data.size() < kUnlockBody) return malformed(ctx, "officer unlock", "body size", a, 0);
    Session *s = request_session(ctx, req, a, 0);
    if (!s) return;
    const std::string name = name_in(req.data.data());
    const size_t sig_len = get_be16(req.data.data() + kSignatureLenAt);
    if (sig_len != req.data.size() - kUnlockBody)
        return malformed(ctx, "officer unlock", "signature length", a, 0);
    if (s->co_challenge.empty() || s->co_challenge_user != name) return fail(a, 0, kHsmBadState);
    // Looked up again because the user may have changed since the challenge was issued.
    const User *u = officer(ctx, *s, name);
    if (!u) return fail(a, 0, kHsmNoSuchUser);
    const bool ok = owner_signed(ctx, s->co_challenge, req.data.data() + kUnlockBody, sig_len);
    // Cleared before the result is tested, so a challenge gets one verification; after a wrong
    // signature the officer needs a new 77.
    s->co_challenge.clear();
    if (!ok) return fail(a, 0, kHsmLoginFailure);
    // The same lookup just succeeded in officer(), which returns a const pointer; this one is for
    // writing.
    User *unlocked = ctx.state.partition(s->reg->partition).find(name);
    unlocked->locked = false;
    // With the old count left in place, the next wrong password would reach the partition's limit
    // and lock the officer again.
    unlocked->failures = 0;
    s->restricted_user = name;
    ctx.acted = "officer \"" + name + "\" unlocked";
}

constexpr CommandRow kCoUnlockRows[] = {
    request_row(MSG_CLASS_MGMT, 77, &get_challenge),
    request_row(MSG_CLASS_MGMT, 76, &unlock_officer),
};

}  // namespace

CommandSpan co_unlock_commands() {
    return {kCoUnlockRows, sizeof kCoUnlockRows / sizeof kCoUnlockRows[0]};
}

}  // namespace hsmsim

// Certificate authentication between two partitions (class 9 sub-commands
// 6, 7, 8) and the cloning that follows it (80-83). Validation checks the
// peer's chain against the cluster's CA key and exchanges ephemeral P-256
// points; the agreed key is SHA-256 over the shared secret, the source's
// random and the target's. Cloning carries the source partition's masking
// key to the target sealed with AES-256-GCM under the agreed key (the two
// start blobs authenticated), so both partitions end with one masking key.
// Handlers run on the node's loop thread.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "admin_replies.h"
#include "byte_order.h"
#include "cert_agreement.h"
#include "node_certs.h"

namespace hsmsim {

namespace {

constexpr uint16_t kHasPeerRandom = 1, kHasPeerKx = 2, kWantsRandom = 4, kWantsKx = 8;
constexpr size_t kCloneWordLen = 4, kCloneRandomLen = 64, kCloneBodyLen = 28, kCloneReplyLen = 20,
                 kStartLen = 32, kNonceLen = 12, kTagLen = 16, kMaxBlob = 2048;
constexpr uint32_t kHsmCertRefused = 0x81;

bool new_ephemeral(CloneState &c) {
    return agreement_ephemeral(&c.ephemeral, &c.own_kx);
}

bool agree(CloneState &c, const uint8_t *peer, size_t peer_len) {
    return agreement_key(c.ephemeral.get(), peer, peer_len, c.source_random, c.target_random,
                         &c.agreed);
}

// 6: {u32 chain length; chain; [peer random]; [u32 length; peer point]}.
// On the target (no peer point): keeps the source's random and answers its
// own random and point. On the source (with the target's point): the
// agreement completes with the random sub-command 5 gave.
void validate(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!header_session_ok(ctx, req, a)) return;
    const Bytes &d = req.data;
    uint16_t mask = req.view.param2;
    size_t at = 0;
    auto take = [&](size_t n) {
        const uint8_t *p = at + n <= d.size() ? d.data() + at : nullptr;
        at += n;
        return p;
    };
    const uint8_t *word = take(kCloneWordLen);
    size_t chain_len = word ? get_be32(word) : 0;
    const uint8_t *chain = take(chain_len);
    const uint8_t *random = mask & kHasPeerRandom ? take(kCloneRandomLen) : nullptr;
    const uint8_t *kx_word = mask & kHasPeerKx ? take(kCloneWordLen) : nullptr;
    size_t kx_len = kx_word ? get_be32(kx_word) : 0;
    const uint8_t *kx = kx_word ? take(kx_len) : nullptr;
    if (!word || !chain || at != d.size() || !random || ((mask & kHasPeerKx) && !kx))
        return refuse(ctx, a, kHsmInvalidInput, "validation request that does not parse");
    if (!chain_verifies(ctx, chain, chain_len))
        return refuse(ctx, a, kHsmCertRefused, "peer chain not issued by the cluster's CA");
    AdminState &ad = ctx.state.admin;
    // A run begins with the target's validation: the node's earlier runs
    // end. The source's keeps the target's state only when that is this
    // run's (a partition cloning to itself), known by the source's random.
    if (!kx)
        ad.clone.clear();
    else if (ad.clone.as_target.source_random != ad.source_random)
        ad.clone.as_target.clear();
    CloneState &c = kx ? ad.clone.as_source : ad.clone.as_target;
    c.clear();
    if (!new_ephemeral(c)) return refuse(ctx, a, kHsmBadState, "no ephemeral key");
    if (kx) {  // the source, answering the target
        if (ad.source_random.size() != kCloneRandomLen)
            return refuse(ctx, a, kHsmBadState, "validation on the source before its random");
        c.source = true;
        c.source_random = ad.source_random;
        c.target_random.assign(random, random + kCloneRandomLen);
        if (!agree(c, kx, kx_len)) return refuse(ctx, a, kHsmInvalidInput, "peer point refused");
    } else {  // the target
        c.source_random.assign(random, random + kCloneRandomLen);
        if (mask & kWantsRandom) {
            c.target_random.assign(kCloneRandomLen, 0);
            RAND_bytes(c.target_random.data(), static_cast<int>(kCloneRandomLen));
        } else if (ad.source_random.size() == kCloneRandomLen) {
            // Not asked for its random (the smart card's exchange): the one
            // sub-command 5 gave, which the host sends the peer.
            c.target_random = ad.source_random;
        } else {
            return refuse(ctx, a, kHsmBadState, "validation without a random");
        }
    }
    a.data.clear();
    if (mask & kWantsRandom)
        a.data.insert(a.data.end(), c.target_random.begin(), c.target_random.end());
    if (mask & kWantsKx) {
        size_t head = a.data.size();
        a.data.resize(head + kCloneWordLen);
        put_be32(a.data.data() + head, static_cast<uint32_t>(c.own_kx.size()));
        size_t room = req.view.rlen > a.data.size() ? req.view.rlen - a.data.size() : 0;
        a.data.insert(a.data.end(), c.own_kx.begin(),
                      c.own_kx.begin() + std::min(room, c.own_kx.size()));
    }
}

// 7: the source's point {length word; point}.
void source_kx(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!header_session_ok(ctx, req, a)) return;
    const CloneState &c = ctx.state.admin.clone.as_source;
    if (!c.source || c.own_kx.empty())
        return refuse(ctx, a, kHsmBadState, "source key exchange before the validation");
    a.data.assign(kCloneWordLen, 0);
    put_be32(a.data.data(), static_cast<uint32_t>(c.own_kx.size()));
    size_t room = req.view.rlen > kCloneWordLen ? req.view.rlen - kCloneWordLen : 0;
    a.data.insert(a.data.end(), c.own_kx.begin(),
                  c.own_kx.begin() + std::min(room, c.own_kx.size()));
}

// 8: the target completes the agreement with the source's point.
void target_kx(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!header_session_ok(ctx, req, a)) return;
    CloneState &c = ctx.state.admin.clone.as_target;
    if (c.source || !c.ephemeral || !c.agreed.empty())
        return refuse(ctx, a, kHsmBadState, "target key exchange out of order");
    if (!agree(c, req.data.data(), req.data.size()))
        return refuse(ctx, a, kHsmInvalidInput, "source point refused");
    a.data.clear();
}

// The cloning answer: {reply word; length at 16} and the blob cut to the
// caller's output.
void answer_blob(const Request &req, Answer &a, const Bytes &blob) {
    a.data.assign(kCloneReplyLen, 0);
    put_be32(a.data.data() + 16, static_cast<uint32_t>(blob.size()));
    size_t room = req.view.rlen > kCloneReplyLen ? req.view.rlen - kCloneReplyLen : 0;
    a.data.insert(a.data.end(), blob.begin(), blob.begin() + std::min(room, blob.size()));
}

// The caller's data of a cloning body {handle at 12; partition at 16;
// length at 20; 4 zero}; null when the request does not describe it.
const uint8_t *clone_data(CommandCtx &ctx, const Request &req, Answer &a, size_t *len) {
    const Bytes &d = req.data;
    if (d.size() < kCloneBodyLen || d.size() < kCloneBodyLen + get_be32(d.data() + 20) ||
        get_be32(d.data() + 20) > kMaxBlob) {
        ctx.violation = "cloning body of " + std::to_string(d.size()) + " bytes";
        fail(a, kCloneReplyLen, kHsmInvalidInput);
        return nullptr;
    }
    if (!body_session(ctx, req, 12, a, kCloneReplyLen)) return nullptr;
    *len = get_be32(d.data() + 20);
    return d.data() + kCloneBodyLen;
}

CloneState &role(CommandCtx &ctx, bool source) {
    return source ? ctx.state.admin.clone.as_source : ctx.state.admin.clone.as_target;
}

// A stage needs the agreement in this node's role and the stage before it.
bool stage_ok(CommandCtx &ctx, Answer &a, bool source, int before, int stage) {
    const CloneState &c = role(ctx, source);
    if (!c.agreed.empty() && c.stage == before) return true;
    ctx.violation =
        "cloning stage " + std::to_string(stage) + " without an agreement or out of order";
    fail(a, kCloneReplyLen, kHsmBadState);
    return false;
}

Bytes random_blob() {
    Bytes b(kStartLen);
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    return b;
}

// AES-256-GCM under the agreed key, the two start blobs as associated data.
bool seal(const CloneState &c, const Bytes &plain, Bytes *out, bool open) {
    EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
    Bytes nonce(kNonceLen);
    if (open) {
        if (plain.size() < kNonceLen + kTagLen) {
            EVP_CIPHER_CTX_free(x);
            return false;
        }
        nonce.assign(plain.begin(), plain.begin() + kNonceLen);
    } else {
        RAND_bytes(nonce.data(), static_cast<int>(kNonceLen));
    }
    const uint8_t *in = open ? plain.data() + kNonceLen : plain.data();
    int in_len = static_cast<int>(open ? plain.size() - kNonceLen - kTagLen : plain.size());
    Bytes body(static_cast<size_t>(in_len) + 16);
    int n = 0, m = 0;
    bool ok = x &&
              EVP_CipherInit_ex(x, EVP_aes_256_gcm(), nullptr, c.agreed.data(), nonce.data(),
                                open ? 0 : 1) == 1 &&
              EVP_CipherUpdate(x, nullptr, &n, c.source_start.data(),
                               static_cast<int>(c.source_start.size())) == 1 &&
              EVP_CipherUpdate(x, nullptr, &n, c.target_start.data(),
                               static_cast<int>(c.target_start.size())) == 1 &&
              EVP_CipherUpdate(x, body.data(), &n, in, in_len) == 1;
    if (ok && open)
        ok = EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_TAG, kTagLen,
                                 const_cast<uint8_t *>(plain.data() + plain.size() - kTagLen)) == 1;
    ok = ok && EVP_CipherFinal_ex(x, body.data() + n, &m) == 1;
    body.resize(static_cast<size_t>(n + m));
    if (ok && !open) {
        uint8_t tag[kTagLen];
        ok = EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, kTagLen, tag) == 1;
        out->assign(nonce.begin(), nonce.end());
        out->insert(out->end(), body.begin(), body.end());
        out->insert(out->end(), tag, tag + kTagLen);
    } else if (ok) {
        *out = body;
    }
    OPENSSL_cleanse(body.data(), body.size());
    EVP_CIPHER_CTX_free(x);
    return ok;
}

// 80, on the source: its start blob.
void source_init(CommandCtx &ctx, const Request &req, Answer &a) {
    size_t len = 0;
    if (!clone_data(ctx, req, a, &len) || !stage_ok(ctx, a, true, 0, 80)) return;
    CloneState &c = role(ctx, true);
    c.source_start = random_blob();
    c.stage = 80;
    answer_blob(req, a, c.source_start);
}

// 81, on the target, with the source's start blob: its own.
void target_init(CommandCtx &ctx, const Request &req, Answer &a) {
    size_t len = 0;
    const uint8_t *data = clone_data(ctx, req, a, &len);
    if (!data || !stage_ok(ctx, a, false, 0, 81)) return;
    if (len != kStartLen) return fail(a, kCloneReplyLen, kHsmInvalidInput);
    CloneState &c = role(ctx, false);
    c.source_start.assign(data, data + len);
    c.target_start = random_blob();
    c.stage = 81;
    answer_blob(req, a, c.target_start);
}

// 82, on the source, with the target's start blob: the sealed masking key.
void source_stage1(CommandCtx &ctx, const Request &req, Answer &a) {
    size_t len = 0;
    const uint8_t *data = clone_data(ctx, req, a, &len);
    if (!data || !stage_ok(ctx, a, true, 80, 82)) return;
    if (len != kStartLen) return fail(a, kCloneReplyLen, kHsmInvalidInput);
    CloneState &c = role(ctx, true);
    c.target_start.assign(data, data + len);
    const std::vector<uint8_t> &key = masking_key_of(ctx, own_partition(ctx));
    Bytes plain(key.begin(), key.end()), sealed;
    bool ok = seal(c, plain, &sealed, false);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok) return fail(a, kCloneReplyLen, kHsmBadState);
    c.stage = 82;
    answer_blob(req, a, sealed);
}

// 83 with the flag word 1 and no output: the masking-key rotation, which
// shares the opcode (answered 0; the key stays, as the cluster shares it).
void rotate_masking_key(CommandCtx &ctx, const Request &req, Answer &a) {
    if (input_is(ctx, req, kCloneBodyLen, a, 0)) body_session(ctx, req, 12, a, 0);
    a.data.clear();
}

// 83, on the target, with the source's sealed key: the partition's masking
// key from now on; the agreement is used up.
void target_stage1(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.data.size() >= 12 && get_be32(req.data.data() + 8) == 1 && req.view.rlen == 0)
        return rotate_masking_key(ctx, req, a);
    size_t len = 0;
    const uint8_t *data = clone_data(ctx, req, a, &len);
    if (!data || !stage_ok(ctx, a, false, 81, 83)) return;
    CloneState &c = role(ctx, false);
    Bytes key;
    if (!seal(c, Bytes(data, data + len), &key, true) || key.size() != 32) {
        ctx.state.admin.clone.clear();
        return fail(a, kCloneReplyLen, kHsmInvalidInput);
    }
    own_partition(ctx).settings.masking_key.assign(key.begin(), key.end());
    OPENSSL_cleanse(key.data(), key.size());
    ctx.state.admin.clone.clear();
    answer_blob(req, a, {});
}

constexpr CommandRow kCloneRows[] = {
    class_request_row(MSG_CLASS_CERT, REQ_CLASS_CERT, 6, &validate),
    class_request_row(MSG_CLASS_CERT, REQ_CLASS_CERT, 7, &source_kx),
    class_request_row(MSG_CLASS_CERT, REQ_CLASS_CERT, 8, &target_kx),
    request_row(MSG_CLASS_MGMT, 80, &source_init),
    request_row(MSG_CLASS_MGMT, 81, &target_init),
    request_row(MSG_CLASS_MGMT, 82, &source_stage1),
    request_row(MSG_CLASS_MGMT, 83, &target_stage1),
};

}  // namespace

CommandSpan clone_commands() {
    return {kCloneRows, sizeof kCloneRows / sizeof kCloneRows[0]};
}

}  // namespace hsmsim

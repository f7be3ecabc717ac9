// The host's key-encryption key (28) and password-encryption key (29). For
// 28 the node agrees a secret Z with the host's public key (EC: ECDH with an
// ephemeral key on the host key's curve, answering 32 random bytes X and
// the ephemeral public key in PEM; RSA: Z raw-RSA-encrypted under the host
// key, which is also X) and keeps the partition's master secret
// KDF(Z, label, block, X, serial) of its HSM information; 29 answers a
// random 256-byte nonce block raw-RSA-encrypted under the host key and
// takes the PEK both ends derive from it, KDF(nonce, label, host nonce,
// nonce, serial), for the password blocks that follow. Loop thread only.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "admin_replies.h"
#include "byte_order.h"
#include "command_table.h"
#include "derive_kdf.h"
#include "key_access.h"
#include "key_bodies.h"
#include "key_material.h"
#include "key_ops.h"

namespace hsmsim {

namespace {

constexpr size_t kKekReplyLen = 20, kXLen = 32;
constexpr uint32_t kFailed = 0x80;

PKey host_key(const Bytes &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY *k = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return own_pkey(k);
}

// A random number below the RSA modulus (a zero first byte), and its raw
// RSA encryption under `key`.
uint32_t rsa_secret(const PKey &key, SecretBytes *z, AttrBytes *blob) {
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    z->assign(n, 0);
    if (n < 2 || RAND_bytes(z->data() + 1, static_cast<int>(n - 1)) != 1) return kFailed;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    blob->assign(n, 0);
    size_t out = n;
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, blob->data(), &out, z->data(), n) == 1 && out == n;
    EVP_PKEY_CTX_free(ctx);
    return ok ? 0 : kFailed;
}

// An ephemeral key on the host key's curve, the shared secret, and the
// ephemeral public key in PEM.
uint32_t ec_secret(const PKey &host, SecretBytes *z, AttrBytes *pem) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(host.get(), nullptr);
    EVP_PKEY *eph = nullptr;
    bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &eph) == 1;
    EVP_PKEY_CTX_free(ctx);
    PKey own = own_pkey(eph);
    if (!ok) return kFailed;
    if (uint32_t rc = ecdh_secret(own, public_der(host), z)) return rc;
    BIO *bio = BIO_new(BIO_s_mem());
    char *p = nullptr;
    long n = 0;
    if (!bio || PEM_write_bio_PUBKEY(bio, eph) != 1 || (n = BIO_get_mem_data(bio, &p)) <= 0) {
        BIO_free(bio);
        return kFailed;
    }
    pem->assign(p, p + n);
    BIO_free(bio);
    return 0;
}

void answer_with(Answer &a, const AttrBytes &first, const AttrBytes &second) {
    a.data.assign(kKekReplyLen, 0);
    put_be32(a.data.data() + 16, static_cast<uint32_t>(first.size() + second.size()));
    a.data.insert(a.data.end(), first.begin(), first.end());
    a.data.insert(a.data.end(), second.begin(), second.end());
}

void key_encryption_key(CommandCtx &ctx, const Request &req, Answer &a) {
    KekBody b;
    std::string why;
    if (!parse_kek(req.data, &b, &why)) return malformed(ctx, "KEK", why, a, kKekReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kKekReplyLen, &c)) return;
    PKey host = host_key(b.public_key);
    int type = host ? EVP_PKEY_get_base_id(host.get()) : 0;
    if (type != EVP_PKEY_EC && type != EVP_PKEY_RSA) return fail(a, kKekReplyLen, kHsmInvalidInput);
    SecretBytes z;
    AttrBytes x, second;
    uint32_t rc = 0;
    if (type == EVP_PKEY_EC) {
        x.assign(kXLen, 0);
        if (RAND_bytes(x.data(), static_cast<int>(x.size())) != 1) rc = kFailed;
        if (!rc) rc = ec_secret(host, &z, &second);
        if (!rc && output_capacity(req.view, 2, kKekReplyLen + kXLen) < second.size())
            rc = kHsmBufferSmall;
    } else {
        rc = rsa_secret(host, &z, &x);
        if (!rc && output_capacity(req.view, 1, kKekReplyLen) < x.size()) rc = kHsmBufferSmall;
    }
    if (rc) return fail(a, kKekReplyLen, rc);
    AttrBytes block(b.block, b.block + sizeof b.block);
    c.part->kek_master = kek_kdf(z, hsm_label_text(ctx), block, x, ctx.cfg.hsm_serial);
    answer_with(a, x, second);
}

void password_encryption_key(CommandCtx &ctx, const Request &req, Answer &a) {
    KekBody b;
    std::string why;
    if (!parse_kek(req.data, &b, &why)) return malformed(ctx, "PEK", why, a, kKekReplyLen);
    KeyCaller c;
    // An initialisation makes its PEK before anyone can log in.
    if (!initialisation_caller(ctx, req, &c) && !key_caller(ctx, req, a, kKekReplyLen, &c)) return;
    PKey host = host_key(b.public_key);
    if (!host || EVP_PKEY_get_base_id(host.get()) != EVP_PKEY_RSA)
        return fail(a, kKekReplyLen, kHsmInvalidInput);
    SecretBytes nonce;
    AttrBytes blob;
    uint32_t rc = rsa_secret(host, &nonce, &blob);
    // The utility's plain request names one output for the reply and the
    // block together.
    const uint32_t room =
        req.view.outs.size() == 1
            ? output_capacity(req.view, 0, 0) - std::min<uint32_t>(req.view.outs[0], kKekReplyLen)
            : output_capacity(req.view, 1, kKekReplyLen);
    if (!rc && room < blob.size()) rc = kHsmBufferSmall;
    if (rc) return fail(a, kKekReplyLen, rc);
    if (ctx.conn.reg) {
        const AttrBytes host_nonce(b.block, b.block + sizeof b.block);
        const AttrBytes block(nonce.begin(), nonce.end());
        // The texts as the HSM information record carries them (label 50
        // bytes at 0, serial 34 at 82, each with its terminating zero).
        SecretBytes pek = kek_kdf(nonce, hsm_label_text(ctx).substr(0, 49), host_nonce, block,
                                  ctx.cfg.hsm_serial.substr(0, 33));
        std::memcpy(ctx.conn.reg->pek, pek.data(), sizeof ctx.conn.reg->pek);
        ctx.conn.reg->pek_derived = true;
    }
    answer_with(a, blob, {});
    // The HSM answers the whole output the request names.
    if (req.view.rlen > a.data.size()) a.data.resize(req.view.rlen, 0);
}

constexpr CommandRow kKekRows[] = {
    request_row(MSG_CLASS_MGMT, 28, &key_encryption_key),
    request_row(MSG_CLASS_MGMT, 29, &password_encryption_key),
};

}  // namespace

CommandSpan kek_commands() {
    return {kKekRows, sizeof kKekRows / sizeof kKekRows[0]};
}

}  // namespace hsmsim

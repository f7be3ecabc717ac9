// RSA on the crypto engine (majors 0x02 and 0x04, which differ only in the
// modulus lengths the SDK sends them for): PKCS#1 v1.5 encryption,
// decryption, signing, recovery and verification, OAEP and PSS, raw
// operations by mode word and modular exponentiation with a stored key
// (class 4; class 7 keeps the result in the context) or with the key
// material in the request (class 1; minor 8 its CRT form). Every padding and
// exponentiation is OpenSSL's. Handlers run on the node's loop thread.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "byte_order.h"
#include "command_table.h"
#include "engine_request.h"
#include "key_ops.h"

namespace hsmsim {

namespace {

constexpr uint16_t kMinorDecrypt = 1, kMinorCrtDecrypt = 2, kMinorEncrypt = 3, kMinorCrtEncrypt = 4,
                   kMinorV22 = 8;
constexpr uint16_t kRsaClassData = 1, kRsaClassKey = 4, kClassKeepResult = 7;
constexpr uint16_t kWithSalt = 0x8000;  // PSS: an 8-byte salt length comes first
constexpr uint16_t kV22Encrypt = 0x8000;
constexpr uint16_t kOaep = 2, kPss = 3;

using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

Bn bn(const uint8_t *p, size_t n) {
    return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr), BN_clear_free);
}

enum class Op { Encrypt, Decrypt, Sign, Recover, Verify };

// One RSA operation of OpenSSL: the padding, and for OAEP and PSS the hash
// (MGF1 with the same one, an empty label) and the PSS salt length.
struct RsaCall {
    Op op;
    int padding;
    const EVP_MD *md = nullptr;
    int salt = 0;
};

bool prepare(EVP_PKEY_CTX *c, const RsaCall &call) {
    int ok = 0;
    switch (call.op) {
        case Op::Encrypt:
            ok = EVP_PKEY_encrypt_init(c);
            break;
        case Op::Decrypt:
            ok = EVP_PKEY_decrypt_init(c);
            break;
        case Op::Sign:
            ok = EVP_PKEY_sign_init(c);
            break;
        case Op::Recover:
            ok = EVP_PKEY_verify_recover_init(c);
            break;
        case Op::Verify:
            ok = EVP_PKEY_verify_init(c);
            break;
    }
    if (ok <= 0 || EVP_PKEY_CTX_set_rsa_padding(c, call.padding) <= 0) return false;
    if (call.padding == RSA_PKCS1_OAEP_PADDING)
        return EVP_PKEY_CTX_set_rsa_oaep_md(c, call.md) > 0 &&
               EVP_PKEY_CTX_set_rsa_mgf1_md(c, call.md) > 0;
    if (call.padding == RSA_PKCS1_PSS_PADDING)
        return EVP_PKEY_CTX_set_signature_md(c, call.md) > 0 &&
               EVP_PKEY_CTX_set_rsa_mgf1_md(c, call.md) > 0 &&
               EVP_PKEY_CTX_set_rsa_pss_saltlen(c, call.salt) > 0;
    return true;
}

// Runs `call` over `in`; false when OpenSSL refuses (bad padding, a value
// out of range, a message too long).
bool rsa_run(EVP_PKEY *key, const RsaCall &call, const uint8_t *in, size_t len, SecretBytes *out) {
    Ctx c(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
    if (!c || !prepare(c.get(), call)) return false;
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
    out->assign(n, 0);
    int ok = 0;
    switch (call.op) {
        case Op::Encrypt:
            ok = EVP_PKEY_encrypt(c.get(), out->data(), &n, in, len);
            break;
        case Op::Decrypt:
            ok = EVP_PKEY_decrypt(c.get(), out->data(), &n, in, len);
            break;
        case Op::Sign:
            ok = EVP_PKEY_sign(c.get(), out->data(), &n, in, len);
            break;
        case Op::Recover:
            ok = EVP_PKEY_verify_recover(c.get(), out->data(), &n, in, len);
            break;
        case Op::Verify:
            return false;
    }
    if (ok <= 0) return false;
    out->resize(n);
    return true;
}

bool pss_verify(EVP_PKEY *key, const EVP_MD *md, int salt, const uint8_t *sig, size_t sig_len,
                const uint8_t *digest, size_t digest_len) {
    Ctx c(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
    return c && prepare(c.get(), {Op::Verify, RSA_PKCS1_PSS_PADDING, md, salt}) &&
           EVP_PKEY_verify(c.get(), sig, sig_len, digest, digest_len) == 1;
}

// A stored RSA key of the request: private when `needs_private`.
struct RsaKey {
    KeyObject *obj = nullptr;
    size_t size = 0;  // modulus bytes
    KeyCaller caller;
};

bool rsa_key(CommandCtx &ctx, const Request &req, EngineInput &in, bool needs_private, Answer &a,
             RsaKey *k) {
    uint64_t handle = 0;
    if (!in.take_be64(&handle)) {
        engine_fail(a, kHsmInvalidInput);
        return false;
    }
    k->obj = engine_key(ctx, req, handle, a, &k->caller);
    if (!k->obj) return false;
    if (k->obj->key_type != kTypeRsa || !k->obj->pkey ||
        (needs_private && k->obj->key_class != kClassPrivate)) {
        engine_fail(a, kHsmKeyNotValid);
        return false;
    }
    k->size = static_cast<size_t>(EVP_PKEY_get_size(k->obj->pkey.get()));
    return true;
}

// The result of a stored-key operation: kept in the context for class 7,
// else length-prefixed (the capacity is what follows the word) or alone.
void result_answer(CommandCtx &ctx, const Request &req, Answer &a, const SecretBytes &out,
                   bool prefixed) {
    if (req.view.req_class == kClassKeepResult) {
        if (EngineHold e = engine_context(ctx, req, a)) e->result = out;
        return;
    }
    if (prefixed) {
        // No room for the length word: nothing can be answered.
        if (req.view.rlen < 2) return engine_fail(a, kHsmInvalidInput);
        return prefixed_answer(a, out.data(), out.size(), req.view.rlen - 2u);
    }
    if (out.size() > req.view.rlen) return engine_fail(a, kHsmBufferSmall);
    // A fixed-size output holds the value right-aligned, as RSA values are.
    a.data.assign(req.view.rlen - out.size(), 0);
    a.data.insert(a.data.end(), out.begin(), out.end());
}

// Minors 3 and 4: block type 1 encrypts with PKCS#1 type 2 under the public
// key; block type 0 signs with type 1 under the private key (`param1` bit 15
// asks for it; the plain form with block type 0 means the same).
void v15_encrypt(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    EngineInput in(req.data);
    uint16_t block = v.param2;
    if (block > 1) return engine_fail(a, kHsmInvalidInput);
    RsaKey k;
    if (!rsa_key(ctx, req, in, block == 0, a, &k)) return;
    bool common = (v.param1 & 0x7FFF) == 0;
    if (!common && v.param1 != k.size) return engine_fail(a, kHsmInvalidInput);
    size_t len = in.left();
    const uint8_t *data = in.take(len);
    SecretBytes out;
    RsaCall call{block == 0 ? Op::Sign : Op::Encrypt, RSA_PKCS1_PADDING};
    if (!rsa_run(k.obj->pkey.get(), call, data, len, &out)) return engine_fail(a, kHsmInvalidInput);
    result_answer(ctx, req, a, out, common);
}

// Minors 1 and 2: `param1` carries the mode (0 decrypt, 1 recover, 2 verify)
// in bits 14-15 and the modulus length below. Decryption undoes type 2 with
// the private key; recovery and verification undo type 1 with the public
// key, and so does decryption of block type 0 (a public-key decryption).
// Recovery or verification of block type 1 has no meaning here (0x08).
void v15_decrypt(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    uint16_t mode = v.param1 >> 14, modulus = v.param1 & 0x3FFF, block = v.param2;
    if (block > 1 || mode > 2) return engine_fail(a, kHsmInvalidInput);
    if (mode != 0 && block == 1) return engine_fail(a, kHsmNotSupported);
    const bool decrypt = mode == 0 && block == 1;
    EngineInput in(req.data);
    RsaKey k;
    if (!rsa_key(ctx, req, in, decrypt, a, &k)) return;
    if (modulus != k.size) return engine_fail(a, kHsmInvalidInput);
    size_t message_len = 0;
    const uint8_t *message = nullptr;
    if (mode == 2) {
        if (in.left() < k.size + 2) return engine_fail(a, kHsmInvalidInput);
        message_len = in.left() - k.size - 2;
        message = in.take(message_len);
    }
    const uint8_t *input = in.take(k.size);
    if (!input) return engine_fail(a, kHsmInvalidInput);
    SecretBytes out;
    RsaCall call{decrypt ? Op::Decrypt : Op::Recover, RSA_PKCS1_PADDING};
    bool ok = rsa_run(k.obj->pkey.get(), call, input, k.size, &out);
    if (mode == 2) {
        if (!ok || out.size() != message_len || CRYPTO_memcmp(out.data(), message, message_len))
            engine_fail(a, kHsmSignatureBad);
        return;
    }
    if (!ok) return engine_fail(a, decrypt ? kHsmInvalidInput : kHsmSignatureBad);
    result_answer(ctx, req, a, out, true);
}

// OAEP (`param2` = hash × 4 + 2, bit 15 for encryption). Encryption: the
// plain form's `param1` is the modulus length, the length-prefixed form's
// 0. Decryption: `param1` is the input length; the plain form answers the
// plaintext in a field of input length − 4 followed by its length in a
// 4-byte word.
void oaep(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    bool encrypt = v.param2 & kV22Encrypt;
    const EVP_MD *md = message_hash((v.param2 & 0x7FFF) >> 2);
    if (!md) return engine_fail(a, kHsmInvalidInput);
    EngineInput in(req.data);
    RsaKey k;
    if (!rsa_key(ctx, req, in, !encrypt, a, &k)) return;
    size_t len = in.left();
    const uint8_t *data = in.take(len);
    SecretBytes out;
    RsaCall call{encrypt ? Op::Encrypt : Op::Decrypt, RSA_PKCS1_OAEP_PADDING, md};
    if (!rsa_run(k.obj->pkey.get(), call, data, len, &out)) return engine_fail(a, kHsmInvalidInput);
    if (encrypt) {
        if (v.param1 && v.param1 != k.size) return engine_fail(a, kHsmInvalidInput);
        return result_answer(ctx, req, a, out, v.param1 == 0);
    }
    if (v.param1 != len) return engine_fail(a, kHsmInvalidInput);
    if (v.req_class == kClassKeepResult || has_length_word(v, v.param1))
        return result_answer(ctx, req, a, out, true);
    if (len < 4 || out.size() > len - 4) return engine_fail(a, kHsmBufferSmall);
    a.data.assign(len, 0);
    std::copy(out.begin(), out.end(), a.data.begin());
    put_be32(a.data.data() + len - 4, static_cast<uint32_t>(out.size()));
}

// The PSS salt length: the 8-byte word that comes first when `param1` bit 15
// says so, else the digest's length.
bool pss_salt(EngineInput &in, bool given, const EVP_MD *md, int *salt) {
    uint64_t word = static_cast<uint64_t>(EVP_MD_get_size(md));
    if (given && !in.take_be64(&word)) return false;
    if (word > 1024) return false;
    *salt = static_cast<int>(word);
    return true;
}

// PSS (`param2` = hash × 4 + 3, bit 15 for signing). Signing: `param1` the
// modulus length (plain output) or 0 / bit 15 (length-prefixed, bit 15 with
// a salt length). Verification: `param1` the signature length, bit 15 with a
// salt length; the answer carries the recovered encoded message, and its
// status says whether the signature holds.
void pss(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    bool sign = v.param2 & kV22Encrypt;
    const EVP_MD *md = message_hash((v.param2 & 0x7FFF) >> 2);
    if (!md) return engine_fail(a, kHsmInvalidInput);
    EngineInput in(req.data);
    bool common = sign && (v.param1 == 0 || v.param1 == kWithSalt);
    int salt = 0;
    if (!pss_salt(in, (sign && v.param1 == kWithSalt) || (!sign && (v.param1 & kWithSalt)), md,
                  &salt))
        return engine_fail(a, kHsmInvalidInput);
    RsaKey k;
    if (!rsa_key(ctx, req, in, sign, a, &k)) return;
    SecretBytes out;
    if (sign) {
        size_t len = in.left();
        const uint8_t *digest = in.take(len);
        if (len != static_cast<size_t>(EVP_MD_get_size(md)) || (!common && v.param1 != k.size))
            return engine_fail(a, kHsmInvalidInput);
        if (!rsa_run(k.obj->pkey.get(), {Op::Sign, RSA_PKCS1_PSS_PADDING, md, salt}, digest, len,
                     &out))
            return engine_fail(a, kHsmInvalidInput);
        return result_answer(ctx, req, a, out, common);
    }
    size_t sig_len = v.param1 & 0x7FFF;
    const uint8_t *sig = in.take(sig_len);
    if (!sig || sig_len != k.size) return engine_fail(a, kHsmInvalidInput);
    size_t digest_len = in.left();
    const uint8_t *digest = in.take(digest_len);
    if (!pss_verify(k.obj->pkey.get(), md, salt, sig, sig_len, digest, digest_len))
        return engine_fail(a, kHsmSignatureBad);
    rsa_run(k.obj->pkey.get(), {Op::Encrypt, RSA_NO_PADDING}, sig, sig_len, &out);
    bool prefixed = has_length_word(v, static_cast<uint32_t>(sig_len));
    if (prefixed && v.rlen == 2) {
        a.data.assign(2, 0);
        put_be16(a.data.data(), static_cast<uint16_t>(out.size()));
        return;
    }
    result_answer(ctx, req, a, out, prefixed);
}

// A raw operation with the stored key (`param2` 0). The mode words of the
// length-prefixed form: 0xa000 and 0x8800 (verify recovery) use the public
// exponent, 0x8000, 0xc000 and 0x9000 (sign recovery) the private one.
// Without bit 15 `param1` is the output length of a private exponentiation
// (a length-prefixed mode 0 when it is 0 and a length word is asked).
void raw_with_key(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    uint16_t mode = v.param1;
    bool prefixed = (mode & 0x8000) || (mode == 0 && v.rlen >= 2);
    if (prefixed && mode != 0 && mode != 0x8000 && mode != 0x8800 && mode != 0x9000 &&
        mode != 0xA000 && mode != 0xC000)
        return engine_fail(a, kHsmInvalidInput);
    bool pub = mode == 0xA000 || mode == 0x8800;
    EngineInput in(req.data);
    RsaKey k;
    if (!rsa_key(ctx, req, in, !pub, a, &k)) return;
    size_t len = in.left();
    if (len > k.size) return engine_fail(a, kHsmInvalidInput);
    SecretBytes value(k.size - len, 0);
    const uint8_t *data = in.take(len);
    value.insert(value.end(), data, data + len);
    SecretBytes out;
    if (!rsa_run(k.obj->pkey.get(), {pub ? Op::Encrypt : Op::Decrypt, RSA_NO_PADDING}, value.data(),
                 value.size(), &out))
        return engine_fail(a, kHsmInvalidInput);
    if (!prefixed && v.rlen == 0) return;
    result_answer(ctx, req, a, out, prefixed);
}

// Class 4 and 7: the stored-key operations by minor and parameter words.
void rsa_with_key(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    switch (v.opcode >> 8) {
        case kMinorEncrypt:
        case kMinorCrtEncrypt:
            return v15_encrypt(ctx, req, a);
        case kMinorDecrypt:
        case kMinorCrtDecrypt:
            return v15_decrypt(ctx, req, a);
        default:
            break;
    }
    if (v.param2 == 0) return raw_with_key(ctx, req, a);
    if ((v.param2 & 3) == kOaep) return oaep(ctx, req, a);
    if ((v.param2 & 3) == kPss) return pss(ctx, req, a);
    engine_fail(a, kHsmInvalidInput);
}

// c^d mod n from the CRT material p ‖ q ‖ dP ‖ dQ ‖ qInv.
Bn crt_exp(const BIGNUM *c, const uint8_t *material, size_t half, BN_CTX *bc) {
    Bn p = bn(material, half), q = bn(material + half, half), dp = bn(material + 2 * half, half),
       dq = bn(material + 3 * half, half), qinv = bn(material + 4 * half, half);
    Bn m1(BN_new(), BN_clear_free), m2(BN_new(), BN_clear_free), h(BN_new(), BN_clear_free);
    Bn fail(nullptr, BN_clear_free);
    if (!p || !q || !dp || !dq || !qinv || !m1 || !m2 || !h || BN_is_zero(p.get()) ||
        BN_is_zero(q.get()))
        return fail;
    bool ok = BN_mod_exp(m1.get(), c, dp.get(), p.get(), bc) &&
              BN_mod_exp(m2.get(), c, dq.get(), q.get(), bc) &&
              BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), bc) &&
              BN_mod_mul(h.get(), h.get(), qinv.get(), p.get(), bc) &&
              BN_mul(h.get(), h.get(), q.get(), bc) && BN_add(m1.get(), h.get(), m2.get());
    return ok ? std::move(m1) : std::move(fail);
}

// Class 1: modular exponentiation with the material in the request:
// modulus (`param1` bytes), exponent or CRT material (`param2` bytes), the
// value; the result fills a field of the modulus length.
void modexp_with_material(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    // No key names the caller here: the session must still be logged in.
    KeyCaller caller;
    if (!engine_caller(ctx, req, a, kRsaClassData, &caller)) return;
    bool crt = (v.opcode >> 8) == kMinorV22;
    size_t mod_len = v.param1, material_len = v.param2;
    if ((v.opcode >> 8) != 0 && !crt) return engine_fail(a, kHsmInvalidInput);
    if (mod_len == 0 || (crt && (mod_len % 2 || material_len != 5 * (mod_len / 2))))
        return engine_fail(a, kHsmInvalidInput);
    EngineInput in(req.data);
    const uint8_t *modulus = in.take(mod_len), *material = in.take(material_len);
    size_t len = in.left();
    const uint8_t *value = in.take(len);
    if (!modulus || !material || len == 0 || v.rlen < mod_len)
        return engine_fail(a, kHsmInvalidInput);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bc(BN_CTX_secure_new(), BN_CTX_free);
    Bn n = bn(modulus, mod_len), c = bn(value, len), r(BN_new(), BN_clear_free);
    if (!bc || !n || !c || !r || BN_is_zero(n.get()) || BN_cmp(c.get(), n.get()) >= 0)
        return engine_fail(a, kHsmInvalidInput);
    if (crt) {
        r = crt_exp(c.get(), material, mod_len / 2, bc.get());
    } else {
        Bn e = bn(material, material_len);
        if (!e || !BN_mod_exp(r.get(), c.get(), e.get(), n.get(), bc.get())) r.reset();
    }
    if (!r || BN_num_bytes(r.get()) > static_cast<int>(mod_len))
        return engine_fail(a, kHsmInvalidInput);
    a.data.assign(v.rlen, 0);
    BN_bn2binpad(r.get(), a.data.data(), static_cast<int>(mod_len));
    a.data.resize(mod_len);
}

void rsa_request(CommandCtx &ctx, const Request &req, Answer &a) {
    switch (req.view.req_class) {
        case kRsaClassData:
            return modexp_with_material(ctx, req, a);
        case kRsaClassKey:
        case kClassKeepResult:
            return rsa_with_key(ctx, req, a);
        default:
            return engine_fail(a, kHsmInvalidInput);
    }
}

// Every minor of both majors goes to one handler.
constexpr CommandRow rsa_row(uint16_t minor, uint16_t major) {
    return request_row(MSG_CLASS_CRYPTO, static_cast<uint16_t>(minor << 8 | major), &rsa_request);
}

constexpr CommandRow kCryptoRsaRows[] = {
    rsa_row(0, 2), rsa_row(1, 2), rsa_row(2, 2), rsa_row(3, 2), rsa_row(4, 2), rsa_row(8, 2),
    rsa_row(0, 4), rsa_row(1, 4), rsa_row(2, 4), rsa_row(3, 4), rsa_row(4, 4), rsa_row(8, 4),
};

}  // namespace

CommandSpan crypto_rsa_commands() {
    return {kCryptoRsaRows, sizeof kCryptoRsaRows / sizeof kCryptoRsaRows[0]};
}

}  // namespace hsmsim

// The crypto engine's ciphers and random numbers ('W'): AES and 3DES in
// CBC and ECB (param1 0 or 16), AES-CTR, RC4 on a context, random bytes
// and the DRBG of a context (0x0101, told apart by param2). Rows are keyed
// by the opcode word without its DMA bit. Handlers run on the node's loop
// thread; a context's engine state is used under its lock.
#include <openssl/rand.h>

#include "byte_order.h"
#include "engine_ccm.h"
#include "engine_request.h"

namespace hsmsim {

namespace {

// The row table at the end maps several opcode words onto one handler, which then reads the word,
// param1 or param2 to pick the cipher, direction or step. Input is parsed front to back through an
// EngineInput. AES and 3DES in CBC, ECB and CTR finish within one request, while RC4 and the DRBG
// keep their progress in an EngineContext whose state field tells which of them it serves. An RC4
// key load or a DRBG instantiation must therefore come before data, reseed or generate steps on
// that context, which otherwise end in kHsmBadState.
constexpr uint16_t kEcbWord = 16;
constexpr uint16_t kRc4Init = 0x0901, kCtrDecrypt = 0x0118, kDes3Encrypt = 0x040E,
                   kAesEncrypt = 0x060E;
constexpr uint16_t kDrbgInit = 0x800A, kDrbgReseed = 0x800E, kDrbgGenerate = 0x800C,
                   kDrbgEntropy = 0x0010;
constexpr size_t kDrbgHeader = 8, kDrbgInputLimit = 200, kMinNonce = 16, kMinEntropy = 32;
constexpr uint64_t kReseedLimit = uint64_t{1} << 48;

// Goes through row_opcode, not the raw opcode, so that the DMA bit cannot spoil comparisons with
// the word constants.
uint16_t word_of(const Request &req) {
    return row_opcode(MSG_CLASS_CRYPTO, req.view.opcode);
}

// Sends `out` when the request's output has room for it; 183 otherwise.
void answer_output(const Request &req, Answer &a, EngineBytes out) {
    // An output that exactly fills the room passes.
    if (single_output(req) < out.size()) return engine_fail(a, kHsmBufferSmall);
    a.data.assign(out.begin(), out.end());
    // Wipes the local buffer that callers moved in; the answer holds its own copy.
    OPENSSL_cleanse(out.data(), out.size());
}

// AES (0x060e, 0x070e) and 3DES (0x040e, 0x050e): CBC carries the IV
// before the key handle, ECB the key handle alone.
void block_operation(CommandCtx &ctx, const Request &req, Answer &a) {
    uint16_t word = word_of(req);
    // A decrypt word is its encrypt word plus 0x100, so 0x050E is 3DES decryption. 0x070E matches
    // none of these tests and so ends up as AES decryption.
    bool des3 = word == kDes3Encrypt || word == kDes3Encrypt + 0x100;
    bool encrypt = word == kDes3Encrypt || word == kAesEncrypt;
    uint16_t mode = req.view.param1;
    // This must come before the mode check below, which would refuse the CCM word. aes_ccm parses
    // the request and finds the key itself. A 3DES request with the same param1 goes on and is
    // refused there.
    if (!des3 && mode == kCcmParam1) return aes_ccm(ctx, req, a, encrypt);
    KeyCaller c;
    if (!engine_caller(ctx, req, a, kEngineClassKey, &c)) return;
    if (mode != 0 && mode != kEcbWord)
        return engine_violation(ctx, a, "cipher mode word " + std::to_string(mode));
    EngineInput in(req.data);
    // The IV is one cipher block. An AES-CBC request of 56 bytes is 16 of IV, 8 of key handle and
    // 32 of data; in ECB the same 56 bytes would hold 48 of data.
    const size_t iv_len = mode == kEcbWord ? 0 : des3 ? 8 : 16;
    const uint8_t *iv = nullptr;
    uint64_t handle = 0;
    if (!in.take(iv_len, &iv) || !in.take_be64(&handle))
        return engine_violation(
            ctx, a, "cipher request of " + std::to_string(req.data.size()) + " input bytes");
    if (in.left() > kEngineDataLimit)
        return engine_violation(ctx, a, std::to_string(in.left()) + " bytes of data");
    KeyObject *key = engine_key(ctx, c, req, handle, {des3 ? kTypeDes3 : kTypeAes},
                                encrypt ? attrid::kEncrypt : attrid::kDecrypt, a);
    if (!key) return;
    if (des3) {
        // The key's uses are counted here; past the node's limit it needs
        // a refresh (153).
        uint32_t uses = ctx.state.count_des3_use(handle);
        // A limit of 0 turns the check off. A count equal to the limit still passes.
        if (ctx.cfg.des3_usage_limit && uses > ctx.cfg.des3_usage_limit)
            return engine_fail(a, kHsmTooManyRecords);
    }
    const uint8_t *data = nullptr;
    // The length is read before take, which consumes the bytes that left() counts.
    size_t len = in.left();
    in.take(len, &data);
    EngineBytes out;
    BlockMode m = mode == kEcbWord ? BlockMode::Ecb : BlockMode::Cbc;
    if (uint32_t rc = block_cipher(des3, m, encrypt, key->value, iv, data, len, &out))
        return engine_fail(a, rc);
    answer_output(req, a, std::move(out));
}

// AES-CTR (0x0018, 0x0118): param1 is the data length.
void ctr_operation(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!engine_caller(ctx, req, a, kEngineClassKey, &c)) return;
    EngineInput in(req.data);
    const uint8_t *counter = nullptr;
    uint64_t handle = 0;
    // The data must match param1 exactly: with param1 100 the input is 16 + 8 + 100 = 124 bytes.
    if (!in.take(16, &counter) || !in.take_be64(&handle) || in.left() != req.view.param1)
        return engine_violation(ctx, a,
                                "AES-CTR of " + std::to_string(req.view.param1) + " bytes with " +
                                    std::to_string(req.data.size()) + " input bytes");
    // CTR applies the same key stream in both directions, so the direction matters here for which
    // usage attribute is asked of the key.
    bool encrypt = word_of(req) != kCtrDecrypt;
    KeyObject *key = engine_key(ctx, c, req, handle, {kTypeAes},
                                encrypt ? attrid::kEncrypt : attrid::kDecrypt, a);
    if (!key) return;
    const uint8_t *data = nullptr;
    size_t len = in.left();
    in.take(len, &data);
    EngineBytes out;
    if (uint32_t rc =
            block_cipher(false, BlockMode::Ctr, encrypt, key->value, counter, data, len, &out))
        return engine_fail(a, rc);
    answer_output(req, a, std::move(out));
}

// RC4 (0x0901 loads the key into the context; 0x000e and 0x200e run the
// key stream on; the variant bit changes nothing here).
void rc4_operation(CommandCtx &ctx, const Request &req, Answer &a) {
    bool init = word_of(req) == kRc4Init;
    KeyCaller c;
    if (!engine_caller(ctx, req, a, init ? kEngineClassKey : kEngineClassData, &c)) return;
    EngineHold e = engine_context(ctx, req, a);
    if (!e) return;
    if (init) {
        EngineInput in(req.data);
        uint64_t handle = 0;
        if (!in.take_be64(&handle) || in.left())
            return engine_violation(
                ctx, a, "RC4 key load of " + std::to_string(req.data.size()) + " bytes");
        // RC4 encrypts and decrypts with the same operation, so the lookup names both usage
        // attributes.
        KeyObject *key = engine_key_either(ctx, c, req, handle, {kTypeRc4}, attrid::kEncrypt,
                                           attrid::kDecrypt, a);
        if (!key) return;
        // Cleared after the handle and key have been accepted, so a refused load leaves the
        // context's earlier state alone. The state is set last, once rc4_start has succeeded.
        e->clear();
        if (uint32_t rc = rc4_start(key->value, &e->rc4)) return engine_fail(a, rc);
        e->state = EngineState::Rc4;
        return;
    }
    if (e->state != EngineState::Rc4) return engine_fail(a, kHsmBadState);
    if (req.data.size() > kEngineDataLimit)
        return engine_violation(ctx, a, std::to_string(req.data.size()) + " bytes of RC4 data");
    // Checked before rc4_apply, because the key stream moves on with the data and cannot be taken
    // back. A request refused here leaves the stream position unchanged.
    if (single_output(req) < req.data.size()) return engine_fail(a, kHsmBufferSmall);
    EngineBytes out;
    if (uint32_t rc = rc4_apply(e->rc4.get(), req.data.data(), req.data.size(), &out))
        return engine_fail(a, rc);
    a.data.assign(out.begin(), out.end());
}

// The DRBG header: the text length (personalisation or additional input)
// at 0-1, the entropy length at 3, prediction resistance at 7.
struct DrbgHeader {
    uint16_t text_len = 0;
    uint8_t entropy_len = 0;
    bool prediction_resistance = false;
};

// Leaves `in` at the fields that follow the header and the initial value. On false the callers
// return at once without setting a status of their own.
bool drbg_head(CommandCtx &ctx, EngineInput &in, Answer &a, DrbgHeader *h) {
    const uint8_t *p = nullptr;
    if (!in.take(kDrbgHeader, &p)) {
        engine_violation(ctx, a, "DRBG request without its header");
        return false;
    }
    h->text_len = get_be16(p);
    h->entropy_len = p[3];
    h->prediction_resistance = p[7] != 0;
    return take_initial_value(ctx, in, 5, a);
}

void drbg_init(CommandCtx &ctx, const Request &req, Answer &a, EngineContext &e) {
    EngineInput in(req.data);
    DrbgHeader h;
    if (!drbg_head(ctx, in, a, &h)) return;
    DrbgSeed seed;
    uint64_t nonce_len = 0;
    // Without the entropy bit in param2 the header's entropy length is ignored, and entropy bytes
    // sent anyway make the request too long for the check below.
    size_t entropy_len = (req.view.param2 & kDrbgEntropy) ? h.entropy_len : 0;
    // The order is fixed: interval, entropy, nonce length, text. With 32 entropy bytes and 10 of
    // text that is 8 + 32 + 8 + 10 = 58 bytes after the initial value.
    if (!in.take_be64(&seed.reseed_interval) || !in.take(entropy_len, &seed.entropy) ||
        !in.take_be64(&nonce_len) || !in.take(h.text_len, &seed.personalization) || in.left())
        return engine_violation(ctx, a, "DRBG instantiation does not add up to its header");
    // The limits themselves are allowed. Bounding nonce_len here also keeps the allocation and the
    // int cast below small.
    if (nonce_len > kDrbgInputLimit || seed.reseed_interval > kReseedLimit ||
        h.text_len > kDrbgInputLimit)
        return engine_violation(ctx, a, "DRBG instantiation beyond its limits");
    // The nonce is the HSM's own; at least half the strength, whatever
    // length was asked.
    seed.nonce.assign(std::max<size_t>(nonce_len, kMinNonce), 0);
    RAND_bytes(seed.nonce.data(), static_cast<int>(seed.nonce.size()));
    seed.prediction_resistance = h.prediction_resistance;
    // No entropy at all is accepted and left to instantiate; 1 to 31 bytes are refused.
    if (!seed.entropy.empty() && seed.entropy.size() < kMinEntropy)
        return engine_fail(a, kHsmInvalidInput);  // below the DRBG's strength
    // From here the context's former use is lost, so the request's own checks all come first.
    e.clear();
    if (uint32_t rc = e.drbg.instantiate(seed)) return engine_fail(a, rc);
    e.state = EngineState::Drbg;
}

void drbg_reseed(CommandCtx &ctx, const Request &req, Answer &a, EngineContext &e) {
    EngineInput in(req.data);
    DrbgHeader h;
    if (!drbg_head(ctx, in, a, &h)) return;
    Bytes entropy, additional;
    size_t entropy_len = (req.view.param2 & kDrbgEntropy) ? h.entropy_len : 0;
    if (!in.take(entropy_len, &entropy) || !in.take(h.text_len, &additional) || in.left())
        return engine_violation(ctx, a, "DRBG reseed does not add up to its header");
    // Tested after parsing, so a malformed request is a violation whatever state the context is
    // in.
    if (e.state != EngineState::Drbg) return engine_fail(a, kHsmBadState);
    // Prediction resistance can be asked for only if the DRBG was instantiated with it.
    if (h.prediction_resistance && !e.drbg.prediction_resistant())
        return engine_fail(a, kDrbgNoPredictionResistance);
    // The result code is passed on untested, as a reseed has no output to add.
    engine_fail(a, e.drbg.reseed(entropy, additional));
}

void drbg_generate(CommandCtx &ctx, const Request &req, Answer &a, EngineContext &e) {
    EngineInput in(req.data);
    DrbgHeader h;
    if (!drbg_head(ctx, in, a, &h)) return;
    Bytes additional;
    if (!in.take(h.text_len, &additional) || in.left())
        return engine_violation(ctx, a, "DRBG generate does not add up to its header");
    if (e.state != EngineState::Drbg) return engine_fail(a, kHsmBadState);
    // param1 is the number of bytes wanted. The room is checked first so that a refused request
    // does not advance the generator.
    if (single_output(req) < req.view.param1) return engine_fail(a, kHsmBufferSmall);
    EngineBytes out;
    if (uint32_t rc = e.drbg.generate(req.view.param1, h.prediction_resistance, additional, &out))
        return engine_fail(a, rc);
    a.data.assign(out.begin(), out.end());
}

// 0x0101: random bytes (param2 0) or a DRBG step on a context.
void random_operation(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    if (!engine_caller(ctx, req, a, kEngineClassData, &c)) return;
    // Strips the entropy flag, so 0x801A becomes 0x800A, an instantiation with caller entropy. The
    // test for plain random bytes uses the unstripped param2, so 0x0010 alone is refused as an
    // unknown step.
    uint16_t step = req.view.param2 & ~kDrbgEntropy;
    if (req.view.param2 == 0) {
        // The byte count is the room for the answer, and input data is not allowed. Zero gives an
        // empty answer without calling RAND_bytes.
        uint32_t n = req.view.rlen;
        if (!req.data.empty() || n > kEngineDataLimit)
            return engine_violation(ctx, a, "random of " + std::to_string(n) + " bytes");
        a.data.assign(n, 0);
        if (n && RAND_bytes(a.data.data(), static_cast<int>(n)) != 1) engine_fail(a, kHsmInternal);
        return;
    }
    if (step != kDrbgInit && step != kDrbgReseed && step != kDrbgGenerate)
        return engine_violation(ctx, a, "DRBG step " + std::to_string(req.view.param2));
    EngineHold e = engine_context(ctx, req, a);
    if (!e) return;
    // The steps borrow the context by reference, so `e` must stay in scope until they return.
    if (step == kDrbgInit) return drbg_init(ctx, req, a, *e);
    if (step == kDrbgReseed) return drbg_reseed(ctx, req, a, *e);
    drbg_generate(ctx, req, a, *e);
}

// A new word needs a branch in its handler as well as a row: block_operation would run an unknown
// word as AES decryption, and ctr_operation as encryption.
constexpr CommandRow kCryptoRows[] = {
    request_row(MSG_CLASS_CRYPTO, 0x040E, &block_operation),
    request_row(MSG_CLASS_CRYPTO, 0x050E, &block_operation),
    request_row(MSG_CLASS_CRYPTO, 0x060E, &block_operation),
    request_row(MSG_CLASS_CRYPTO, 0x070E, &block_operation),
    request_row(MSG_CLASS_CRYPTO, 0x0018, &ctr_operation),
    request_row(MSG_CLASS_CRYPTO, 0x0118, &ctr_operation),
    request_row(MSG_CLASS_CRYPTO, 0x0901, &rc4_operation),
    request_row(MSG_CLASS_CRYPTO, 0x000E, &rc4_operation),
    request_row(MSG_CLASS_CRYPTO, 0x200E, &rc4_operation),
    request_row(MSG_CLASS_CRYPTO, 0x0101, &random_operation),
};

}  // namespace

// The table has static storage, so the span's pointer stays valid while the program runs.
CommandSpan crypto_commands() {
    return {kCryptoRows, sizeof kCryptoRows / sizeof kCryptoRows[0]};
}

}  // namespace hsmsim

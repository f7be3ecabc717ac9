// Modular exponentiation (28), digest of "abcde" (29), HMAC (30) and
// AES-CMAC (31) sign or verify, and the dispatchers of the RSA, EC and
// general families.
#include <openssl/bn.h>

#include <cstdlib>
#include <cstring>

#include "perf_settings.h"
#include "perf_util.h"
#include "test_common.h"
#include "test_states.h"
#include "tests_ecc.h"
#include "zym2_crypto.h"
#include "zym2_crypto_pk.h"

namespace perftool {

// Runs modular exponentiation, digests and MACs on a GeneralState for each thread, and chooses the
// operations for the general, sign/verify and EC families. Each init builds its state through
// new_state, the run functions send one request from it, and general_finalize releases it. A MAC
// verification depends on init having computed the expected MAC first. The dispatchers pass RSA
// types on to rsa_ops, which is only declared here.
void rsa_ops(TestOps *ops);

namespace {

// data comes from calloc, so it needs free before the delete, which does not release it. A null
// data pointer, left by a failed allocation in new_state, is harmless to free.
void general_finalize(TestThreadCtx *t) {
    auto *s = static_cast<GeneralState *>(t->state);
    if (!s) return;
    free_outputs(t);
    std::free(s->data);
    delete s;
    t->state = nullptr;
}

// Stores the state in the context before allocating data, so that general_finalize can clean up a
// half-built state. The data starts as zeros, which is also the message the MAC tests process.
GeneralState *new_state(TestThreadCtx *t, uint32_t data_len) {
    auto *s = new (std::nothrow) GeneralState;
    if (!s) return nullptr;
    t->state = s;
    s->len = data_len;
    // calloc may return null for a size of zero, which would look like a failure. The digest test
    // asks for zero bytes and gets one.
    s->data = static_cast<uint8_t *>(std::calloc(1, data_len ? data_len : 1));
    if (!s->data) {
        general_finalize(t);
        return nullptr;
    }
    return s;
}

// One random number of `bits` bits, top bit set, as `len` big-endian bytes.
bool random_number(int bits, bool odd, uint8_t *out, int len) {
    // bits may not exceed 8 * len: BN_bn2binpad pads on the left up to len and returns -1 when the
    // number does not fit. A null b skips the other calls, and BN_free accepts null.
    BIGNUM *b = BN_new();
    bool ok = b &&
              BN_rand(b, bits, BN_RAND_TOP_ONE, odd ? BN_RAND_BOTTOM_ODD : BN_RAND_BOTTOM_ANY) &&
              BN_bn2binpad(b, out, len) == len;
    BN_free(b);
    return ok;
}

int modexp_init(TestThreadCtx *t) {
    const int len = static_cast<int>(run_shared().modexp_len);
    GeneralState *s = new_state(t, 3 * static_cast<uint32_t>(len));
    if (!s) return 1;
    // One buffer holds three numbers in a row. With len 256 the base starts at 0, the exponent at
    // 256 and the modulus at 512, 768 bytes in total.
    uint8_t *base = s->data, *exponent = base + len, *modulus = exponent + len;
    // The base is one byte shorter and sits behind a zero byte, while the modulus has its top bit
    // set, so the base is below the modulus. For len 256 that is 2040 bits against 2048.
    if (!random_number(8 * len - 8, false, base + 1, len - 1) ||
        !random_number(8 * len, false, exponent, len) ||
        !random_number(8 * len, true, modulus, len) ||
        make_outputs(t, {static_cast<uint32_t>(len)}))
        return general_finalize(t), 1;
    return 0;
}

StatusCode modexp_run(TestThreadCtx *t, uint32_t nb, uint32_t *id) {
    auto *s = static_cast<GeneralState *>(t->state);
    uint8_t *o = output(t, 0);
    if (!o) return no_output();
    // Undoes the factor of three from modexp_init: 768 / 3 gives 256.
    const uint16_t len = static_cast<uint16_t>(s->len / 3);
    return finish(Zym2ModExp(t->session, request_type(nb), len, s->data, len, s->data + len, len,
                             s->data + 2 * len, o, id),
                  nb, "Zym2ModExp() = %s  %08x\n ", true);
}

int digest_init(TestThreadCtx *t) {
    GeneralState *s = new_state(t, 0);
    if (!s) return 1;
    // Held in the state because Zym2SHA3 takes the address of the length.
    s->hash_length = static_cast<uint16_t>(t->hash_length);
    return make_outputs(t, {t->hash_length}) ? (general_finalize(t), 1) : 0;
}

StatusCode digest_run(TestThreadCtx *t, uint32_t nb, uint32_t *id) {
    auto *s = static_cast<GeneralState *>(t->state);
    uint8_t *o = output(t, 0);
    if (!o) return no_output();
    // Hash types from 8 up go to the SHA-3 call, which also takes a length pointer; lower ones use
    // Zym2Hash. The 5 is the message length and must follow kMessage.
    StatusCode rc = t->hash_type >= 8
                        ? Zym2SHA3(t->session, request_type(nb), t->hash_type, 5, kMessage,
                                   &s->hash_length, o, id)
                        : Zym2Hash(t->session, request_type(nb), t->hash_type, 5, kMessage, o, id);
    return finish(rc, nb, "Zym2Hash() = %s  0x%08x\n", true);
}

bool cmac(const TestThreadCtx *t) {
    return t->type == 31;
}

// Operation 0 generates and needs an output buffer. Otherwise no output is made, and the expected
// MAC is computed once here over the same zero-filled data that mac_run verifies.
int mac_init(TestThreadCtx *t) {
    GeneralState *s = new_state(t, t->packet_size);
    if (!s) return 1;
    if (t->mac_operation == 0) return make_outputs(t, {512}) ? (general_finalize(t), 1) : 0;
    t->output_count = 0;
    StatusCode rc = Zym2Mac(t->session, 0, cmac(t) ? 1 : 0, cmac(t) ? 0 : t->hash_type, t->sym_key,
                            s->len, s->data, s->expected, nullptr);
    if (rc) {
        say("Zym2Mac returned %s : 0x%08x\n", Zym2ResultAsString(rc), rc);
        return general_finalize(t), 1;
    }
    return 0;
}

StatusCode mac_run(TestThreadCtx *t, uint32_t nb, uint32_t *id) {
    auto *s = static_cast<GeneralState *>(t->state);
    const uint32_t rt = request_type(nb);
    const char *line_fmt = cmac(t) ? "Zym2Mac() = %s  0x%08x\n" : "Zym2Hmac() = %s  0x%08x\n";
    if (t->mac_operation == 1) {
        // An AES-CMAC is one 16-byte block. An HMAC is as long as its digest, 32 bytes for
        // SHA-256.
        const uint32_t mac_len = cmac(t) ? 16 : digest_length(t->hash_type);
        return finish(Zym2MacVerify(t->session, rt, cmac(t) ? 1 : 0, cmac(t) ? 0 : t->hash_type,
                                    t->sym_key, s->len, s->data, mac_len, s->expected, id),
                      nb, line_fmt, true);
    }
    uint8_t *o = output(t, 0);
    if (!o) return no_output();
    StatusCode rc = cmac(t) ? Zym2Mac(t->session, rt, 1, 0, t->sym_key, s->len, s->data, o, id)
                            : Zym2Hmac(t->session, rt, t->hash_type, t->sym_key,
                                       static_cast<uint16_t>(s->len), s->data, o, id);
    return finish(rc, nb, line_fmt, true);
}

}  // namespace

// Types without a case of their own fall through to the RSA set, so a new general type needs its
// own case here.
void get_test_func_general(uint32_t type, TestOps *ops) {
    switch (type) {
        case 28:
            *ops = {modexp_init, modexp_run, general_finalize, test_output_verify};
            break;
        case 29:
            *ops = {digest_init, digest_run, general_finalize, test_output_verify};
            break;
        case 30:
        case 31:
            *ops = {mac_init, mac_run, general_finalize, test_output_verify};
            break;
        case 38:
            ecc_ops(ops);
            break;
        default:  // 19-21, 26, 27
            rsa_ops(ops);
    }
}

void get_test_func_sign_verify(uint32_t type, TestOps *ops) {
    if (type == 17 || type == 18) return rsa_ops(ops);
    ecc_ops(ops);
    // EC verification produces no output buffer, so there is nothing for test_output_verify to
    // look at. This has to follow ecc_ops, which sets all four slots.
    if (type == 25) ops->verify = nullptr;
}

void get_test_func_fecc(uint32_t, TestOps *ops) {
    ecc_ops(ops);
}

}  // namespace perftool

// RSA tests over the first digest-length bytes of Msg: PSS sign (17) and
// verify (18), PKCS#1 v1.5 decryption with a CRT (19) or non-CRT key (21)
// and public-key encryption (20), OAEP encryption (26) and decryption
// (27). Verify and decryption read the block the harness prepared
// (`signature`).
#include <cstring>

#include "perf_settings.h"
#include "perf_util.h"
#include "test_common.h"
#include "test_states.h"
#include "zym2_crypto_pk.h"

namespace perftool {

// Runs the RSA sign, verify, encrypt and decrypt tests from one RsaState for each thread. rsa_init
// copies the message and makes one output buffer, rsa_run chooses the device call from t->type,
// and rsa_finalize releases both. The signature, signlen and block_type in run_shared() are
// inputs: signlen must be set before init, the other two before the first run that reads them.
void rsa_ops(TestOps *ops);

namespace {

void rsa_finalize(TestThreadCtx *t) {
    auto *s = static_cast<RsaState *>(t->state);
    if (!s) return;
    free_outputs(t);
    delete s;
    t->state = nullptr;
}

// The state joins the context only once it is filled. No return lies between the allocation and
// that point, so nothing leaks, and a later failure can go through rsa_finalize.
int rsa_init(TestThreadCtx *t) {
    auto *s = new (std::nothrow) RsaState;
    if (!s) return 1;
    s->digest_len = static_cast<uint16_t>(digest_length(t->hash_type));
    std::memcpy(s->message, settings().Msg, s->digest_len);
    // Turns bits into bytes, so 2048 becomes 256.
    s->modulus_bytes = static_cast<uint16_t>(t->modulus_size / 8);
    t->state = s;
    // Every type gets a buffer of the same size, even verification, whose call also takes an
    // output pointer.
    if (make_outputs(t, {run_shared().signlen})) {
        rsa_finalize(t);
        return 1;
    }
    return 0;
}

StatusCode rsa_run(TestThreadCtx *t, uint32_t nb, uint32_t *id) {
    auto *s = static_cast<RsaState *>(t->state);
    uint8_t *o = output(t, 0);
    if (!o) return no_output();
    const uint32_t rt = request_type(nb);
    const RunShared &r = run_shared();
    const uint16_t m = s->modulus_bytes, l = s->digest_len;
    // The key follows the direction: signing and decryption use the private handle, verification
    // and encryption the public one. The PSS calls pass 3 where the OAEP calls pass 2.
    switch (t->type) {
        case 17:
            return finish(Zym2Pkcs1v22Sign(t->session, rt, t->private_key, 3, t->hash_type, 1, m, l,
                                           s->message, o, id),
                          nb, "Zym2Pkcs1v22Sign() = %s  %08x\n ", true);
        case 18:
            return finish(Zym2Pkcs1v22Verify(t->session, rt, t->public_key, 3, t->hash_type, m, l,
                                             s->message, r.signature, o, id),
                          nb, "Zym2Pkcs1v22Verify() = %s  %08x\n ", true);
        // out_len is a member of the state, so its address stays valid after this function
        // returns.
        case 19:
            return finish(Zym2Pkcs1v15CrtDec(t->session, rt, t->private_key, r.block_type, m,
                                             r.signature, o, 0, &s->out_len, id),
                          nb, "Zym2Pkcs1v15CrtDec() = %s  %08x\n ", true);
        case 20:
            return finish(Zym2Pkcs1v15Enc(t->session, rt, t->public_key, r.block_type, m, l,
                                          s->message, o, id),
                          nb, "Zym2Pkcs1v15Enc() = %s  %08x\n ", true);
        case 21:
            return finish(Zym2Pkcs1v15Dec(t->session, rt, t->private_key, r.block_type, m,
                                          r.signature, o, 0, &s->out_len, id),
                          nb, "Zym2Pkcs1v15Dec() = %s  %08x\n ", true, true);
        case 26:
            return finish(Zym2Pkcs1v22Enc(t->session, rt, t->public_key, 2, t->hash_type, 1, m, l,
                                          s->message, o, id),
                          nb, "Zym2Pkcs1v22Enc() = %s  %08x\n ", true);
        // The OAEP call reports its length through length_word, not the out_len used by the two
        // PKCS#1 v1.5 decryptions.
        default:  // 27
            return finish(Zym2Pkcs1v22Dec(t->session, rt, t->private_key, 2, t->hash_type, 1, m,
                                          r.signature, o, &s->length_word, 0, id),
                          nb, "Zym2Pkcs1v22Dec() = %s  %08x\n ", true);
    }
}

}  // namespace

// Has external linkage so that the dispatchers of the general and sign/verify families can reach
// the functions above.
void rsa_ops(TestOps *ops) {
    *ops = {rsa_init, rsa_run, rsa_finalize, test_output_verify};
}

}  // namespace perftool

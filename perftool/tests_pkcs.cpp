// PKCS#1 v1.5 tests 6-13 on the run's RSA keys: encryption with the public
// (6, 8) or private key (10, 12), and decryption with the public (7, 9) or
// private key (11, 13) of a block prepared at init with the other key.
// Types 8, 9, 12 and 13 use the CRT calls. Buffers are as long as the
// modulus has bits, so a dump shows the whole buffer.
#include <cstdlib>
#include <cstring>

#include "perf_settings.h"
#include "test_common.h"
#include "test_states.h"
#include "zym2_crypto_pk.h"

namespace perftool {

namespace {

bool crt_type(uint32_t type) {
    return type == 8 || type == 9 || type == 12 || type == 13;
}
bool decrypts(uint32_t type) {
    return type == 7 || type == 9 || type == 11 || type == 13;
}
// Types whose test key is the private one.
bool uses_private(uint32_t type) {
    return type == 10 || type == 12 || type == 11 || type == 13;
}

StatusCode encrypt(uint32_t session, uint32_t rt, bool crt, uint64_t key, uint32_t m,
                   const uint8_t *in, uint8_t *out, uint32_t *id) {
    auto enc = crt ? Zym2Pkcs1v15CrtEnc : Zym2Pkcs1v15Enc;
    return enc(session, rt, key, 0, static_cast<uint16_t>(m), 8, in, out, id);
}

void pkcs_finalize(TestThreadCtx *t) {
    auto *s = static_cast<PkcsState *>(t->state);
    if (!s) return;
    free_outputs(t);
    std::free(s->input);
    delete s;
    t->state = nullptr;
}

int pkcs_init(TestThreadCtx *t) {
    auto *s = new (std::nothrow) PkcsState;
    if (!s) return 1;
    t->state = s;
    s->crt = crt_type(t->type);
    s->modulus_bytes = t->modulus_size / 8;
    s->key = uses_private(t->type) ? t->private_key : t->public_key;
    s->input = static_cast<uint8_t *>(std::calloc(1, t->modulus_size));
    if (!s->input) return pkcs_finalize(t), 1;
    std::memcpy(s->input, kMtext, sizeof kMtext);
    if (decrypts(t->type)) {
        // The block to decrypt: mtext under the other key of the pair.
        uint64_t other = uses_private(t->type) ? t->public_key : t->private_key;
        uint8_t *block = static_cast<uint8_t *>(std::calloc(1, t->modulus_size));
        if (!block) return pkcs_finalize(t), 1;
        StatusCode rc;
        while ((rc = encrypt(t->session, 0, s->crt, other, s->modulus_bytes, kMtext, block,
                             nullptr)) == 187 ||
               rc == static_cast<StatusCode>(-16)) {
        }
        std::memcpy(s->input, block, s->modulus_bytes);
        std::free(block);
        if (rc) {
            say("PKCS#1 v1.5 preparation failed: 0x%x : %s\n", rc, Zym2ResultAsString(rc));
            return pkcs_finalize(t), 1;
        }
    }
    return make_outputs(t, {t->modulus_size}) ? (pkcs_finalize(t), 1) : 0;
}

StatusCode pkcs_run(TestThreadCtx *t, uint32_t nb, uint32_t *id) {
    auto *s = static_cast<PkcsState *>(t->state);
    uint8_t *o = output(t, 0);
    if (!o) return no_output();
    const uint16_t m = static_cast<uint16_t>(s->modulus_bytes);
    if (decrypts(t->type)) {
        auto dec = s->crt ? Zym2Pkcs1v15CrtDec : Zym2Pkcs1v15Dec;
        StatusCode rc =
            dec(t->session, request_type(nb), s->key, 0, m, s->input, o, 0, &s->out_len, id);
        return finish(
            rc, nb,
            s->crt ? "Zym2Pkcs1v15CrtDec() = 0x%x : %s\n" : "Zym2Pkcs1v15Dec() = 0x%x : %s\n",
            false);
    }
    StatusCode rc = encrypt(t->session, request_type(nb), s->crt, s->key, m, s->input, o, id);
    return s->crt ? finish(rc, nb, "Zym2Pkcs1v15CrtEnc()=%x\n", false)
                  : finish(rc, nb, "Zym2Pkcs1v15Enc()=%s %x\n", true);
}

}  // namespace

void get_test_func_pkcs(uint32_t type, TestOps *ops) {
    if (type >= 6 && type <= 13)
        *ops = {pkcs_init, pkcs_run, pkcs_finalize, test_output_verify};
    else
        line("Test is not supported ");
}

}  // namespace perftool

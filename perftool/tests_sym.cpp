// Symmetric tests: AES CBC/ECB (0), AES-GCM (1), AES-CCM (2), 3DES CBC (3),
// RC4 (4) and random bytes (5). Inputs are random data made at init; each
// run is one SDK call into preallocated outputs.
#include <cstdlib>
#include <cstring>

#include "perf_settings.h"
#include "perf_util.h"
#include "test_common.h"
#include "test_states.h"
#include "zym2_crypto.h"
#include "zym2_crypto_aead.h"
#include "zym2_sessions.h"

namespace perftool {

// Builds, runs and tears down the symmetric-cipher and random-number operations that a worker
// repeats. get_test_func_sym maps a test number to a set of functions: init makes a SymState with
// random input and IV, stores it in t->state and adds output buffers; run takes output 0, issues
// one SDK call and passes the status to finish; finalize releases outputs and state. In each run,
// nb picks the request type through request_type. An init that fails releases what it made itself,
// because the blocking worker loop does not call finalize in that case.
void get_test_func_drbg(TestOps *ops);

namespace {

constexpr uint32_t kSlack = 30;  // room past the data in AES inputs and outputs

// Rounds up to a multiple of `to`, which must not be zero: 100 with 16 gives 115 / 16 * 16 = 112,
// while 112 stays 112.
uint32_t round_up(uint32_t v, uint32_t to) {
    return (v + to - 1) / to * to;
}

// Only the first data_len bytes are made random; calloc leaves the rest zero, so input_len must
// not be below data_len. A length of 0 still allocates one byte, which keeps a null result meaning
// failure. t->state is set only on success, so a caller that gets null can return without cleaning
// up.
SymState *new_state(TestThreadCtx *t, uint32_t data_len, uint32_t input_len) {
    auto *s = new (std::nothrow) SymState;
    if (!s) return nullptr;
    s->data_len = data_len;
    s->input = static_cast<uint8_t *>(std::calloc(1, input_len ? input_len : 1));
    if (!s->input || !getrandom(s->input, data_len) || !getrandom(s->iv, sizeof s->iv) ||
        !getrandom(s->spare, sizeof s->spare)) {
        std::free(s->input);
        delete s;
        return nullptr;
    }
    t->state = s;
    return s;
}

void test_sym_finalize(TestThreadCtx *t) {
    auto *s = static_cast<SymState *>(t->state);
    if (!s) return;
    free_outputs(t);
    std::free(s->input);
    std::free(s->aad);
    delete s;
    // With the state cleared, a second call returns at once instead of freeing twice.
    t->state = nullptr;
}

int fail_init(TestThreadCtx *t) {
    test_sym_finalize(t);
    return 1;
}

int test_aes_init(TestThreadCtx *t) {
    // A packet size of 0 is treated as 1 and becomes one 16-byte block. A size of 100 gives 112
    // bytes of data in 142-byte buffers; AES-GCM shares this init and puts its tag in the extra
    // room.
    uint32_t len = round_up(t->packet_size ? t->packet_size : 1, 16);
    if (!new_state(t, len, len + kSlack)) return 1;
    return make_outputs(t, {len + kSlack}) ? fail_init(t) : 0;
}

StatusCode test_aes(TestThreadCtx *t, uint32_t nb, uint32_t *id) {
    auto *s = static_cast<SymState *>(t->state);
    uint8_t *o = output(t, 0);
    if (!o) return no_output();
    const uint16_t len = static_cast<uint16_t>(s->data_len);
    StatusCode rc;
    // Mode 0 uses the IV, and mode 2 is ECB, which takes none. Another mode is refused before a
    // request is sent.
    if (t->cipher_mode == 0)
        rc = Zym2EncryptAes(t->session, request_type(nb), len, s->input, o, s->iv, t->sym_key, id);
    else if (t->cipher_mode == 2)
        rc = Zym2EncryptAesECB(t->session, request_type(nb), len, s->input, o, t->sym_key, id);
    else {
        line("Invalid AES Cipher mode");
        return kInvalidInput;
    }
    return finish(rc, nb, "Zym2EncryptAes()=%x\n", false);
}

StatusCode test_aes_gcm(TestThreadCtx *t, uint32_t nb, uint32_t *id) {
    auto *s = static_cast<SymState *>(t->state);
    uint8_t *o = output(t, 0);
    if (!o) return no_output();
    // The tag is written straight after the ciphertext in the same output, at o + data_len. With
    // 112 bytes of data, 30 bytes of the buffer remain for it.
    StatusCode rc =
        Zym2EncryptAesGcm(t->session, request_type(nb), s->iv, t->sym_key, 24,
                          reinterpret_cast<const uint8_t *>(kAesGcmAad),
                          static_cast<uint16_t>(s->data_len), s->input, o, o + s->data_len, id);
    return finish(rc, nb, "Zym2EncryptAesGcm()=%x\n", false);
}

int test_aes_ccm_init(TestThreadCtx *t) {
    uint32_t len = round_up(t->packet_size ? t->packet_size : 1, 16);
    SymState *s = new_state(t, len, len);
    if (!s) return 1;
    if (!getrandom(s->nonce, t->nonce_length)) return fail_init(t);
    // The extra byte keeps the allocation from being empty when aad_length is 0.
    s->aad = static_cast<uint8_t *>(std::calloc(1, t->aad_length + 1));
    if (!s->aad || !getrandom(s->aad, t->aad_length)) return fail_init(t);
    // A non-blocking run sends no additional data, so it keeps just the ciphertext output.
    if (t->non_blocking) return make_outputs(t, {len + kSlack}) ? fail_init(t) : 0;
    if (make_outputs(t, {len + kSlack})) return fail_init(t);
    // The additional data is the second output of a blocking run.
    t->output_count = 2;
    t->output_lengths[1] = t->aad_length;
    t->outputs[1] = s->aad;
    return 0;
}

// In a blocking run outputs[1] is borrowed from the state, which frees aad itself. The slot must
// be emptied and the count put back to 1 before test_sym_finalize calls free_outputs, so that the
// same memory is not released twice.
void test_aes_ccm_finalize(TestThreadCtx *t) {
    if (!t->non_blocking && t->output_count == 2) {
        t->outputs[1] = nullptr;  // the state's additional data
        t->output_count = 1;
    }
    test_sym_finalize(t);
}

StatusCode test_aes_ccm(TestThreadCtx *t, uint32_t nb, uint32_t *id) {
    auto *s = static_cast<SymState *>(t->state);
    uint8_t *o = output(t, 0);
    if (!o) return no_output();
    const uint16_t aad_len = nb ? 0 : static_cast<uint16_t>(t->aad_length);
    // Passes the packet size as given, not the rounded one: for 100, 100 bytes are encrypted from
    // a 112-byte input. The tag goes to the state rather than behind the ciphertext.
    StatusCode rc = Zym2EncryptAesCCM2(
        t->session, request_type(nb), t->sym_key, static_cast<uint16_t>(t->nonce_length), s->nonce,
        aad_len, nb ? nullptr : s->aad, static_cast<uint16_t>(t->packet_size), s->input, o,
        static_cast<uint16_t>(t->tag_length), s->tag, 1, id);
    return finish(rc, nb, "Zym2EncryptAesCCM() = %s\n", true);
}

int test_3des_init(TestThreadCtx *t) {
    // 3DES works on 8-byte blocks, so 100 becomes 104.
    uint32_t len = round_up(t->packet_size ? t->packet_size : 1, 8);
    if (!new_state(t, len, len)) return 1;
    return make_outputs(t, {len}) ? fail_init(t) : 0;
}

StatusCode test_3des(TestThreadCtx *t, uint32_t nb, uint32_t *id) {
    auto *s = static_cast<SymState *>(t->state);
    uint8_t *o = output(t, 0);
    if (!o) return no_output();
    StatusCode rc =
        Zym2Encrypt3Des(t->session, request_type(nb), static_cast<uint16_t>(s->data_len), s->input,
                        o, s->iv, t->sym_key, id);
    return finish(rc, nb, "Zym2Encrypt3Des()=%x\n", false);
}

int test_rc4_init(TestThreadCtx *t) {
    SymState *s = new_state(t, 128, 128);
    if (!s) return 1;
    StatusCode rc;
    // Statuses 187 and -16 are retried at once and without a limit, so init returns only when the
    // allocation succeeds or fails with another status.
    while ((rc = Zym2AllocContext(t->session, 0, &s->context)) == 187 ||
           rc == static_cast<StatusCode>(-16)) {
    }
    if (rc) {
        say("Zym2AllocContext()=%x\n", rc);
        return fail_init(t);
    }
    if ((rc = Zym2InitializeRc4(t->session, 0, s->context, t->sym_key, nullptr))) {
        say("Zym2InitializeRc4()=%x\n", rc);
        // test_sym_finalize does not free the RC4 context, so that has to happen here, while s
        // still holds the handle.
        Zym2FreeContext(t->session, 0, s->context);
        return fail_init(t);
    }
    if (make_outputs(t, {128})) {
        Zym2FreeContext(t->session, 0, s->context);
        return fail_init(t);
    }
    return 0;
}

void test_rc4_finalize(TestThreadCtx *t) {
    // The handle is read from the state, so the context must be freed before the state is deleted.
    if (auto *s = static_cast<SymState *>(t->state)) Zym2FreeContext(t->session, 0, s->context);
    test_sym_finalize(t);
}

StatusCode test_rc4(TestThreadCtx *t, uint32_t nb, uint32_t *id) {
    auto *s = static_cast<SymState *>(t->state);
    uint8_t *o = output(t, 0);
    if (!o) return no_output();
    StatusCode rc =
        Zym2EncryptRc4(t->session, request_type(nb), s->context, 0, 128, s->input, o, id);
    return finish(rc, nb, "Zym2EncryptRc4()=%x\n", false);
}

int test_random_init(TestThreadCtx *t) {
    // The run reads no input. The state is needed all the same, because test_sym_finalize returns
    // before freeing the outputs when there is none.
    if (!new_state(t, 0, 0)) return 1;
    return make_outputs(t, {1024}) ? fail_init(t) : 0;
}

StatusCode test_random(TestThreadCtx *t, uint32_t nb, uint32_t *id) {
    uint8_t *o = output(t, 0);
    if (!o) return no_output();
    return finish(Zym2Random(t->session, request_type(nb), 1024, o, id), nb, "Zym2Random()=%x\n",
                  false);
}

}  // namespace

void get_test_func_sym(uint32_t type, TestOps *ops) {
    switch (type) {
        case 0:
            *ops = {test_aes_init, test_aes, test_sym_finalize, test_output_verify};
            break;
        case 1:
            *ops = {test_aes_init, test_aes_gcm, test_sym_finalize, test_output_verify};
            break;
        case 2:
            *ops = {test_aes_ccm_init, test_aes_ccm, test_aes_ccm_finalize, test_output_verify};
            break;
        case 3:
            *ops = {test_3des_init, test_3des, test_sym_finalize, test_output_verify};
            break;
        case 4:
            *ops = {test_rc4_init, test_rc4, test_rc4_finalize, test_output_verify};
            break;
        case 5:
            *ops = {test_random_init, test_random, test_sym_finalize, test_output_verify};
            break;
        case 41:
            get_test_func_drbg(ops);
            break;
        // *ops is left as it came in; init_worker refuses to start a worker whose run entry is
        // null.
        default:
            line("Test is not supported ");
    }
}

}  // namespace perftool

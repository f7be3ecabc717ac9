// EC tests: ECDSA/EdDSA sign (24) and verify (25), point multiplication by
// the private key (38), point addition (39) and doubling (40), and the
// set-up helpers the harness calls on the main thread. Weierstrass values
// travel big-endian in the first L bytes of F-byte fields; X25519's
// little-endian (RFC 7748).
#include "tests_ecc.h"

#include <algorithm>
#include <cstring>

#include "curve_tables.h"
#include "perf_settings.h"
#include "perf_util.h"
#include "test_common.h"
#include "test_states.h"
#include "zym2_crypto_pk.h"

namespace perftool {

namespace {

// Measures elliptic-curve requests with one EccState for each worker thread. ecc_init fills that
// state with the message, k, the curve's prime and generator, and output buffers sized for the
// test type; ecc_run then chooses the device call from t->type, and ecc_finalize releases it all.
// The last three functions run on the main session and store their results in run_shared(), where
// ecc_run reads them for verification (25) and point addition (39). They must therefore finish
// before workers send those requests.
constexpr uint32_t kEd25519 = 258, kX25519 = 130;

// The prime and generator of `curve` in F-byte fields.
bool curve_fields(uint32_t curve, uint8_t *prime, uint8_t *gx, uint8_t *gy) {
    // Each of the three buffers must hold kEccField bytes, because all are cleared in full before
    // l bytes are written. The bytes after l stay zero, and the point calls send them as padding
    // when the field length is above l.
    const uint32_t l = coordinate_length(curve);
    std::memset(prime, 0, kEccField);
    std::memset(gx, 0, kEccField);
    std::memset(gy, 0, kEccField);
    // The table values are read like the Weierstrass ones and then turned round within their first
    // l bytes: a u of 9 that ends in 09 comes out starting with 09. gy has no value here and stays
    // zero.
    if (curve == kX25519) {
        const MontgomeryParams &m = kMontgomeryTable[0];
        if (!curve_value(m.p, l, prime) || !curve_value(m.u, l, gx)) return false;
        std::reverse(prime, prime + l);
        std::reverse(gx, gx + l);
        return true;
    }
    // An unknown curve gives a null c or a zero l. Both are tested before c is dereferenced, so
    // such a curve returns false.
    const CurveParams *c = curve_params(curve);
    return c && l && curve_value(c->p, l, prime) && curve_value(c->gx, l, gx) &&
           curve_value(c->gy, l, gy);
}

// Does nothing when the state is null, and clears the pointer at the end, so a second call after a
// failed init is harmless.
void ecc_finalize(TestThreadCtx *t) {
    auto *s = static_cast<EccState *>(t->state);
    if (!s) return;
    free_outputs(t);
    delete s;
    t->state = nullptr;
}

// The state is hung on the context straight after allocation, because the later failure paths call
// ecc_finalize, which finds it only through t->state. Returns 0, or 1 with the state already
// released.
int ecc_init(TestThreadCtx *t) {
    auto *s = new (std::nothrow) EccState;
    if (!s) return 1;
    t->state = s;
    s->coord = coordinate_length(t->curve);
    s->field = rounded_length(t->curve);
    // Kept as a 16-bit member because Zym2EdDSASign takes its address rather than its value.
    s->prime_length = static_cast<uint16_t>(s->coord);
    s->digest_len = digest_length(t->hash_type);
    // ecc_run passes this same copy for signing and for verifying, so the digest length must agree
    // with the one used by the main-thread signing helper.
    std::memcpy(s->message, settings().Msg, s->digest_len);
    std::memcpy(s->k, rand_per_message, s->coord);
    if ((t->type == 39 || t->type == 40) && s->coord > kEccField) {
        say("%s %d: failed to do memcopy.\n", __func__, __LINE__);
        return ecc_finalize(t), 1;
    }
    // Ed25519 signing and verification read neither prime nor generator, so the lookup is skipped
    // for that curve.
    if (t->curve != kEd25519 && !curve_fields(t->curve, s->prime, s->gx, s->gy))
        return ecc_finalize(t), 1;
    // Ed25519 signing gets one buffer for the whole signature, 64 bytes if coord is 32. ECDSA gets
    // two of 80 bytes for r and s, and the point tests get x and y of the rounded field length.
    // Verification makes no buffer at all.
    int rc = 0;
    if (t->type == 24)
        rc = t->curve == kEd25519 ? make_outputs(t, {2 * s->coord}) : make_outputs(t, {80, 80});
    else if (t->type == 25 && t->curve != kEd25519)
        say("Public key handle %llu cid %d prime length %d\n",
            static_cast<unsigned long long>(t->public_key), static_cast<int>(t->curve),
            static_cast<int>(s->coord));
    else if (t->type >= 38)
        rc = make_outputs(t, {s->field, s->field});
    return rc ? (ecc_finalize(t), 1) : 0;
}

// Builds one request from state that init prepared, and returns what finish makes of the device
// status. The shared run values are only read here, through a const reference, so workers need no
// lock for them.
StatusCode ecc_run(TestThreadCtx *t, uint32_t nb, uint32_t *id) {
    auto *s = static_cast<EccState *>(t->state);
    const uint32_t rt = request_type(nb);
    const RunShared &r = run_shared();
    const bool ed = t->curve == kEd25519;
    const int32_t c = static_cast<int32_t>(t->curve);
    const uint16_t f = static_cast<uint16_t>(s->field);
    // Handled ahead of the output lookup, since init makes no outputs for type 25 and the lookup
    // would report a failure.
    if (t->type == 25) {
        if (ed)
            return finish(Zym2EdDSAVerifyWithKeyOnHSM(t->session, rt, s->coord, t->public_key,
                                                      r.ed25519_type, nullptr, 0, s->message,
                                                      static_cast<uint16_t>(s->digest_len),
                                                      r.eddsa_signature, nullptr, id),
                          nb, "Zym2EDDSAVerify() = %s  %08x\n ", true);
        // r and s come from main_thread_ecdsa_verify_init, which signs the same leading bytes of
        // Msg. A different hash type there would change the length and the signature would no
        // longer match.
        return finish(
            Zym2ECDSAVerify2(t->session, rt, static_cast<uint16_t>(s->coord), t->public_key,
                             s->message, s->digest_len, r.ecdsa_r, r.ecdsa_s, 1, id),
            nb, "Zym2ECDSAVerify() = %s  %08x\n ", true);
    }
    // With a single output, as for Ed25519 signing, y is null by design. Only a null y with two
    // outputs counts as an error.
    uint8_t *x = output(t, 0), *y = t->output_count > 1 ? output(t, 1) : nullptr;
    if (!x || (t->output_count > 1 && !y)) return no_output();
    switch (t->type) {
        case 24:
            if (ed)
                return finish(Zym2EdDSASign(t->session, rt, &s->prime_length, t->private_key,
                                            r.ed25519_type, nullptr, 0, s->message,
                                            static_cast<uint16_t>(s->digest_len), x, nullptr, id),
                              nb, "Zym2EDDSASign() = %s  %08x\n ", true);
            // r goes to the first output and s to the second.
            return finish(Zym2ECDSASign(t->session, rt, c, t->private_key, s->k, s->coord,
                                        s->message, s->digest_len, x, y, id),
                          nb, "Zym2ECDSASign() = %s  %08x\n ", true);
        // f is the rounded length, while the values fill just the first coord bytes. The scalar is
        // named by its key handle and is not in host memory here.
        case 38:
            return finish(
                Zym2PointMulWithScalarOnHSMWithLen(t->session, rt, c, s->prime, f, t->private_key,
                                                   s->gx, f, s->gy, f, x, f, y, f, id),
                nb, "Zym2PointMulWithScalarOnHSM() = %s  %08x\n ", true, true);
        // Adds the generator to the multiple that update_ecc_curve_points stored. The false
        // belongs with a format that prints the code before its name; the formats with the name
        // first pass true.
        case 39:
            return finish(Zym2PointAddWithLen(t->session, rt, c, s->prime, f, s->gx, f, s->gy, f,
                                              r.multiple_x, f, r.multiple_y, f, x, f, y, f, id),
                          nb, "Zym2PointAdd returned:0x%08X [%s]\n", false, true);
        // Doubling takes the generator alone, so it needs no shared point from the main thread.
        default:  // 40
            return finish(Zym2PointDoubleWithLen(t->session, rt, c, s->prime, f, s->gx, f, s->gy, f,
                                                 x, f, y, f, id),
                          nb, "Zym2PointDouble returned:0x%08X [%s]\n", false, true);
    }
}

}  // namespace

// One set serves every EC type, because init and run branch on t->type themselves. A dispatcher
// may still change a slot afterwards, as is done for type 25.
void ecc_ops(TestOps *ops) {
    *ops = {ecc_init, ecc_run, ecc_finalize, test_output_verify};
}

int update_ecc_curve_points(uint64_t private_key, uint32_t curve) {
    uint8_t prime[kEccField], gx[kEccField], gy[kEccField];
    RunShared &r = run_shared();
    // A failed curve lookup puts kInvalidInput in place of the device status, so both failures
    // share the message and the return of 1 below.
    StatusCode rc = curve_fields(curve, prime, gx, gy)
                        ? Zym2PointMulWithScalarOnHSM(
                              settings().main_session_handle, 0, static_cast<int32_t>(curve), prime,
                              private_key, gx, gy, r.multiple_x, r.multiple_y, nullptr)
                        : kInvalidInput;
    if (rc) {
        say("Failed to multiply Base point with Scalar on HSM for curve:%d\n",
            static_cast<int>(curve));
        return 1;
    }
    return 0;
}

// Signs the leading bytes of Msg into the shared r and s. It returns the device status itself,
// unlike update_ecc_curve_points, which reduces it to 0 or 1.
StatusCode main_thread_ecdsa_verify_init(uint32_t curve, uint64_t private_key, uint32_t hash_type) {
    const uint32_t session = settings().main_session_handle, l = coordinate_length(curve);
    uint8_t k[sizeof rand_per_message], message[kMsgLen];
    std::memcpy(k, rand_per_message, l);
    const uint32_t digest_len = digest_length(hash_type);
    std::memcpy(message, settings().Msg, digest_len);
    RunShared &r = run_shared();
    StatusCode rc = Zym2ECDSASign(session, 0, static_cast<int32_t>(curve), private_key, k, l,
                                  message, digest_len, r.ecdsa_r, r.ecdsa_s, nullptr);
    if (rc) {
        say("Zym2ECDSASign is failed for curveid %d %s\n", static_cast<int>(curve),
            Zym2ResultAsString(rc));
        return rc;
    }
    // The product goes to the local px and py, and only its status reaches the caller. A failure
    // here is thus reported even though r and s are already stored.
    uint8_t prime[kEccField], gx[kEccField], gy[kEccField], px[kEccField], py[kEccField];
    if (!curve_fields(curve, prime, gx, gy)) return kInvalidInput;
    return Zym2PointMulWithScalarOnHSM(session, 0, static_cast<int32_t>(curve), prime, private_key,
                                       gx, gy, px, py, nullptr);
}

StatusCode main_thread_eddsa_verify_init(uint32_t curve, uint64_t private_key, uint32_t hash_type,
                                         uint32_t ed25519_type) {
    // A local variable, because the call wants a pointer to the length.
    uint16_t l = static_cast<uint16_t>(coordinate_length(curve));
    const uint32_t digest_len = digest_length(hash_type);
    StatusCode rc = Zym2EdDSASign(settings().main_session_handle, 0, &l, private_key, ed25519_type,
                                  nullptr, 0, settings().Msg, static_cast<uint16_t>(digest_len),
                                  run_shared().eddsa_signature, nullptr, nullptr);
    // The status is returned whether or not the message is printed, so the caller has to test it.
    if (check_return_value(rc, 0)) say("Zym2EDDSASign() = %s  %08x\n ", Zym2ResultAsString(rc), rc);
    return rc;
}

}  // namespace perftool

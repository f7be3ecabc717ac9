// ECC of the direct build against a simulated node: RFC 6979 signatures
// with their listed k, ECDSA both ways with OpenSSL on the host, point
// arithmetic against the host's EC_POINT, the RFC 7748 X25519 and X448
// functions, RFC 8032 Ed25519 signatures, the probes and the unsupported
// answers.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "pk_vectors.h"

namespace {

using namespace cryptotrip;

// Compares what the node computes with published vectors and with OpenSSL's own results for the
// same inputs. Keys go both ways: private_object stores a host key and returns the handle the
// calls use, while generate_pair makes a pair whose public point is exported for the host to
// verify with. Results land in oversized buffers of which only the curve's width is compared.
// Wrong signatures are made by changing one bit of a good one, and they must give kEccMismatch
// rather than just any failure.
constexpr uint32_t kEccMismatch = 0x12, kNotSupported = 0x08, kUnsupported = 0x07;

class cryptoEcc : public CryptoRoundTrip {};

// RFC 6979 A.2.3 to A.2.7, SHA-256 over "sample": r exact from the listed
// k; s exact where listed, and verified on the host for every curve.
TEST_F(cryptoEcc, Rfc6979SignaturesWithTheListedK) {
    // One digest serves every row. It stays 32 bytes even where the curve's values are 66 bytes
    // wide, so the digest length and the curve width are independent arguments.
    HostBytes digest = sha256({'s', 'a', 'm', 'p', 'l', 'e'});
    for (const Rfc6979Row &row : kRfc6979) {
        SCOPED_TRACE(row.name);
        HostBytes x = hex(row.x), k = hex(row.k), r = hex(row.r);
        // The width comes from the listed k, so k and r must be written at full width in the
        // table: the first L bytes of the answer are compared with the whole of r.
        const uint16_t L = static_cast<uint16_t>(k.size());
        HostKey host = host_ec(row.nid, x);
        ASSERT_TRUE(host);
        uint64_t key = private_object(host.get(), static_cast<uint32_t>(row.nid));
        // The buffers are wider than any L because P-521 values are 66 bytes but travel in 72-byte
        // fields; a 66-byte buffer could be overrun.
        uint8_t got_r[80] = {}, got_s[80] = {};
        uint32_t id = 0;
        ASSERT_EQ(
            Zym2ECDSASign(s_, 0, row.curve, key, k.data(), L, digest.data(), 32, got_r, got_s, &id),
            0u);
        // In ECDSA r depends on k and the curve alone, not on the key or the digest, so a fixed k
        // makes an exact comparison possible.
        EXPECT_EQ(HostBytes(got_r, got_r + L), r);
        // Where no s is listed here, the host's verification stands for it.
        HostBytes s = row.s ? hex(row.s) : HostBytes(got_s, got_s + L);
        // With no listed s this compares got_s with itself, and the check that counts is the next
        // one.
        EXPECT_EQ(HostBytes(got_s, got_s + L), s);
        EXPECT_TRUE(host_ecdsa_verify(host.get(), digest, der_of(r, s)));
        EXPECT_EQ(Zym2ECDSAVerify2(s_, 0, L, key, digest.data(), 32, r.data(), s.data(), 0, &id),
                  0u);
        // Changes the lowest bit of the big-endian s. Its length and r stay as they were, so the
        // refusal can come only from the signature's value.
        s[L - 1] ^= 1;
        EXPECT_EQ(Zym2ECDSAVerify2(s_, 0, L, key, digest.data(), 32, r.data(), s.data(), 0, &id),
                  kEccMismatch);
    }
}

// Each curve is tried in both directions: the node signs with a key it generated and the host
// verifies, then the host signs with its own key and the node verifies, once by handle and once
// from bare coordinates.
TEST_F(cryptoEcc, EcdsaBothWaysWithTheHost) {
    struct Row {
        const char *name;
        int32_t curve;
        int nid;
        // The expected width in bytes, rounded up from bits: 521 bits take 66 bytes.
        uint16_t L;
    } rows[] = {{"P-256", ZYM2_CURVE_P256, NID_X9_62_prime256v1, 32},
                {"P-521", ZYM2_CURVE_P521, NID_secp521r1, 66},
                {"secp256k1", ZYM2_CURVE_SECP256K1, NID_secp256k1, 32},
                {"brainpoolP256r1", ZYM2_CURVE_BRAINPOOL_P256R1, NID_brainpoolP256r1, 32}};
    HostBytes digest = sha256(random_bytes(64));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The first handle is the public half, exported below, and the second is the private half,
        // which signs.
        auto h = generate_pair(pair(s_, KEY_TYPE_EC, static_cast<uint32_t>(row.nid)));
        HostBytes point = exported(s_, h.first);
        // The probe, then a signature with a k the node picks.
        uint16_t L = 0;
        uint32_t id = 0;
        // A zero L with null buffers asks only for the width. The call answers 183 instead of 0
        // and leaves 32 or 66 in L, which the signing call then takes as its input length.
        ASSERT_EQ(Zym2ECDSASign2(s_, 0, h.second, nullptr, &L, nullptr, 0, nullptr, nullptr, &id),
                  183u);
        ASSERT_EQ(L, row.L);
        uint8_t r[80] = {}, s[80] = {};
        // The k argument stays null, so r differs from run to run and can only be verified, not
        // compared with a constant.
        ASSERT_EQ(Zym2ECDSASign2(s_, 0, h.second, nullptr, &L, digest.data(), 32, r, s, &id), 0u);
        EXPECT_EQ(L, row.L);
        EVP_PKEY *pub = nullptr;
        {
            // Builds a host key from the exported point alone. The builder keeps pointers to
            // pushed strings until OSSL_PARAM_BLD_to_param, so the point's bytes must stay alive
            // and unchanged until then.
            OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
            OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(row.nid), 0);
            OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                             point.size());
            OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(b);
            EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
            // On failure pub stays null. The check for that waits until after the three frees,
            // because a failed ASSERT returns from the test at once.
            if (EVP_PKEY_fromdata_init(c) > 0)
                EVP_PKEY_fromdata(c, &pub, EVP_PKEY_PUBLIC_KEY, params);
            EVP_PKEY_CTX_free(c);
            OSSL_PARAM_free(params);
            OSSL_PARAM_BLD_free(b);
        }
        ASSERT_NE(pub, nullptr);
        EXPECT_TRUE(
            host_ecdsa_verify(pub, digest, der_of(HostBytes(r, r + L), HostBytes(s, s + L))));
        EVP_PKEY_free(pub);
        // The key-check probe of the verification: 291 with L.
        uint16_t probe = 0;
        // The same kind of length question for verification, asked with the key-check flag at 1
        // and no digest or signature. Its answer is 291, where the signing call gives 183.
        EXPECT_EQ(Zym2EcdsaGetPrimeLenAndVerify(s_, 0, &probe, h.second, nullptr, 0, nullptr,
                                                nullptr, 1, &id),
                  291u);
        EXPECT_EQ(probe, row.L);

        // A host signature through both verify forms; a flipped byte refused.
        HostKey host = host_ec(row.nid, random_bytes(row.L - 1));
        // The host scalar has one byte fewer than the curve's width, which keeps it below the
        // group order on all four curves: 31 bytes stay under 2^248 for the 256-bit curves and 65
        // bytes stay under 2^520 for P-521.
        uint64_t stored = private_object(host.get(), static_cast<uint32_t>(row.nid));
        auto [hr, hs] = host_ecdsa_sign(host.get(), digest, L);
        HostBytes hp = simtest::host_ec_point(host.get());
        ASSERT_EQ(hp.size(), 1u + 2 * L);
        uint8_t x[80] = {}, y[80] = {};
        // The encoded point is one format byte followed by x and y, 65 bytes for L of 32 and 133
        // for 66. Starting at offset 1 skips the format byte.
        std::copy(hp.begin() + 1, hp.begin() + 1 + L, x);
        std::copy(hp.begin() + 1 + L, hp.end(), y);
        EXPECT_EQ(
            Zym2ECDSAVerify2(s_, 0, L, stored, digest.data(), 32, hr.data(), hs.data(), 0, &id),
            0u);
        EXPECT_EQ(
            Zym2ECDSAVerify(s_, 0, row.curve, x, y, digest.data(), 32, hr.data(), hs.data(), &id),
            0u);
        // On P-521 the first byte of r can only be 0 or 1, so this bit pushes r above the group
        // order. On the 32-byte curves it may leave r in range. Both cases must give the same
        // mismatch code.
        hr[0] ^= 0x40;
        EXPECT_EQ(
            Zym2ECDSAVerify2(s_, 0, L, stored, digest.data(), 32, hr.data(), hs.data(), 0, &id),
            kEccMismatch);
        EXPECT_EQ(
            Zym2ECDSAVerify(s_, 0, row.curve, x, y, digest.data(), 32, hr.data(), hs.data(), &id),
            kEccMismatch);
    }
}

// A point of `g` as L-byte big-endian x and y.
struct HostPoint {
    HostBytes x, y;
};
// Returns both coordinates at exactly L bytes, with leading zeros where a value is short, so they
// compare byte for byte with the node's output. The point must not be infinity, which has no
// affine coordinates.
HostPoint coords(const EC_GROUP *g, const EC_POINT *p, int L) {
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(g, p, x, y, nullptr);
    HostPoint out{HostBytes(L), HostBytes(L)};
    BN_bn2binpad(x, out.x.data(), L);
    BN_bn2binpad(y, out.y.data(), L);
    BN_free(x);
    BN_free(y);
    return out;
}

// Inputs are random on every run and the host repeats each operation on the same points, so no
// vectors are needed. The same point P feeds the addition, the doubling and both multiplications.
TEST_F(cryptoEcc, PointArithmeticEqualsTheHosts) {
    struct Row {
        const char *name;
        int32_t curve;
        int nid;
    } rows[] = {{"P-256", ZYM2_CURVE_P256, NID_X9_62_prime256v1},
                {"P-521", ZYM2_CURVE_P521, NID_secp521r1},
                {"brainpoolP256r1", ZYM2_CURVE_BRAINPOOL_P256R1, NID_brainpoolP256r1},
                {"secp256k1", ZYM2_CURVE_SECP256K1, NID_secp256k1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EC_GROUP *g = EC_GROUP_new_by_curve_name(row.nid);
        // Rounds the field size up to bytes: (521 + 7) / 8 is 66 and (256 + 7) / 8 is 32.
        const int L = (EC_GROUP_get_degree(g) + 7) / 8;
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *c = BN_new();
        EC_GROUP_get_curve(g, p, nullptr, nullptr, nullptr);
        const BIGNUM *n = EC_GROUP_get0_order(g);
        // Here a, b and c are random scalars below the group order, not the curve's coefficients:
        // a and b make the points P and Q, and c is the multiplier.
        BN_rand_range(a, n);
        BN_rand_range(b, n);
        BN_rand_range(c, n);
        EC_POINT *P = EC_POINT_new(g), *Q = EC_POINT_new(g), *R = EC_POINT_new(g);
        // In this argument position the scalar multiplies the generator, so P is a times G. The
        // later call that computes R passes null here and multiplies P by c instead.
        EC_POINT_mul(g, P, a, nullptr, nullptr, nullptr);
        EC_POINT_mul(g, Q, b, nullptr, nullptr, nullptr);
        HostBytes prime(L), scalar(L);
        BN_bn2binpad(p, prime.data(), L);
        BN_bn2binpad(c, scalar.data(), L);
        HostPoint hp = coords(g, P, L), hq = coords(g, Q, L);
        uint8_t rx[80] = {}, ry[80] = {};
        uint32_t id = 0;

        ASSERT_EQ(Zym2PointAdd(s_, 0, row.curve, prime.data(), hp.x.data(), hp.y.data(),
                               hq.x.data(), hq.y.data(), rx, ry, &id),
                  0u);
        EC_POINT_add(g, R, P, Q, nullptr);
        HostPoint sum = coords(g, R, L);
        EXPECT_EQ(HostBytes(rx, rx + L), sum.x);
        EXPECT_EQ(HostBytes(ry, ry + L), sum.y);

        ASSERT_EQ(
            Zym2PointDouble(s_, 0, row.curve, prime.data(), hp.x.data(), hp.y.data(), rx, ry, &id),
            0u);
        EC_POINT_dbl(g, R, P, nullptr);
        HostPoint twice = coords(g, R, L);
        EXPECT_EQ(HostBytes(rx, rx + L), twice.x);
        EXPECT_EQ(HostBytes(ry, ry + L), twice.y);

        ASSERT_EQ(Zym2PointMul(s_, 0, row.curve, prime.data(), scalar.data(), hp.x.data(),
                               hp.y.data(), rx, ry, &id),
                  0u);
        EC_POINT_mul(g, R, nullptr, P, c, nullptr);
        HostPoint prod = coords(g, R, L);
        EXPECT_EQ(HostBytes(rx, rx + L), prod.x);
        EXPECT_EQ(HostBytes(ry, ry + L), prod.y);

        // The scalar of a stored key.
        HostKey host = host_ec(row.nid, scalar);
        uint64_t key = private_object(host.get(), static_cast<uint32_t>(row.nid));
        // rx still holds that product from the previous call. Clearing it means a call that wrote
        // nothing could not pass the x comparison.
        std::fill(rx, rx + sizeof rx, 0);
        ASSERT_EQ(Zym2PointMulWithScalarOnHSM(s_, 0, row.curve, prime.data(), key, hp.x.data(),
                                              hp.y.data(), rx, ry, &id),
                  0u);
        EXPECT_EQ(HostBytes(rx, rx + L), prod.x);
        EXPECT_EQ(HostBytes(ry, ry + L), prod.y);

        // A point off the curve is refused.
        hp.y[L - 1] ^= 1;
        // Each x on these curves has only y and p - y as partners, so y with its lowest bit
        // changed is no longer a valid partner. Only a non-zero status is asked for, not a
        // particular code.
        EXPECT_NE(
            Zym2PointDouble(s_, 0, row.curve, prime.data(), hp.x.data(), hp.y.data(), rx, ry, &id),
            0u);
        EC_POINT_free(P);
        EC_POINT_free(Q);
        EC_POINT_free(R);
        BN_free(p);
        BN_free(a);
        BN_free(b);
        BN_free(c);
        EC_GROUP_free(g);
    }
}

// This is 2^255 - 19 with the least significant byte first: the low byte is 0xED and the top byte
// 0x7F. The prime-curve test above passes its prime most significant byte first.
const HostBytes kPrime25519 = [] {
    HostBytes p(32, 0xFF);
    p[0] = 0xED;
    p[31] = 0x7F;
    return p;
}();

// RFC 7748 section 5.2.
TEST_F(cryptoEcc, Rfc7748X25519AndX448) {
    struct Row {
        int32_t curve;
        const char *scalar, *u, *out;
    } rows[] = {
        {ZYM2_CURVE_X25519, "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {ZYM2_CURVE_X25519, "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        {ZYM2_CURVE_X448,
         "3d262fddf9ec8e88495266fea19a34d28882acef045104d0d1aae121700a779c984c24f8cdd78fbff44943eb"
         "a368f54b29259a4f1c600ad3",
         "06fce640fa3487bfda5f6cf2d5263f8aad88334cbd07437f020f08f9814dc031ddbdc38c19c6da2583fa5429"
         "db94ada18aa7a7fb4ef8a086",
         "ce3e4ff95a60dc6697da1db1d85e6afbdf79b50a2412d7546d5f239fe14fbaadeb445fc66a01b0779d982239"
         "61111e21766282f73dd96b6f"},
        {ZYM2_CURVE_X448,
         "203d494428b8399352665ddca42f9de8fef600908e0d461cb021f8c538345dd77c3e4806e25f46d3315c44e0"
         "a5b4371282dd2c8d5be3095f",
         "0fbcc2f993cd56d3305b0b7d9e55d4c1a8fb5dbb52f8e9a1e9b6201b165d015894e56c4d3570bee52fe205e2"
         "8a78b91cdfbde71ce8d157db",
         "884a02576239ff7a2f2f63b2db6a9ff37047ac13568e1e30fe63c4a7ad1b3ee3a5700df34321d62077e63633"
         "c575c1c954514e99da7c179d"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.out);
        HostBytes scalar = hex(row.scalar), u = hex(row.u), out = hex(row.out);
        // The prime's width follows the curve, 32 bytes for X25519 and 56 for X448, like the
        // scalar and u beside it.
        HostBytes prime = row.curve == ZYM2_CURVE_X25519 ? kPrime25519 : HostBytes(56, 0xFF);
        uint8_t rx[80] = {};
        uint32_t id = 0;
        // These functions work on the u coordinate alone, so both the input y and the output y are
        // null.
        ASSERT_EQ(Zym2PointMul(s_, 0, row.curve, prime.data(), scalar.data(), u.data(), nullptr, rx,
                               nullptr, &id),
                  0u);
        EXPECT_EQ(HostBytes(rx, rx + out.size()), out);
    }
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST_F(cryptoEcc, Rfc8032Ed25519) {
    for (const Ed25519Row &row : kRfc8032) {
        SCOPED_TRACE(row.sig);
        HostBytes secret = hex(row.secret), pub = hex(row.pub), msg = hex(row.msg),
                  sig = hex(row.sig);
        // The 32-byte secret makes a host key only so that private_object can store it. The
        // signature is compared with the listed one, as Ed25519 signing is deterministic.
        HostKey host(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), 32),
                     EVP_PKEY_free);
        uint64_t key = private_object(host.get(), NID_ED25519);
        uint16_t L = 0;
        uint32_t id = 0;
        ASSERT_EQ(Zym2EdDSASign(s_, 0, &L, key, ZYM2_EDDSA_PURE, nullptr, 0, nullptr, 0, nullptr,
                                nullptr, &id),
                  183u);
        ASSERT_EQ(L, 32u);
        uint8_t got[64] = {};
        // The first RFC test signs an empty message. data() of an empty vector may or may not be
        // null, so null is chosen explicitly to go with length 0.
        const uint8_t *m = msg.empty() ? nullptr : msg.data();
        // The whole 64-byte signature goes to the first output and the second is null.
        ASSERT_EQ(Zym2EdDSASign(s_, 0, &L, key, ZYM2_EDDSA_PURE, nullptr, 0, m,
                                static_cast<uint16_t>(msg.size()), got, nullptr, &id),
                  0u);
        EXPECT_EQ(HostBytes(got, got + 64), sig);
        // By handle, the signature is passed as one 64-byte piece. The call with the public key
        // below takes it as two halves, split at byte 32.
        EXPECT_EQ(Zym2EdDSAVerifyWithKeyOnHSM(s_, 0, 32, key, ZYM2_EDDSA_PURE, nullptr, 0, m,
                                              static_cast<uint16_t>(msg.size()), sig.data(),
                                              nullptr, &id),
                  0u);
        EXPECT_EQ(
            Zym2EdDSAVerify(s_, 0, ZYM2_CURVE_ED25519, pub.data(), ZYM2_EDDSA_PURE, nullptr, 0, m,
                            static_cast<uint16_t>(msg.size()), sig.data(), sig.data() + 32, &id),
            0u);
        uint32_t probe = 0;
        EXPECT_EQ(Zym2EdDSAGetPrimeLenAndVerify(s_, 0, &probe, key, ZYM2_EDDSA_PURE, nullptr, 0,
                                                nullptr, 0, nullptr, nullptr, &id),
                  291u);
        EXPECT_EQ(probe, 32u);
        // Byte 40 lies in the second half, bytes 32 to 63, so R is intact and only S is wrong.
        sig[40] ^= 4;
        EXPECT_EQ(
            Zym2EdDSAVerify(s_, 0, ZYM2_CURVE_ED25519, pub.data(), ZYM2_EDDSA_PURE, nullptr, 0, m,
                            static_cast<uint16_t>(msg.size()), sig.data(), sig.data() + 32, &id),
            kEccMismatch);
        EXPECT_EQ(Zym2EdDSAVerifyWithKeyOnHSM(s_, 0, 32, key, ZYM2_EDDSA_PURE, nullptr, 0, m,
                                              static_cast<uint16_t>(msg.size()), sig.data(),
                                              nullptr, &id),
                  kEccMismatch);
    }
}

// What OpenSSL 3.0 cannot do is answered, not faked: Ed25519ctx and
// Ed25519ph 0x07; Edwards and Montgomery addition and doubling, Edwards
// multiplication and the unnamed size classes 0x08.
TEST_F(cryptoEcc, UnsupportedOperationsAreAnsweredSo) {
    HostKey host(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    uint64_t key = private_object(host.get(), NID_ED25519);
    // 64 bytes is the digest size the prehashed variant needs. With a wrong size the call's own
    // check would refuse it and the node would not be asked.
    HostBytes digest(64, 0x5A), context = {'f', 'o', 'o'};
    uint8_t sig[64] = {};
    uint16_t L = 32;
    uint32_t id = 0;
    EXPECT_EQ(Zym2EdDSASign(s_, 0, &L, key, ZYM2_EDDSA_CTX, context.data(), 3, digest.data(), 10,
                            sig, nullptr, &id),
              kUnsupported);
    // The length is passed by pointer and can be written by the call, so it is set again before
    // the next use.
    L = 32;
    EXPECT_EQ(Zym2EdDSASign(s_, 0, &L, key, ZYM2_EDDSA_PH, nullptr, 0, digest.data(), 64, sig,
                            nullptr, &id),
              kUnsupported);
    EXPECT_EQ(Zym2EdDSAVerifyWithKeyOnHSM(s_, 0, 32, key, ZYM2_EDDSA_CTX, context.data(), 3,
                                          digest.data(), 10, sig, nullptr, &id),
              kUnsupported);

    uint8_t v[80] = {1}, rx[80], ry[80];
    for (int32_t curve : {ZYM2_CURVE_ED25519, ZYM2_CURVE_X25519}) {
        SCOPED_TRACE(curve);
        // The y arguments are given even for X25519, because addition refuses a null y on any
        // curve before sending.
        EXPECT_EQ(Zym2PointAdd(s_, 0, curve, kPrime25519.data(), v, v, v, v, rx, ry, &id),
                  kNotSupported);
        EXPECT_EQ(Zym2PointDouble(s_, 0, curve, kPrime25519.data(), v, v, rx, ry, &id),
                  kNotSupported);
    }
    // Only Edwards multiplication is refused here; multiplication on X25519 works and is tested
    // above.
    EXPECT_EQ(Zym2PointMul(s_, 0, ZYM2_CURVE_ED25519, kPrime25519.data(), v, v, v, rx, ry, &id),
              kNotSupported);
    // The cast gives every element of the braced list one type, which the range loop needs in
    // order to deduce it.
    for (int32_t curve : {5, 7, 8, int32_t{ZYM2_CURVE_X448}}) {
        SCOPED_TRACE(curve);
        EXPECT_EQ(Zym2PointDouble(s_, 0, curve, v, v, v, rx, ry, &id), kNotSupported);
    }
}

#ifndef AW_CRYPTO_THROUGH_DAEMON
// (Through the daemon every session shares the application's login.)
// Calls that carry their values or a public key name no stored key, so no
// key lookup asks for the login: they must still refuse a session without
// one, as every other engine request does.
TEST_F(cryptoEcc, KeylessCallsNeedALogin) {
    uint32_t out = logged_out_session();
    uint8_t v[80] = {1}, rx[80] = {}, ry[80] = {}, digest[32] = {};
    uint32_t id = 0;
    const uint8_t *prime = kPrime25519.data();
    // The calls run while the table is being filled, so all of them have finished before the first
    // status is compared.
    struct Row {
        const char *name;
        StatusCode rc;
    } rows[] = {
        {"add", Zym2PointAdd(out, 0, ZYM2_CURVE_P256, prime, v, v, v, v, rx, ry, &id)},
        {"double", Zym2PointDouble(out, 0, ZYM2_CURVE_P256, prime, v, v, rx, ry, &id)},
        {"multiply", Zym2PointMul(out, 0, ZYM2_CURVE_P256, prime, v, v, v, rx, ry, &id)},
        {"X25519", Zym2PointMul(out, 0, ZYM2_CURVE_X25519, prime, v, v, nullptr, rx, nullptr, &id)},
        {"ECDSA verify", Zym2ECDSAVerify(out, 0, ZYM2_CURVE_P256, v, v, digest, 32, v, v, &id)},
        {"EdDSA verify", Zym2EdDSAVerify(out, 0, ZYM2_CURVE_ED25519, v, ZYM2_EDDSA_PURE, nullptr, 0,
                                         digest, 32, v, v, &id)},
    };
    for (const Row &row : rows) EXPECT_EQ(row.rc, 0xA0u) << row.name;
    // The four point calls share rx, so this also shows that none of them wrote an x result before
    // refusing.
    EXPECT_EQ(HostBytes(rx, rx + 80), HostBytes(80, 0));
}
#endif

}  // namespace

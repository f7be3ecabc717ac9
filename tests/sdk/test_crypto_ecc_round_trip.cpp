// ECC of the direct build against a simulated node: RFC 6979 signatures
// with their listed k, ECDSA both ways with OpenSSL on the host, point
// arithmetic against the host's EC_POINT, the RFC 7748 X25519 and X448
// functions, RFC 8032 Ed25519 signatures, the probes and the unsupported
// answers.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "crypto_round_trip.h"

namespace {

using namespace cryptotrip;

constexpr uint32_t kMismatch = 0x12, kNotSupported = 0x08, kUnsupported = 0x07;

// An EC key of a private value on the host, its public point computed.
HostKey host_ec(int nid, const HostBytes &priv) {
    EC_GROUP *g = EC_GROUP_new_by_curve_name(nid);
    BIGNUM *d = BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr);
    EC_POINT *q = EC_POINT_new(g);
    EC_POINT_mul(g, q, d, nullptr, nullptr, nullptr);
    unsigned char pub[200];
    size_t pub_len = EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr);
    OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *k = nullptr;
    if (EVP_PKEY_fromdata_init(c) > 0) EVP_PKEY_fromdata(c, &k, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(c);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    EC_POINT_free(q);
    BN_free(d);
    EC_GROUP_free(g);
    return HostKey(k, EVP_PKEY_free);
}

HostBytes sha256(const HostBytes &m) {
    HostBytes d(32);
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

// The DER signature of r and s, for the host's verification.
HostBytes der_of(const HostBytes &r, const HostBytes &s) {
    ECDSA_SIG *sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                   BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    unsigned char *der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    HostBytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

bool host_ecdsa_verify(EVP_PKEY *k, const HostBytes &digest, const HostBytes &der) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    bool ok = EVP_PKEY_verify_init(c) > 0 &&
              EVP_PKEY_verify(c, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

// r and s of a host signature, L bytes each.
std::pair<HostBytes, HostBytes> host_ecdsa_sign(EVP_PKEY *k, const HostBytes &digest, size_t L) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    HostBytes der(256);
    size_t n = der.size();
    EXPECT_TRUE(EVP_PKEY_sign_init(c) > 0 &&
                EVP_PKEY_sign(c, der.data(), &n, digest.data(), digest.size()) > 0);
    EVP_PKEY_CTX_free(c);
    const unsigned char *p = der.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    HostBytes r(L), s(L);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), r.data(), static_cast<int>(L));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.data(), static_cast<int>(L));
    ECDSA_SIG_free(sig);
    return {r, s};
}

class cryptoEcc : public CryptoRoundTrip {};

// RFC 6979 A.2.3 to A.2.7, SHA-256 over "sample": r exact from the listed
// k; s exact where listed, and verified on the host for every curve.
TEST_F(cryptoEcc, Rfc6979SignaturesWithTheListedK) {
    struct Row {
        const char *name;
        int32_t curve;
        int nid;
        const char *x, *k, *r, *s;
    } rows[] = {
        {"P-192", ZYM2_CURVE_P192, NID_X9_62_prime192v1,
         "6FAB034934E4C0FC9AE67F5B5659A9D7D1FEFD187EE09FD4",
         "32B1B6D7D42A05CB449065727A84804FB1A3E34D8F261496",
         "4B0B8CE98A92866A2820E20AA6B75B56382E0F9BFD5ECB55",
         "CCDB006926EA9565CBADC840829D8C384E06DE1F1E381B85"},
        {"P-224", ZYM2_CURVE_P224, NID_secp224r1,
         "F220266E1105BFE3083E03EC7A3A654651F45E37167E88600BF257C1",
         "AD3029E0278F80643DE33917CE6908C70A8FF50A411F06E41DEDFCDC",
         "61AA3DA010E8E8406C656BC477A7A7189895E7E840CDFE8FF42307BA",
         "BC814050DAB5D23770879494F9E0A680DC1AF7161991BDE692B10101"},
        {"P-256", ZYM2_CURVE_P256, NID_X9_62_prime256v1,
         "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
         "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
         "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"P-384", ZYM2_CURVE_P384, NID_secp384r1,
         "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2"
         "EDF5",
         "180AE9F9AEC5438A44BC159A1FCB277C7BE54FA20E7CF404B490650A8ACC414E375572342863C899F9F2EDF974"
         "7A9B60",
         "21B13D1E013C7FA1392D03C5F99AF8B30C570C6F98D4EA8E354B63A21D3DAA33BDE1E888E63355D92FA2B3C36D"
         "8FB2CD",
         "F3AA443FB107745BF4BD77CB3891674632068A10CA67E3D45DB2266FA7D1FEEBEFDC63ECCD1AC42EC0CB8668A4"
         "FA0AB0"},
        {"P-521", ZYM2_CURVE_P521, NID_secp521r1,
         "00FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75CAA896EB32F1F47C70855836A6D1"
         "6FCC1466F6D8FBEC67DB89EC0C08B0E996B83538",
         "01DAE2EA071F8110DC26882D4D5EAE0621A3256FC8847FB9022E2B7D28E6F10198B1574FDD03A9053C08A1854A"
         "168AA5A57470EC97DD5CE090124EF52A2F7ECBFFD3",
         "00C328FAFCBD79DD77850370C46325D987CB525569FB63C5D3BC53950E6D4C5F174E25A1EE9017B5D450606ADD"
         "152B534931D7D4E8455CC91F9B15BF05EC36E377FA",
         nullptr},
    };
    HostBytes digest = sha256({'s', 'a', 'm', 'p', 'l', 'e'});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        HostBytes x = hex(row.x), k = hex(row.k), r = hex(row.r);
        const uint16_t L = static_cast<uint16_t>(k.size());
        HostKey host = host_ec(row.nid, x);
        ASSERT_TRUE(host);
        uint64_t key = private_object(host.get(), static_cast<uint32_t>(row.nid));
        uint8_t got_r[80] = {}, got_s[80] = {};
        uint32_t id = 0;
        ASSERT_EQ(Zym2ECDSASign(s_, 0, row.curve, key, k.data(), L, digest.data(), 32, got_r, got_s,
                                &id),
                  0u);
        EXPECT_EQ(HostBytes(got_r, got_r + L), r);
        // Where no s is listed here, the host's verification stands for it.
        HostBytes s = row.s ? hex(row.s) : HostBytes(got_s, got_s + L);
        EXPECT_EQ(HostBytes(got_s, got_s + L), s);
        EXPECT_TRUE(host_ecdsa_verify(host.get(), digest, der_of(r, s)));
        EXPECT_EQ(Zym2ECDSAVerify2(s_, 0, L, key, digest.data(), 32, r.data(), s.data(), 0, &id),
                  0u);
        s[L - 1] ^= 1;
        EXPECT_EQ(Zym2ECDSAVerify2(s_, 0, L, key, digest.data(), 32, r.data(), s.data(), 0, &id),
                  kMismatch);
    }
}

TEST_F(cryptoEcc, EcdsaBothWaysWithTheHost) {
    struct Row {
        const char *name;
        int32_t curve;
        int nid;
        uint16_t L;
    } rows[] = {{"P-256", ZYM2_CURVE_P256, NID_X9_62_prime256v1, 32},
                {"P-521", ZYM2_CURVE_P521, NID_secp521r1, 66},
                {"secp256k1", ZYM2_CURVE_SECP256K1, NID_secp256k1, 32},
                {"brainpoolP256r1", ZYM2_CURVE_BRAINPOOL_P256R1, NID_brainpoolP256r1, 32}};
    HostBytes digest = sha256(random_bytes(64));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto h = generate_pair(pair(s_, KEY_TYPE_EC, static_cast<uint32_t>(row.nid)));
        HostBytes point = exported(s_, h.first);
        // The probe, then a signature with a k the node picks.
        uint16_t L = 0;
        uint32_t id = 0;
        ASSERT_EQ(Zym2ECDSASign2(s_, 0, h.second, nullptr, &L, nullptr, 0, nullptr, nullptr, &id),
                  183u);
        ASSERT_EQ(L, row.L);
        uint8_t r[80] = {}, s[80] = {};
        ASSERT_EQ(Zym2ECDSASign2(s_, 0, h.second, nullptr, &L, digest.data(), 32, r, s, &id), 0u);
        EXPECT_EQ(L, row.L);
        EVP_PKEY *pub = nullptr;
        {
            OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
            OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(row.nid), 0);
            OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
            OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(b);
            EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
            if (EVP_PKEY_fromdata_init(c) > 0) EVP_PKEY_fromdata(c, &pub, EVP_PKEY_PUBLIC_KEY, params);
            EVP_PKEY_CTX_free(c);
            OSSL_PARAM_free(params);
            OSSL_PARAM_BLD_free(b);
        }
        ASSERT_NE(pub, nullptr);
        EXPECT_TRUE(host_ecdsa_verify(pub, digest, der_of(HostBytes(r, r + L), HostBytes(s, s + L))));
        EVP_PKEY_free(pub);
        // The key-check probe of the verification: 291 with L.
        uint16_t probe = 0;
        EXPECT_EQ(Zym2EcdsaGetPrimeLenAndVerify(s_, 0, &probe, h.second, nullptr, 0, nullptr,
                                                nullptr, 1, &id),
                  291u);
        EXPECT_EQ(probe, row.L);

        // A host signature through both verify forms; a flipped byte refused.
        HostKey host = host_ec(row.nid, random_bytes(row.L - 1));
        uint64_t stored = private_object(host.get(), static_cast<uint32_t>(row.nid));
        auto [hr, hs] = host_ecdsa_sign(host.get(), digest, L);
        HostBytes hp = simtest::host_ec_point(host.get());
        ASSERT_EQ(hp.size(), 1u + 2 * L);
        uint8_t x[80] = {}, y[80] = {};
        std::copy(hp.begin() + 1, hp.begin() + 1 + L, x);
        std::copy(hp.begin() + 1 + L, hp.end(), y);
        EXPECT_EQ(Zym2ECDSAVerify2(s_, 0, L, stored, digest.data(), 32, hr.data(), hs.data(), 0, &id),
                  0u);
        EXPECT_EQ(Zym2ECDSAVerify(s_, 0, row.curve, x, y, digest.data(), 32, hr.data(), hs.data(),
                                  &id),
                  0u);
        hr[0] ^= 0x40;
        EXPECT_EQ(Zym2ECDSAVerify2(s_, 0, L, stored, digest.data(), 32, hr.data(), hs.data(), 0, &id),
                  kMismatch);
        EXPECT_EQ(Zym2ECDSAVerify(s_, 0, row.curve, x, y, digest.data(), 32, hr.data(), hs.data(),
                                  &id),
                  kMismatch);
    }
}

// A point of `g` as L-byte big-endian x and y.
struct HostPoint {
    HostBytes x, y;
};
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
        const int L = (EC_GROUP_get_degree(g) + 7) / 8;
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *c = BN_new();
        EC_GROUP_get_curve(g, p, nullptr, nullptr, nullptr);
        const BIGNUM *n = EC_GROUP_get0_order(g);
        BN_rand_range(a, n);
        BN_rand_range(b, n);
        BN_rand_range(c, n);
        EC_POINT *P = EC_POINT_new(g), *Q = EC_POINT_new(g), *R = EC_POINT_new(g);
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

        ASSERT_EQ(Zym2PointDouble(s_, 0, row.curve, prime.data(), hp.x.data(), hp.y.data(), rx, ry,
                                  &id),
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
        std::fill(rx, rx + sizeof rx, 0);
        ASSERT_EQ(Zym2PointMulWithScalarOnHSM(s_, 0, row.curve, prime.data(), key, hp.x.data(),
                                              hp.y.data(), rx, ry, &id),
                  0u);
        EXPECT_EQ(HostBytes(rx, rx + L), prod.x);
        EXPECT_EQ(HostBytes(ry, ry + L), prod.y);

        // A point off the curve is refused.
        hp.y[L - 1] ^= 1;
        EXPECT_NE(Zym2PointDouble(s_, 0, row.curve, prime.data(), hp.x.data(), hp.y.data(), rx, ry,
                                  &id),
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
        HostBytes prime = row.curve == ZYM2_CURVE_X25519 ? kPrime25519 : HostBytes(56, 0xFF);
        uint8_t rx[80] = {};
        uint32_t id = 0;
        ASSERT_EQ(Zym2PointMul(s_, 0, row.curve, prime.data(), scalar.data(), u.data(), nullptr, rx,
                               nullptr, &id),
                  0u);
        EXPECT_EQ(HostBytes(rx, rx + out.size()), out);
    }
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST_F(cryptoEcc, Rfc8032Ed25519) {
    struct Row {
        const char *secret, *pub, *msg, *sig;
    } rows[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
         "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
         "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
         "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.sig);
        HostBytes secret = hex(row.secret), pub = hex(row.pub), msg = hex(row.msg),
                  sig = hex(row.sig);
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
        const uint8_t *m = msg.empty() ? nullptr : msg.data();
        ASSERT_EQ(Zym2EdDSASign(s_, 0, &L, key, ZYM2_EDDSA_PURE, nullptr, 0, m,
                                static_cast<uint16_t>(msg.size()), got, nullptr, &id),
                  0u);
        EXPECT_EQ(HostBytes(got, got + 64), sig);
        EXPECT_EQ(Zym2EdDSAVerifyWithKeyOnHSM(s_, 0, 32, key, ZYM2_EDDSA_PURE, nullptr, 0, m,
                                              static_cast<uint16_t>(msg.size()), sig.data(),
                                              nullptr, &id),
                  0u);
        EXPECT_EQ(Zym2EdDSAVerify(s_, 0, ZYM2_CURVE_ED25519, pub.data(), ZYM2_EDDSA_PURE, nullptr,
                                  0, m, static_cast<uint16_t>(msg.size()), sig.data(),
                                  sig.data() + 32, &id),
                  0u);
        uint32_t probe = 0;
        EXPECT_EQ(Zym2EdDSAGetPrimeLenAndVerify(s_, 0, &probe, key, ZYM2_EDDSA_PURE, nullptr, 0,
                                                nullptr, 0, nullptr, nullptr, &id),
                  291u);
        EXPECT_EQ(probe, 32u);
        sig[40] ^= 4;
        EXPECT_EQ(Zym2EdDSAVerify(s_, 0, ZYM2_CURVE_ED25519, pub.data(), ZYM2_EDDSA_PURE, nullptr,
                                  0, m, static_cast<uint16_t>(msg.size()), sig.data(),
                                  sig.data() + 32, &id),
                  kMismatch);
        EXPECT_EQ(Zym2EdDSAVerifyWithKeyOnHSM(s_, 0, 32, key, ZYM2_EDDSA_PURE, nullptr, 0, m,
                                              static_cast<uint16_t>(msg.size()), sig.data(),
                                              nullptr, &id),
                  kMismatch);
    }
}

// What OpenSSL 3.0 cannot do is answered, not faked: Ed25519ctx and
// Ed25519ph 0x07; Edwards and Montgomery addition and doubling, Edwards
// multiplication and the unnamed size classes 0x08.
TEST_F(cryptoEcc, UnsupportedOperationsAreAnsweredSo) {
    HostKey host(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    uint64_t key = private_object(host.get(), NID_ED25519);
    HostBytes digest(64, 0x5A), context = {'f', 'o', 'o'};
    uint8_t sig[64] = {};
    uint16_t L = 32;
    uint32_t id = 0;
    EXPECT_EQ(Zym2EdDSASign(s_, 0, &L, key, ZYM2_EDDSA_CTX, context.data(), 3, digest.data(), 10,
                            sig, nullptr, &id),
              kUnsupported);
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
        EXPECT_EQ(Zym2PointAdd(s_, 0, curve, kPrime25519.data(), v, v, v, v, rx, ry, &id),
                  kNotSupported);
        EXPECT_EQ(Zym2PointDouble(s_, 0, curve, kPrime25519.data(), v, v, rx, ry, &id),
                  kNotSupported);
    }
    EXPECT_EQ(Zym2PointMul(s_, 0, ZYM2_CURVE_ED25519, kPrime25519.data(), v, v, v, rx, ry, &id),
              kNotSupported);
    for (int32_t curve : {5, 7, 8, int32_t{ZYM2_CURVE_X448}}) {
        SCOPED_TRACE(curve);
        EXPECT_EQ(Zym2PointDouble(s_, 0, curve, v, v, v, rx, ry, &id), kNotSupported);
    }
}

}  // namespace

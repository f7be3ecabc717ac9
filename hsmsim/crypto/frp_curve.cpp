// FRP256v1 from its publisher's parameters.
#include "frp_curve.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <string>

namespace hsmsim {

namespace {

// p, a, b, the base point's x and y, and the order (cofactor 1).
constexpr const char *kFrp[] = {
    "F1FD178C0B3AD58F10126DE8CE42435B3961ADBCABC8CA6DE8FCF353D86E9C03",
    "F1FD178C0B3AD58F10126DE8CE42435B3961ADBCABC8CA6DE8FCF353D86E9C00",
    "EE353FCA5428A9300D4ABA754A44C00FDFEC0C9AE4B1A1803075ED967B7BB73F",
    "B6B3D4C356C139EB31183D4749D423958C27D2DCAF98B70164C97A2DD98F5CFF",
    "6142E0F7C8B204911F9271F0F3ECEF8C2701C307E8E4C9E183115A1554062CFB",
    "F1FD178C0B3AD58F10126DE8CE42435B53DC67E140D2BF941FFDD459C6D655E1",
};
// Indices into kFrp and Numbers::v; the order here must match the order of the strings above.
enum { kP, kA, kB, kGx, kGy, kOrder };

// The curve's parameters as BIGNUMs, owned by this object and freed with it. BN_hex2bn allocates
// each one because its slot starts null, and a slot it could not fill stays null, so ok() must be
// asked before any is used.
struct Numbers {
    BIGNUM *v[6] = {};
    Numbers() {
        for (int i = 0; i < 6; ++i) BN_hex2bn(&v[i], kFrp[i]);
    }
    ~Numbers() {
        for (BIGNUM *b : v) BN_free(b);
    }
    bool ok() const {
        for (BIGNUM *b : v)
            if (!b) return false;
        return true;
    }
};

}  // namespace

// Each step runs only if the one before gave an object, and the free calls accept null, so one
// cleanup path serves success and failure. The group keeps its own copies of the generator and the
// numbers, which is why base and n can go before it is returned.
EC_GROUP *frp_group() {
    Numbers n;
    BN_CTX *bc = n.ok() ? BN_CTX_new() : nullptr;
    EC_GROUP *g = bc ? EC_GROUP_new_curve_GFp(n.v[kP], n.v[kA], n.v[kB], bc) : nullptr;
    EC_POINT *base = g ? EC_POINT_new(g) : nullptr;
    bool ok = base && EC_POINT_set_affine_coordinates(g, base, n.v[kGx], n.v[kGy], bc) &&
              EC_GROUP_set_generator(g, base, n.v[kOrder], BN_value_one());
    EC_POINT_free(base);
    BN_CTX_free(bc);
    if (!ok) {
        EC_GROUP_free(g);
        return nullptr;
    }
    return g;
}

// Works in two steps: the explicit parameters become a key object that holds the domain only, and
// key generation then runs from that object. key stays null if any step fails.
EVP_PKEY *frp_generate() {
    Numbers n;
    if (!n.ok()) return nullptr;
    // The generator as an uncompressed point: 04, x, y.
    unsigned char generator[65] = {0x04};
    // BN_bn2binpad pads on the left to 32 bytes, so x fills bytes 1 to 32 and y bytes 33 to 64
    // even if a coordinate had leading zeros.
    if (BN_bn2binpad(n.v[kGx], generator + 1, 32) != 32 ||
        BN_bn2binpad(n.v[kGy], generator + 33, 32) != 32)
        return nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    if (bld &&
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_FIELD_TYPE, SN_X9_62_prime_field,
                                        0) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_P, n.v[kP]) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_A, n.v[kA]) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_B, n.v[kB]) &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_EC_GENERATOR, generator,
                                         sizeof generator) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_ORDER, n.v[kOrder]) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_COFACTOR, BN_value_one()))
        params = OSSL_PARAM_BLD_to_param(bld);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX *pctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr) : nullptr;
    EVP_PKEY *domain = nullptr, *key = nullptr;
    if (pctx && EVP_PKEY_fromdata_init(pctx) == 1)
        EVP_PKEY_fromdata(pctx, &domain, EVP_PKEY_KEY_PARAMETERS, params);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    EVP_PKEY_CTX *kctx = domain ? EVP_PKEY_CTX_new_from_pkey(nullptr, domain, nullptr) : nullptr;
    if (kctx && EVP_PKEY_keygen_init(kctx) == 1) EVP_PKEY_generate(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    EVP_PKEY_free(domain);
    return key;
}

// Gives false for a null key and for one that has no such parameters. OpenSSL allocates p and
// order here because both start null, so they are freed on every path.
bool is_frp_key(const EVP_PKEY *key) {
    Numbers n;
    BIGNUM *p = nullptr, *order = nullptr;
    const bool same = n.ok() && key && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_P, &p) == 1 &&
                      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_ORDER, &order) == 1 &&
                      BN_cmp(p, n.v[kP]) == 0 && BN_cmp(order, n.v[kOrder]) == 0;
    BN_free(p);
    BN_free(order);
    return same;
}

}  // namespace hsmsim

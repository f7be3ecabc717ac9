// Tables and encodings of the sign and verify commands.
#include "sign_helpers.h"

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

namespace keyutil {

namespace {

// Supplies sign and verify with table lookups and with the DER forms of digests and ECDSA
// signatures. A mechanism number leads to its hash type, digest length, padding flag and key type,
// and the hash type in turn selects the OpenSSL object number and the message limit. Curve numbers
// become HSM ids, and ids become coordinate lengths. The encoders and decoders build OpenSSL
// objects for one call and free them before returning, so no state is kept between calls.
struct SignMechanism {
    int32_t number;
    uint32_t hash_type, digest_len;
    int pkcs1;  // 1 PKCS#1 v1.5, 0 PSS or ECDSA
    uint32_t key_type;
};
// Numbers must stay unique, as the first match wins. A row's digest length must also agree with
// kDigestLens, or get_x509_digest refuses it: {64, 3, 32, ...} fits because entry 3 there is 32.
constexpr SignMechanism kMechanisms[] = {
    {6, 2, 20, 1, kKeyTypeRsa},   {64, 3, 32, 1, kKeyTypeRsa},  {65, 4, 48, 1, kKeyTypeRsa},
    {66, 5, 64, 1, kKeyTypeRsa},  {70, 6, 28, 1, kKeyTypeRsa},  {14, 2, 20, 0, kKeyTypeRsa},
    {67, 3, 32, 0, kKeyTypeRsa},  {68, 4, 48, 0, kKeyTypeRsa},  {69, 5, 64, 0, kKeyTypeRsa},
    {71, 6, 28, 0, kKeyTypeRsa},  {4162, 2, 20, 0, kKeyTypeEc}, {4166, 6, 28, 0, kKeyTypeEc},
    {4163, 3, 32, 0, kKeyTypeEc}, {4164, 4, 48, 0, kKeyTypeEc}, {4165, 5, 64, 0, kKeyTypeEc},
};

const SignMechanism *find_mechanism(int32_t number) {
    for (const SignMechanism &m : kMechanisms)
        if (m.number == number) return &m;
    return nullptr;
}

struct CurveId {
    int nid, id;
};
// An id added here also needs a row in kCoordinates, otherwise coordinate_length answers 255 and
// verification fails.
constexpr CurveId kCurves[] = {
    {NID_X9_62_prime192v1, 0},
    {NID_secp224r1, 1},
    {NID_X9_62_prime256v1, 2},
    {NID_secp384r1, 3},
    {NID_secp521r1, 4},
    {NID_brainpoolP192r1, 16},
    {NID_brainpoolP224r1, 17},
    {NID_brainpoolP256r1, 18},
    {NID_brainpoolP384r1, 19},
    {NID_brainpoolP160r1, 22},
    {NID_brainpoolP320r1, 23},
    {NID_brainpoolP512r1, 24},
    {NID_secp192k1, 32},
    {NID_secp256k1, 34},
    {NID_X25519, 130},
    {NID_X448, 133},
    {65535, 50},
};

struct CoordinateLen {
    int id;
    uint32_t len;
};
constexpr CoordinateLen kCoordinates[] = {
    {0, 24},  {16, 24},  {32, 24}, {1, 28},   {17, 28}, {33, 28}, {2, 32},
    {18, 32}, {34, 32},  {50, 32}, {130, 32}, {3, 48},  {19, 48}, {4, 66},
    {5, 56},  {133, 56}, {7, 40},  {23, 40},  {8, 64},  {24, 64}, {22, 20},
};

}  // namespace

int get_hash_info(int32_t mechanism, uint32_t *hash_type, uint32_t *digest_len, int *pkcs1,
                  uint32_t key_type) {
    const SignMechanism *m = find_mechanism(mechanism);
    // On this return the three outputs are left untouched.
    if (!m || m->key_type != key_type) return 1;
    *hash_type = m->hash_type;
    *digest_len = m->digest_len;
    *pkcs1 = m->pkcs1;
    return 0;
}

bool is_RSA_PKCS(int32_t mechanism) {
    const SignMechanism *m = find_mechanism(mechanism);
    return m && m->key_type == kKeyTypeRsa && m->pkcs1;
}

bool is_RSA_PSS(int32_t mechanism) {
    const SignMechanism *m = find_mechanism(mechanism);
    // The key type test is needed because the ECDSA rows have pkcs1 0 too.
    return m && m->key_type == kKeyTypeRsa && !m->pkcs1;
}

int getHashNID(uint32_t hash_type) {
    switch (hash_type) {
        case 1:
            return NID_md5;
        case 2:
            return NID_sha1;
        case 3:
            return NID_sha256;
        case 4:
            return NID_sha384;
        case 5:
            return NID_sha512;
        case 6:
            return NID_sha224;
        default:
            return NID_undef;
    }
}

int get_curve_id_from_NID(int nid, int8_t fips_state) {
    // Decided ahead of the table because the answer depends on the FIPS state; kCurves has no row
    // for this curve.
    if (nid == NID_ED25519) return fips_state == 0 ? 258 : -1;
    for (const CurveId &c : kCurves)
        if (c.nid == nid) return c.id;
    return -1;
}

uint32_t coordinate_length(int curve_id) {
    for (const CoordinateLen &c : kCoordinates)
        if (c.id == curve_id) return c.len;
    return 255;
}

uint32_t max_message_len(uint32_t hash_type) {
    switch (hash_type) {
        case 6:
            return 65535 - 32;
        case 4:
        case 5:
            return 65535 - 64;
        default:
            return 65535;
    }
}

int get_x509_digest(uint32_t hash_type, uint32_t digest_len, const uint8_t *digest, uint8_t *out,
                    uint32_t *out_len, uint32_t modulus_len) {
    // Indexed by hash type; entry 0 only fills the place below type 1. The range test comes first,
    // so the array is not read out of bounds.
    static constexpr uint32_t kDigestLens[] = {0, 16, 20, 32, 48, 64, 28};
    if (hash_type < 1 || hash_type > 6 || kDigestLens[hash_type] != digest_len) {
        std::printf("Invalid hash length");
        return -1;
    }
    X509_SIG *sig = X509_SIG_new();
    if (!sig) return -1;
    X509_ALGOR *alg = nullptr;
    ASN1_OCTET_STRING *octets = nullptr;
    X509_SIG_getm(sig, &alg, &octets);
    int len = -1;
    // PKCS#1 DigestInfos for these hashes carry an explicit NULL parameter. If either setter
    // fails, len stays -1 and the first refusal below catches it.
    if (X509_ALGOR_set0(alg, OBJ_nid2obj(getHashNID(hash_type)), V_ASN1_NULL, nullptr) &&
        ASN1_OCTET_STRING_set(octets, digest, static_cast<int>(digest_len)))
        len = i2d_X509_SIG(sig, nullptr);
    int rc = -1;
    // PKCS#1 v1.5 adds at least 11 bytes: three fixed ones and eight of padding. A SHA-256
    // DigestInfo is 51 bytes, so the modulus must have at least 62.
    if (len <= 0 || static_cast<uint32_t>(len) + 11 > modulus_len) {
        std::printf("Invalid hash length");
    } else if (static_cast<uint32_t>(len) > *out_len) {
        std::printf("Invalid hash length");
        *out_len = static_cast<uint32_t>(len);
    } else {
        // i2d moves the pointer it is given past the output, so it gets a copy.
        uint8_t *p = out;
        i2d_X509_SIG(sig, &p);
        *out_len = static_cast<uint32_t>(len);
        rc = 0;
    }
    X509_SIG_free(sig);
    return rc;
}

int digest_info_matches(const uint8_t *der, size_t len, uint32_t hash_type, const uint8_t *digest,
                        uint32_t digest_len) {
    const uint8_t *p = der;
    X509_SIG *sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(len));
    if (!sig) return -1;
    const X509_ALGOR *alg = nullptr;
    const ASN1_OCTET_STRING *octets = nullptr;
    X509_SIG_get0(sig, &alg, &octets);
    const ASN1_OBJECT *oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    // The lengths are compared before the bytes, so memcmp does not read past a shorter octet
    // string.
    const bool ok = OBJ_obj2nid(oid) == getHashNID(hash_type) &&
                    ASN1_STRING_length(octets) == static_cast<int>(digest_len) &&
                    std::memcmp(ASN1_STRING_get0_data(octets), digest, digest_len) == 0;
    X509_SIG_free(sig);
    return ok ? 1 : 0;
}

int convert_bn_to_bin(const BIGNUM *n, uint8_t *out, uint32_t len) {
    if (static_cast<uint32_t>(BN_num_bytes(n)) > len) return 128;
    // Pads on the left: a 31-byte number with len 32 gets one leading zero byte, which keeps r and
    // s at the fixed width the HSM call takes.
    return BN_bn2binpad(n, out, static_cast<int>(len)) < 0 ? 128 : 0;
}

size_t encode_ecdsa_signature(const uint8_t *r, const uint8_t *s, uint32_t len, uint8_t *out,
                              size_t room) {
    ECDSA_SIG *sig = ECDSA_SIG_new();
    if (!sig) return 0;
    BIGNUM *br = BN_bin2bn(r, static_cast<int>(len), nullptr);
    BIGNUM *bs = BN_bin2bn(s, static_cast<int>(len), nullptr);
    size_t n = 0;
    if (br && bs && ECDSA_SIG_set0(sig, br, bs)) {
        // ECDSA_SIG_set0 took both numbers, so clearing the pointers keeps the BN_free calls below
        // from freeing them a second time. When it fails they are still owned here and are freed
        // there.
        br = bs = nullptr;  // owned by sig now
        const int need = i2d_ECDSA_SIG(sig, nullptr);
        if (need > 0 && static_cast<size_t>(need) <= room) {
            uint8_t *p = out;
            n = static_cast<size_t>(i2d_ECDSA_SIG(sig, &p));
        } else if (need > 0) {
            n = static_cast<size_t>(need);  // the caller sees it does not fit
        }
    }
    BN_free(br);
    BN_free(bs);
    ECDSA_SIG_free(sig);
    return n;
}

int decode_ecdsa_signature(const uint8_t *der, size_t der_len, uint32_t len, uint8_t *r,
                           uint8_t *s) {
    const uint8_t *p = der;
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
    if (!sig) return 128;
    // Borrowed from sig, so both conversions must finish before ECDSA_SIG_free.
    const BIGNUM *br = nullptr, *bs = nullptr;
    ECDSA_SIG_get0(sig, &br, &bs);
    // Checked before anything is written, because the caller's r and s hold kCoordinateBufLen
    // bytes. A number too big for len also gives 128.
    int rc = len > kCoordinateBufLen ? 128 : convert_bn_to_bin(br, r, len);
    if (rc == 0) rc = convert_bn_to_bin(bs, s, len);
    ECDSA_SIG_free(sig);
    return rc;
}

}  // namespace keyutil

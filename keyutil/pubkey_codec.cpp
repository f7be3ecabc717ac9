// PEM public keys to HSM key values and back, with OpenSSL 3.0's provider
// interface (keys built from their parts with EVP_PKEY_fromdata).
#include "pubkey_codec.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "key_tables.h"
#include "shell_state.h"
#include "zym2_host_tools.h"

namespace keyutil {

namespace {

// Takes PEM public keys apart into the values of an HSM key, and builds PEM text from such values.
// For reading, read_public_key_values parses the PEM and passes the key to the *_values function
// for its type, which fills a PubKeyValues whose data buffer comes from OpenSSL's allocator. For
// writing, write_public_key_pem chooses a *_pem function, which makes an OpenSSL key from the
// bytes and prints it through write_pem. RSA is laid out differently in the two directions:
// reading gives the modulus as bytes and the exponent as a number, while writing expects both in
// one byte string.
struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
    void operator()(EC_GROUP *p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT *p) const { EC_POINT_free(p); }
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
    void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
    void operator()(char *p) const { OPENSSL_free(p); }
};
// Owns an OpenSSL object and releases it through the matching overload in Free; a type without an
// overload does not compile when released. The char overload is for strings from OpenSSL's
// allocator, not from malloc.
template <typename T>
using Own = std::unique_ptr<T, Free>;

constexpr StatusCode kBadInput = kInvalidArgument;
constexpr StatusCode kRawKeyFailed = 0x40000200;
constexpr StatusCode kNoCurve = 8;

// Takes the oldest entry off OpenSSL's error queue. The text lies in a static buffer that a later
// call overwrites, so it is printed at once.
void print_library_error(const char *where, int line) {
    std::printf("%s:%d %s\n", where, line, ERR_error_string(ERR_get_error(), nullptr));
}

// The decimal text of the exponent, digits only and at most 2^32 - 1.
StatusCode rsa_exponent(const BIGNUM *e, uint32_t *out) {
    Own<char> text(BN_bn2dec(e));
    if (!text) {
        std::printf("Error in getting the private exponent");
        return kBadInput;
    }
    const char *t = text.get();
    // The length limit keeps strtoull from overflowing, and the UINT32_MAX test then sets the
    // exact bound: 4294967295 passes, 4294967296 does not. A minus sign fails the digit test.
    bool digits = *t != '\0' && std::strlen(t) <= 10;
    for (const char *c = t; digits && *c; ++c) digits = *c >= '0' && *c <= '9';
    const unsigned long long v = digits ? std::strtoull(t, nullptr, 10) : 0;
    if (!digits || v > UINT32_MAX) {
        std::printf("\n\tInvalid public exponent");
        return kBadInput;
    }
    *out = static_cast<uint32_t>(v);
    return 0;
}

StatusCode rsa_values(EVP_PKEY *key, PubKeyValues *out) {
    BIGNUM *n_raw = nullptr, *e_raw = nullptr;
    // If the first call fails, the second is skipped and e_raw stays null. The owners take both
    // pointers before got is tested, so a modulus read without its exponent is still freed.
    const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw) == 1 &&
                     EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw) == 1;
    Own<BIGNUM> n(n_raw), e(e_raw);
    if (!got) {
        std::printf("\n\t Failed to get RSA key from input file");
        ERR_print_errors_fp(stderr);
        return kBadInput;
    }
    StatusCode rc = rsa_exponent(e.get(), &out->exponent);
    if (rc != 0) return rc;
    const int bytes = BN_num_bytes(n.get());
    // A zero modulus has no bytes and leaves with the same status as a failed allocation.
    if (bytes <= 0 || !(out->data = static_cast<uint8_t *>(OPENSSL_malloc(bytes))))
        return kAllocFailed;
    out->data_len = static_cast<uint32_t>(BN_bn2bin(n.get(), out->data));
    // Counted in whole bytes: a 2047-bit modulus fills 256 bytes and is given as 2048 bits.
    out->bits = out->data_len * 8;
    return 0;
}

// The value is the whole SubjectPublicKeyInfo DER rather than the public number alone, so the
// domain parameters travel with it; dsa_pem reads the same form back.
StatusCode dsa_values(EVP_PKEY *key, PubKeyValues *out) {
    unsigned char *der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself. It passes to out below, whose
    // destructor frees it.
    const int len = EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA ? i2d_PUBKEY(key, &der) : -1;
    if (len <= 0) {
        std::printf("\n\t Failed to get DSA key from input file");
        ERR_print_errors_fp(stderr);
        return kBadInput;
    }
    out->data = der;
    out->data_len = static_cast<uint32_t>(len);
    out->bits = static_cast<uint32_t>(EVP_PKEY_get_bits(key));
    return 0;
}

// The curve's identifier and the point in uncompressed form, whatever form
// the file gave it in.
StatusCode ec_values(EVP_PKEY *key, PubKeyValues *out) {
    char group[80] = {0};
    // An uncompressed point is one byte plus two coordinates, so P-521 needs 1 + 2 * 66 = 133
    // bytes.
    uint8_t point[256];
    size_t point_len = 0;
    int nid = NID_undef;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       nullptr) == 1)
        nid = OBJ_txt2nid(group);
    // OBJ_txt2nid knows object names and dotted OIDs; NIST names such as P-256 need this second
    // lookup.
    if (nid == NID_undef) nid = EC_curve_nist2nid(group);
    const bool got =
        nid != NID_undef && EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point,
                                                            sizeof point, &point_len) == 1;
    // Each object is made only if the one before it exists, so a failure anywhere above shows up
    // as a null p in the single test below.
    Own<EC_GROUP> g(got ? EC_GROUP_new_by_curve_name(nid) : nullptr);
    Own<EC_POINT> p(g ? EC_POINT_new(g.get()) : nullptr);
    // Decoding also fails for coordinates that do not lie on the curve.
    if (!p || EC_POINT_oct2point(g.get(), p.get(), point, point_len, nullptr) != 1) {
        std::printf("\n\t failed to get EC_KEY from input file");
        ERR_print_errors_fp(stderr);
        return kBadInput;
    }
    // The null buffer asks for the length only; the second call writes the point.
    const size_t len =
        EC_POINT_point2oct(g.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
    if (len == 0 || !(out->data = static_cast<uint8_t *>(OPENSSL_malloc(len)))) {
        std::printf("Memory allocation failure ");
        return kAllocFailed;
    }
    out->data_len = static_cast<uint32_t>(EC_POINT_point2oct(
        g.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, out->data, len, nullptr));
    out->curve_id = static_cast<uint32_t>(nid);
    return 0;
}

// These keys are plain byte strings with no group or point format, so the bytes are copied as they
// are and the key id serves as the curve number.
StatusCode raw_values(EVP_PKEY *key, int id, PubKeyValues *out) {
    size_t len = 0;
    if (EVP_PKEY_get_raw_public_key(key, nullptr, &len) != 1) {
        print_library_error("importPublicKey", __LINE__);
        return kBadInput;
    }
    if (len == 0 || !(out->data = static_cast<uint8_t *>(OPENSSL_malloc(len)))) {
        std::printf("malloc failure ");
        return kAllocFailed;
    }
    // len goes in as the buffer's size and comes out as the number of bytes written. On failure
    // the buffer stays with out, which frees it.
    if (EVP_PKEY_get_raw_public_key(key, out->data, &len) != 1) {
        print_library_error("importPublicKey", __LINE__);
        return kBadInput;
    }
    out->data_len = static_cast<uint32_t>(len);
    out->curve_id = static_cast<uint32_t>(id);
    return 0;
}

StatusCode write_pem(BIO *out, EVP_PKEY *key) {
    return PEM_write_bio_PUBKEY(out, key) == 1 ? 0 : kWriteFailed;
}

// A key of the given type from parameters, or null.
EVP_PKEY *key_from_params(const char *type, OSSL_PARAM_BLD *bld) {
    // This step copies what was pushed into the builder, so the caller's numbers and buffers must
    // live until here. The builder itself stays the caller's.
    Own<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY *key = nullptr;
    // EVP_PKEY_PUBLIC_KEY asks for a key from its public parts alone. The result belongs to the
    // caller.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return key;
}

StatusCode rsa_pem(BIO *out, const uint8_t *bytes, uint32_t len) {
    // The input is two halves of equal length, the modulus first and the exponent at the end of
    // the second. From 8 bytes up, the last four lie wholly in the second half.
    if (len < 8 || len % 2 != 0) {
        std::printf("Failed to create RSA Key ");
        return kAllocFailed;
    }
    Own<BIGNUM> n(BN_bin2bn(bytes, static_cast<int>(len / 2), nullptr));
    // For 512 bytes the modulus is bytes 0 to 255 and the exponent bytes 508 to 511, where 00 01
    // 00 01 gives 65537.
    Own<BIGNUM> e(BN_bin2bn(bytes + len - 4, 4, nullptr));
    Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    // The builder refers to n and e without copying them, so both must outlive the key_from_params
    // call.
    if (!n || !e || !bld ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return kAllocFailed;
    Own<EVP_PKEY> key(key_from_params("RSA", bld.get()));
    if (!key) {
        std::printf("Failed to create RSA Key ");
        return kAllocFailed;
    }
    return write_pem(out, key.get());
}

StatusCode dsa_pem(BIO *out, const uint8_t *bytes, uint32_t len) {
    const unsigned char *p = bytes;
    // d2i_PUBKEY advances the pointer it is given, hence the copy. It accepts other key types as
    // well, so the type is tested next; an RSA key would decode and then be refused.
    Own<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, len));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_DSA) {
        std::printf("Failed to convert into dsa: d2i_DSA_PUBKEY failed \n");
        return kBadInput;
    }
    return write_pem(out, key.get());
}

StatusCode raw_pem(BIO *out, uint32_t curve, const uint8_t *bytes, uint32_t len) {
    // Anything other than the two X curves becomes ED25519. That holds because
    // write_public_key_pem sends only three curves here; a fourth would need its own case.
    const char *type = curve == kNidX25519 ? "X25519" : curve == kNidX448 ? "X448" : "ED25519";
    // OpenSSL refuses a length that does not fit the type; X25519, for example, takes 32 bytes.
    Own<EVP_PKEY> key(EVP_PKEY_new_raw_public_key_ex(nullptr, type, nullptr, bytes, len));
    if (!key || write_pem(out, key.get()) != 0) {
        print_library_error("exportPublicKey", __LINE__);
        return kRawKeyFailed;
    }
    return 0;
}

StatusCode ec_pem(BIO *out, uint32_t curve, const uint8_t *bytes, uint32_t len) {
    const int nid = static_cast<int>(curve);
    Own<EC_GROUP> group(EC_GROUP_new_by_curve_name(nid));
    // An unknown curve number leaves group null and so name null, which lets one test cover both
    // lookups.
    const char *name = group ? OBJ_nid2sn(nid) : nullptr;
    if (!name) {
        std::printf("unable to create curve id %d\n", nid);
        return kNoCurve;
    }
    Own<EC_POINT> point(EC_POINT_new(group.get()));
    if (!point) {
        std::printf("Failed to create ec pub key");
        return kAllocFailed;
    }
    // Accepts compressed and uncompressed points alike; the encoding below brings both to the
    // uncompressed form that the PEM declares.
    if (EC_POINT_oct2point(group.get(), point.get(), bytes, len, nullptr) != 1) {
        std::printf("Failed to create ec pub key");
        return kBadInput;
    }
    uint8_t octets[256];
    const size_t n = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                                        octets, sizeof octets, nullptr);
    Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    // The group encoding makes the PEM name its curve instead of listing the parameters. A length
    // of 0 lets OpenSSL measure each string, and octets must stay in place until key_from_params
    // has run.
    if (!bld || n == 0 ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, 0) != 1 ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                        OSSL_PKEY_EC_ENCODING_GROUP, 0) != 1 ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                        OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED,
                                        0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, octets, n) != 1)
        return kAllocFailed;
    Own<EVP_PKEY> key(key_from_params("EC", bld.get()));
    if (!key) {
        std::printf("Failed to create ec key");
        return kAllocFailed;
    }
    if (write_pem(out, key.get()) != 0) {
        std::printf("unable to write key ");
        return kWriteFailed;
    }
    return 0;
}

}  // namespace

// data must come from OpenSSL's allocator. Null is accepted, so an object whose reading failed
// early can be destroyed too.
PubKeyValues::~PubKeyValues() {
    OPENSSL_free(data);
}

StatusCode read_public_key_values(const uint8_t *pem, size_t len, const char *file_name,
                                  PubKeyValues *out) {
    // The stream reads straight from the caller's bytes without a copy, and is freed before the
    // result is tested so that both outcomes release it.
    BIO *in = BIO_new_mem_buf(pem, static_cast<int>(len));
    Own<EVP_PKEY> key(in ? PEM_read_bio_PUBKEY(in, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(in);
    if (!key) {
        std::printf("\n\t Failed to read Public Key from file %s\n", file_name);
        ERR_print_errors_fp(stderr);
        return kBadInput;
    }
    const int id = EVP_PKEY_get_base_id(key.get());
    const int32_t type = get_key_type(id);
    if (type != kTypeRsa && type != kTypeDsa && type != kTypeEc) {
        std::printf("Error: Invalid Key Type %d\n", -1);
        return kBadInput;
    }
    out->key_type = static_cast<uint32_t>(type);
    if (type == kTypeRsa) return rsa_values(key.get(), out);
    if (type == kTypeDsa) return dsa_values(key.get(), out);
    // These share the EC type but have no named group or curve point, so they must be picked out
    // by id before ec_values.
    if (id == EVP_PKEY_X25519 || id == EVP_PKEY_X448 || id == EVP_PKEY_ED25519)
        return raw_values(key.get(), id, out);
    return ec_values(key.get(), out);
}

// curve_id matters only for the EC type; RSA and DSA ignore it. The bytes must be in the layout
// that the chosen function expects.
StatusCode write_public_key_pem(BIO *out, uint32_t key_type, uint32_t curve_id,
                                const uint8_t *bytes, uint32_t len) {
    switch (key_type) {
        case kTypeRsa:
            return rsa_pem(out, bytes, len);
        case kTypeDsa:
            return dsa_pem(out, bytes, len);
        case kTypeEc:
            if (curve_id == kNidX25519 || curve_id == kNidX448 || curve_id == kNidEd25519)
                return raw_pem(out, curve_id, bytes, len);
            return ec_pem(out, curve_id, bytes, len);
        default:
            std::printf("\n\tError: Invalid Key Type: 0x%02x\n", key_type);
            return kBadInput;
    }
}

}  // namespace keyutil

// The PEM private key reading of importPrivateKey, with no HSM involved.
#include "private_key_file.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zym2_host_tools.h"

namespace keyutil {

namespace {

// Turns a PEM private key into the values that an import sends. read_private_key_facts decodes the
// key, encodes it as PKCS#8 into out->der, and then uses the OpenSSL key id to choose how the
// remaining fields are filled: rsa_facts and ec_facts for those types, a direct assignment for the
// others. rsa_facts also asks handle_ref_marker whether the file merely names a key already in the
// HSM. Since the DER is stored before these steps, a failure in them leaves key bytes in out->der
// for the caller to wipe.
constexpr StatusCode kBadKeyFile = 0x40000089;
constexpr StatusCode kInvalid = 0x4000021c;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

// Gives the same result on any host: bytes EA FC FC EE become 0xEEFCFCEA. Each byte is widened
// before its shift, so the top one cannot run into a sign bit.
uint32_t le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

StatusCode rsa_facts(const EVP_PKEY *key, PrivateKeyFacts *out) {
    BIGNUM *d_raw = nullptr, *e_raw = nullptr;
    // The first value may be allocated when the second call fails, so both are freed here; the
    // free functions accept null.
    if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d_raw) ||
        !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw)) {
        BN_clear_free(d_raw);
        BN_free(e_raw);
        std::printf("failed to read rsa private key from file\n");
        return kBadKeyFile;
    }
    BnPtr d(d_raw, &BN_clear_free), e(e_raw, &BN_clear_free);
    if (BN_num_bits(d.get()) == 0) {
        std::printf("Invalid rsa private key");
        return kInvalid;
    }
    uint64_t handle = 0;
    if (handle_ref_marker(d.get(), &handle)) {
        std::printf("\nThis key is already imported with handle %lld\n\n",
                    static_cast<long long>(handle));
        return kBadKeyFile;
    }
    char *text = BN_bn2dec(e.get());
    if (!text) {
        std::printf("Error in getting the private exponent");
        return kInvalid;
    }
    // At most ten digits reach strtoull, so it cannot overflow. 65537 passes, while 4294967296
    // also has ten digits and is stopped by the UINT32_MAX test below.
    bool digits = *text != '\0' && std::strlen(text) <= 10;
    for (const char *p = text; *p && digits; ++p) digits = *p >= '0' && *p <= '9';
    uint64_t value = digits ? std::strtoull(text, nullptr, 10) : 0;
    OPENSSL_free(text);
    if (!digits || value > UINT32_MAX) {
        std::printf("Failed to read pub_exp");
        return kInvalid;
    }
    out->public_exponent = static_cast<uint32_t>(value);
    // Rounds up to whole bytes: 2047 bits give 2054 / 8 = 256, times 8 = 2048, and 2048 stays
    // 2048.
    out->modulus_bits = static_cast<uint32_t>((EVP_PKEY_get_bits(key) + 7) / 8 * 8);
    return 0;
}

StatusCode ec_facts(const EVP_PKEY *key, PrivateKeyFacts *out) {
    char name[80] = {};
    size_t len = 0;
    int nid = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len)) {
        // Tries the short name such as prime256v1, then a long name or dotted OID, then a NIST
        // name such as P-256. Without a group name nid stays 0, which is NID_undef.
        nid = OBJ_sn2nid(name);
        if (nid == NID_undef) nid = OBJ_txt2nid(name);
        if (nid == NID_undef) nid = EC_curve_nist2nid(name);
    }
    if (nid == NID_undef) {
        std::printf("Invalid curveID.");
        return kBadKeyFile;
    }
    out->curve_id = static_cast<uint32_t>(nid);
    return 0;
}

}  // namespace

bool handle_ref_marker(const BIGNUM *d, uint64_t *handle) {
    const int n = BN_num_bytes(d);
    if (n < 16) return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    // BN_bn2bin writes the most significant byte first and no leading zeros, so offset 0 is the
    // exponent's top byte. The fields inside are little-endian all the same: 2A followed by seven
    // zero bytes at offset 8 gives handle 42. *handle is written only on a match.
    BN_bn2bin(d, bytes.data());
    const uint32_t word = le32(bytes.data());
    const bool marked = word == kHandleRefMarker || word == kHandleRefMarkerOld;
    if (marked)
        *handle = uint64_t{le32(bytes.data() + 8)} | uint64_t{le32(bytes.data() + 12)} << 32;
    OPENSSL_cleanse(bytes.data(), bytes.size());  // a real key's private exponent
    return marked;
}

// Expects a fresh PrivateKeyFacts, because only the fields for the key's own type are written.
StatusCode read_private_key_facts(BIO *in, pem_password_cb *cb, PrivateKeyFacts *out) {
    PkeyPtr key(PEM_read_bio_PrivateKey(in, nullptr, cb, nullptr), &EVP_PKEY_free);
    if (!key) {
        std::printf("failed to read private key from file\n");
        return kInvalid;
    }
    // Both numbers are needed: type goes into key_type, while id tells apart the X25519 and EC
    // keys that share type 3.
    const int id = EVP_PKEY_get_base_id(key.get());
    const int32_t type = get_key_type(id);
    if (type != 0 && type != 1 && type != 3) {
        std::printf("Error: Invalid Key Type %d\n", -1);
        return kInvalid;
    }
    out->key_type = static_cast<uint32_t>(type);
    // Encoded straight into the key data's own buffer: a memory stream
    // would leave the private key's DER behind in freed memory.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        EVP_PKEY2PKCS8(key.get()), &PKCS8_PRIV_KEY_INFO_free);
    // With a null output this call only measures the encoding.
    const int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : -1;
    if (n <= 0) {
        std::printf("failed to convert to pkcs8 format\n");
        return kBadKeyFile;
    }
    // A longer encoding is refused whole: a cut one would be sent as if
    // it were the key.
    if (static_cast<size_t>(n) > kMaxPkcs8Der) {
        std::printf("\n\tError: PKCS#8 encoding of the key is %d bytes, larger than %d bytes.\n", n,
                    static_cast<int>(kMaxPkcs8Der));
        return kBadKeyFile;
    }
    out->der.assign(static_cast<size_t>(n), 0);
    // i2d moves the pointer it is given past the data, so it gets a copy.
    unsigned char *p = out->der.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != n) {
        OPENSSL_cleanse(out->der.data(), out->der.size());
        out->der.clear();
        std::printf("Couldn't read from the mem_bio");
        return kBadKeyFile;
    }
    StatusCode st = 0;
    // In the last branch the id serves as the curve number, since OpenSSL uses the same value for
    // both.
    if (id == EVP_PKEY_RSA)
        st = rsa_facts(key.get(), out);
    else if (id == EVP_PKEY_DSA)
        out->dsa_bits = static_cast<uint32_t>(EVP_PKEY_get_bits(key.get()));
    else if (id == EVP_PKEY_EC)
        st = ec_facts(key.get(), out);
    else
        out->curve_id = static_cast<uint32_t>(id);  // X25519, X448, Ed25519
    if (st != 0) return st;
    std::printf("BER encoded key length is %d\n", n);
    return 0;
}

}  // namespace keyutil

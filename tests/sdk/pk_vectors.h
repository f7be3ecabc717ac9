// Published vectors and host helpers of the public-key and AEAD round
// trips, shared by every road the SDK's calls take: GCM test cases and the
// host's GCM, RFC 6979 and RFC 8032 signatures, and the host's EC keys and
// ECDSA.
#ifndef PK_VECTORS_H
#define PK_VECTORS_H

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <utility>

#include "crypto_round_trip.h"

namespace cryptotrip {

// Every field but the name is hex text, two digits a byte, and must be decoded before use. Case 4
// has 120 digits of plaintext, 60 bytes, so its last block is a partial one and its ciphertext is
// just as long.
struct GcmCase {
    const char *name, *key, *iv, *plain, *aad, *cipher, *tag;
};

// McGrew and Viega's published GCM test cases 2, 3 and 4 (AES-128) and 16 (AES-256).
inline const GcmCase kGcmCases[] = {
    {"case 2", "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"case 3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
     "ac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"case 4", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
     "ac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"case 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
     "56828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// The host's GCM: ciphertext then a 16-byte tag.
inline HostBytes host_gcm_seal(const HostBytes &key, const HostBytes &iv, const HostBytes &aad,
                               const HostBytes &plain) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // The key length picks the cipher: 16 bytes mean AES-128, and every other length is taken as
    // AES-256, so the caller must pass 16 or 32 bytes. Key and IV wait for a second call because
    // the IV length has to be set in between.
    EVP_EncryptInit_ex(c, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr,
                       nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    // The null cipher keeps the one chosen above; this call only supplies the key and an IV of the
    // length just set.
    EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.data());
    int n = 0;
    // A null output pointer marks the data as associated data: it is authenticated but yields no
    // ciphertext. It has to go in before the plaintext.
    if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    // One buffer for both parts: 60 bytes of plaintext give 76, with the tag starting at offset
    // 60.
    HostBytes out(plain.size() + 16);
    if (!plain.empty())
        EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    // GCM has no padding, so the final call writes nothing here; the buffer only gives it a valid
    // place to point to. The call is still needed, as it completes the tag that is read next.
    uint8_t none[16];
    EVP_EncryptFinal_ex(c, none, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
    EVP_CIPHER_CTX_free(c);
    return out;
}

// An EC key of a private value on the host, its public point computed.
inline HostKey host_ec(int nid, const HostBytes &priv) {
    EC_GROUP *g = EC_GROUP_new_by_curve_name(nid);
    // The bytes are read as a big-endian number, so leading zeros in the private value do no harm.
    BIGNUM *d = BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr);
    EC_POINT *q = EC_POINT_new(g);
    // The scalar stands in the generator's place and the other point and scalar are null, so this
    // computes q = d * G.
    EC_POINT_mul(g, q, d, nullptr, nullptr, nullptr);
    // Large enough for the biggest curve in the table below: an uncompressed P-521 point takes 1 +
    // 2 * 66 = 133 bytes.
    unsigned char pub[200];
    size_t pub_len =
        EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr);
    OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
    // Length 0 tells the builder to measure the string itself.
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0);
    // The builder keeps a reference to the number, not a copy, so d must stay alive until
    // OSSL_PARAM_BLD_to_param has run. The same holds for the public point's buffer.
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *k = nullptr;
    // If either step fails, k stays null and that is what the returned holder carries.
    if (EVP_PKEY_fromdata_init(c) > 0) EVP_PKEY_fromdata(c, &k, EVP_PKEY_KEYPAIR, params);
    // From here on the key stands by itself, so everything used to build it can be released.
    EVP_PKEY_CTX_free(c);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    EC_POINT_free(q);
    BN_free(d);
    EC_GROUP_free(g);
    return HostKey(k, EVP_PKEY_free);
}

// One-shot digest; the result is what the ECDSA helpers below take, since they sign and verify
// digests and not messages.
inline HostBytes sha256(const HostBytes &m) {
    HostBytes d(32);
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

// The DER signature of r and s, for the host's verification.
inline HostBytes der_of(const HostBytes &r, const HostBytes &s) {
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // The signature takes ownership of both numbers, so freeing it below frees them as well; a
    // separate BN_free would free them twice.
    ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                   BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is why it is released with
    // OPENSSL_free.
    unsigned char *der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    // A failed encoding gives an empty result. DER integers are signed, so a value with its top
    // bit set gains a zero byte: the P-256 row's r and s start with EF and F7, take 33 bytes each,
    // and the whole signature takes 2 + 2 * 35 = 72.
    HostBytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// Only a result of exactly 1 counts as valid; a mismatch (0) and an error (negative) both come
// back as false.
inline bool host_ecdsa_verify(EVP_PKEY *k, const HostBytes &digest, const HostBytes &der) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    bool ok = EVP_PKEY_verify_init(c) > 0 &&
              EVP_PKEY_verify(c, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

// r and s of a host signature, L bytes each.
inline std::pair<HostBytes, HostBytes> host_ecdsa_sign(EVP_PKEY *k, const HostBytes &digest,
                                                       size_t L) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    // Ample room: the longest P-521 signature in DER is 139 bytes. The size goes in as the
    // capacity and comes back as the length used.
    HostBytes der(256);
    size_t n = der.size();
    EXPECT_TRUE(EVP_PKEY_sign_init(c) > 0 &&
                EVP_PKEY_sign(c, der.data(), &n, digest.data(), digest.size()) > 0);
    EVP_PKEY_CTX_free(c);
    // The decoder moves the pointer it is given, so it gets a separate one.
    const unsigned char *p = der.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    HostBytes r(L), s(L);
    // Pads with zeros on the left, because DER drops leading zeros while the fixed form needs L
    // bytes: 32 for P-256, 66 for P-521. Both numbers still belong to sig, so they are copied out
    // before it is freed.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), r.data(), static_cast<int>(L));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.data(), static_cast<int>(L));
    ECDSA_SIG_free(sig);
    return {r, s};
}

// RFC 6979 A.2.3 to A.2.7, SHA-256 over "sample": the private value x,
// the listed k, r and s (s not listed for P-521).
struct Rfc6979Row {
    const char *name;
    // The same curve named twice: the SDK's identifier here, and OpenSSL's below, which host_ec
    // takes.
    int32_t curve;
    int nid;
    // Hex text, padded to the full width of the curve: the P-521 values have 132 digits for 66
    // bytes. A null s must be checked for before decoding.
    const char *x, *k, *r, *s;
};
inline const Rfc6979Row kRfc6979[] = {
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

// RFC 8032 section 7.1 tests 1 to 3: secret, public key, message, signature.
struct Ed25519Row {
    // All hex, the message included: "72" is the single byte 0x72, not two characters. Secret and
    // public key are 32 bytes each and the signature 64.
    const char *secret, *pub, *msg, *sig;
};
inline const Ed25519Row kRfc8032[] = {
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

}  // namespace cryptotrip

#endif

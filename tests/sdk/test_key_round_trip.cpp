// Key generation and use by the direct build against a simulated node,
// checked on the host with OpenSSL: every kind of key generated and read
// back, public keys exported, generate-and-wrap opened on the host, PBE
// keys against PBKDF2, signatures both ways, attestations verified.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include "key_round_trip.h"

namespace {

using namespace keytrip;

// Adds no members of its own, so the tests run on the state and helpers of KeyRoundTrip, under a
// suite name of their own.
class KeyUseRoundTrip : public KeyRoundTrip {};

// Decimal text of a value, the form in which the tests below expect text_attribute to return
// numeric attributes.
std::string number(uint32_t v) {
    return std::to_string(v);
}

// Secret keys and key pairs run through the same checks. Each key is read back twice, attribute by
// attribute as text and then as raw bytes in the whole list, so both encodings of the class, type
// and size must agree with the row.
TEST_F(KeyUseRoundTrip, EveryKindIsGeneratedAndReadBack) {
    uint32_t s = session_as("cu1");
    struct Row {
        const char *name;
        uint32_t key_class, key_type, size;  // size: bytes, bits or curve NID
    };
    const Row rows[] = {
        {"AES-128", 4, 31, 16},
        {"AES-192", 4, 31, 24},
        {"AES-256", 4, 31, 32},
        {"3DES", 4, 21, 24},
        {"RC4", 4, 18, 16},
        {"generic secret", 4, 16, 64},
        {"RSA-1024", 3, 0, 1024},
        {"DSA-1024", 3, 1, 1024},
        {"P-256", 3, 3, NID_X9_62_prime256v1},
        {"P-384", 3, 3, NID_secp384r1},
        {"P-521", 3, 3, NID_secp521r1},
        {"secp256k1", 3, 3, NID_secp256k1},
        {"brainpoolP256r1", 3, 3, NID_brainpoolP256r1},
        {"X25519", 3, 3, NID_X25519},
        {"X448", 3, 3, NID_X448},
        {"Ed25519", 3, 3, NID_ED25519},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint64_t key;
        // Stays 0 for secret keys, which have no public half, and so switches off the last check
        // of the loop.
        uint64_t pub = 0;
        if (r.key_class == KEY_CLASS_SECRET) {
            key = generate(secret(s, r.key_type, r.size));
        } else {
            auto h = generate_pair(pair(s, r.key_type, r.size));
            // The pair comes back as public handle, then private handle. The private one takes the
            // place of key, which is why the pair rows expect class 3.
            pub = h.first;
            key = h.second;
        }
        // Zero has to be ruled out first, because a zero handle would also pass the node check on
        // the next line. A failed ASSERT ends the whole test, not just this row.
        ASSERT_NE(key, 0u);
        // Holds only for handles below 2^27 (134217728); a bit set at position 27 or higher would
        // make the shifted value nonzero.
        EXPECT_EQ(key >> 27, 0u) << "node 0 owns it";
        EXPECT_EQ(text_attribute(s, key, OBJ_ATTR_CLASS), number(r.key_class));
        EXPECT_EQ(text_attribute(s, key, OBJ_ATTR_KEY_TYPE), number(r.key_type));
        // Secret keys report their size in bytes as a value length. Pairs use the modulus bits
        // attribute even when they have no modulus: an RSA row reads back 1024, while an elliptic
        // curve row reads back the NID of its curve.
        uint32_t size_id =
            r.key_class == KEY_CLASS_SECRET ? OBJ_ATTR_VALUE_LEN : OBJ_ATTR_MODULUS_BITS;
        EXPECT_EQ(text_attribute(s, key, size_id), number(r.size));
        std::map<uint32_t, Bytes> list = attribute_list(s, key);
        // Class and type are a single byte in the list, and the casts lose nothing because the
        // table's largest value is 31. An attribute absent from the list yields empty Bytes
        // through operator[], so it fails the comparison instead of throwing.
        EXPECT_EQ(list[OBJ_ATTR_CLASS], Bytes{static_cast<uint8_t>(r.key_class)});
        EXPECT_EQ(list[OBJ_ATTR_KEY_TYPE], Bytes{static_cast<uint8_t>(r.key_type)});
        // The size is four bytes, most significant first: 1024 is 00 00 04 00.
        EXPECT_EQ(list[size_id],
                  (Bytes{static_cast<uint8_t>(r.size >> 24), static_cast<uint8_t>(r.size >> 16),
                         static_cast<uint8_t>(r.size >> 8), static_cast<uint8_t>(r.size)}));
        EXPECT_EQ(list[OBJ_ATTR_TOKEN], Bytes{1});
        if (pub) EXPECT_EQ(text_attribute(s, pub, OBJ_ATTR_CLASS), "2");
    }
}

TEST_F(KeyUseRoundTrip, PbeKeyIsPbkdf2OfPasswordAndSalt) {
    uint32_t s = session_as("cu1");
    // Both arrays end in a terminating zero that is not part of the input, hence the "sizeof - 1"
    // below: 15 bytes of salt and 13 of password. Counting the zero would derive a different key.
    static const uint8_t salt[] = "sodium chloride", password[] = "correct horse";
    struct Row {
        uint32_t mechanism;
        const EVP_MD *(*md)();
    };
    // The mechanism number selects the hash of the derivation: 0 goes with SHA-1 and 1 with
    // SHA-256.
    for (Row r : {Row{0, &EVP_sha1}, Row{1, &EVP_sha256}}) {
        KeyGenArgs a{};
        a.session = s;
        a.mechanism = r.mechanism;
        a.attrs.label = "pbe";
        a.attrs.label_len = 3;
        unset_flags(a.attrs);
        a.pbe.salt = salt;
        a.pbe.salt_len = sizeof salt - 1;
        a.pbe.password = password;
        a.pbe.password_len = sizeof password - 1;
        a.pbe.iterations = 1000;
        ASSERT_EQ(ZymGeneratePBEKey(&a), 0u);
        // The value is taken from the simulated node's listing of the object, so the key can be
        // compared byte for byte and not only by a check value.
        const hsmsim::ObjectListing *o = object(a.new_handle);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->key_type, uint32_t{KEY_TYPE_DES3});
        // Triple DES takes 24 bytes. SHA-1 gives 20 per PBKDF2 block, so that row needs a second
        // block and uses 4 bytes of it; SHA-256 gives 32, cut to 24.
        HostBytes expected = simtest::host_pbkdf2(
            "correct horse", HostBytes(salt, salt + sizeof salt - 1), 1000, r.md(), 24);
        EXPECT_EQ(o->value, expected) << "mechanism " << r.mechanism;
    }
}

// The host holds the RSA private key and hands over only the public half. It then undoes both
// wrapping layers and compares check values, since the generated key itself is never read from the
// node.
TEST_F(KeyUseRoundTrip, GenerateAndWrapOpensOnTheHostToTheNodesCheckValue) {
    uint32_t s = session_as("cu1");
    HostKey host = simtest::host_rsa(2048);
    HostBytes wrapping = simtest::host_public_der(host.get());
    uint8_t attrs[512], wrapped[1024];
    // Goes in as the capacity of the buffer and comes back as the length of the wrapped key alone,
    // without the bytes in front of it.
    uint32_t wrapped_len = sizeof wrapped, offset = 0;
    KeyGenArgs a = secret(s, KEY_TYPE_AES, 32);
    a.flags = KEYGEN_RETURN_ATTRIBUTES;
    a.attr_buf = attrs;
    a.attr_buf_len = sizeof attrs;
    a.wrap_hash_type = 3;  // SHA-256
    a.wrap.wrapping_key = wrapping.data();
    a.wrap.wrapping_key_len = static_cast<uint32_t>(wrapping.size());
    a.wrap.wrapped_key = wrapped;
    a.wrap.wrapped_key_len = &wrapped_len;
    a.wrap.wrapped_key_offset = &offset;
    ASSERT_EQ(ZymAtomicGenAndWrapSymKey(&a), 0u);
    // The attribute block came first and went to the attribute buffer.
    ASSERT_GE(a.attr_buf_len, 12u);
    // The block has a 12-byte header whose last four bytes, big-endian, count what follows. A
    // count of 100 means a block of 112 bytes, and the wrapped key then starts at offset 120.
    EXPECT_EQ(a.attr_buf_len, get_be32(attrs + 8) + 12);
    EXPECT_EQ(offset, a.attr_buf_len + 8);
    // The bounds are asserted before anything is copied, because the ranges below are built from
    // lengths the call returned.
    ASSERT_LE(offset + wrapped_len, sizeof wrapped);
    // The wrapped key: the OAEP part (its length in the 4 bytes before the
    // key), then the key under the AES key that part carries.
    uint32_t oaep_len = get_be32(wrapped + offset - 4);
    // Strictly less, so that some bytes remain for the second part. With a 2048-bit RSA key the
    // OAEP part is 256 bytes, and a 32-byte key wrapped with padding takes 40, 296 in all.
    ASSERT_LT(oaep_len, wrapped_len);
    HostBytes oaep(wrapped + offset, wrapped + offset + oaep_len);
    HostBytes kwp(wrapped + offset + oaep_len, wrapped + offset + wrapped_len);
    HostBytes aes = simtest::host_oaep_decrypt(host.get(), EVP_sha256(), oaep);
    ASSERT_EQ(aes.size(), 32u);
    HostBytes key = simtest::host_kwp_unwrap(aes, kwp);
    ASSERT_EQ(key.size(), 32u);
    Bytes kcv = attribute(s, a.new_handle, OBJ_ATTR_KCV);
    EXPECT_EQ(kcv, simtest::host_kcv(key, simtest::KcvKind::Aes));
}

// EVP key of an exported public key: RSA modulus and exponent, DSA
// SubjectPublicKeyInfo, EC point on the curve.
HostKey host_public(uint32_t key_type, uint32_t curve, const Bytes &exported) {
    if (key_type == KEY_TYPE_RSA) {
        // Two fields of equal length: for a 1024-bit key, 128 bytes of modulus and 128 of exponent
        // padded with leading zeros.
        size_t half = exported.size() / 2;
        return simtest::host_rsa_public(HostBytes(exported.begin(), exported.begin() + half),
                                        HostBytes(exported.begin() + half, exported.end()));
    }
    if (key_type == KEY_TYPE_DSA) return simtest::host_public_from_der(exported);
    // The parameters point into the exported bytes without copying them, so those must live until
    // EVP_PKEY_fromdata returns. A size of 0 makes OpenSSL measure the group name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(
            OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(OBJ_nid2sn(static_cast<int>(curve))), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<uint8_t *>(exported.data()), exported.size()),
        OSSL_PARAM_construct_end()};
    // Remains null if any step below fails, so the caller gets an empty HostKey and has to test
    // for it.
    EVP_PKEY *k = nullptr;
    // The "EC" key type covers curves such as P-256 and secp256k1, but not X25519, X448 or
    // Ed25519, which are separate key types in OpenSSL.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (ctx && EVP_PKEY_fromdata_init(ctx) > 0)
        EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return HostKey(k, EVP_PKEY_free);
}

TEST_F(KeyUseRoundTrip, ExportedRsaKeyIsTheModulusAndExponent) {
    uint32_t s = session_as("cu1");
    auto [pub, priv] = generate_pair(pair(s, KEY_TYPE_RSA, 1024));
    Bytes modulus = attribute(s, pub, OBJ_ATTR_MODULUS);
    ASSERT_EQ(modulus.size(), 128u);
    // Exported through the private handle, yet the result is still only the public modulus and
    // exponent.
    Bytes e = exported(s, priv);
    ASSERT_EQ(e.size(), 256u) << "modulus, then the exponent in a field as long";
    EXPECT_EQ(Bytes(e.begin(), e.begin() + 128), modulus);
    // 65537 is 01 00 01 in big-endian order, at the very end of the padded field.
    EXPECT_EQ(Bytes(e.end() - 3, e.end()), (Bytes{1, 0, 1}));
    uint8_t modulus_out[256], exponent[4] = {};
    uint32_t len = sizeof modulus_out;
    ASSERT_EQ(Zym2ExportRSAPublicKeyPlain(s, pub, modulus_out, &len, exponent), 0u);
    EXPECT_EQ(Bytes(modulus_out, modulus_out + len), modulus);
    // The DSA key exports as a SubjectPublicKeyInfo.
    auto dsa = generate_pair(pair(s, KEY_TYPE_DSA, 1024));
    EXPECT_NE(host_public(KEY_TYPE_DSA, 0, exported(s, dsa.first)), nullptr);
}

TEST_F(KeyUseRoundTrip, SignaturesHoldBothWays) {
    uint32_t s = session_as("cu1");
    struct Row {
        const char *name;
        uint32_t key_type, size, mechanism;
        const EVP_MD *(*md)();
        bool pss;
    };
    const Row rows[] = {
        {"RSA PKCS#1 v1.5 SHA-256", 0, 1024, 64, &EVP_sha256, false},
        {"RSA PKCS#1 v1.5 SHA-1", 0, 1024, 6, &EVP_sha1, false},
        {"RSA PSS SHA-256", 0, 1024, 67, &EVP_sha256, true},
        {"DSA SHA-256", 1, 1024, 20, &EVP_sha256, false},
        {"ECDSA P-256 SHA-256", 3, NID_X9_62_prime256v1, 4163, &EVP_sha256, false},
        {"ECDSA secp256k1 SHA-1", 3, NID_secp256k1, 4162, &EVP_sha1, false},
    };
    const HostBytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        auto [pub, priv] = generate_pair(pair(s, r.key_type, r.size));
        // For the curve rows the size is the NID that host_public needs; the RSA and DSA branches
        // ignore it.
        HostKey host = host_public(r.key_type, r.size, exported(s, pub));
        ASSERT_NE(host, nullptr);
        uint8_t sig[512];
        // Declared inside the loop because the call overwrites it with the signature's length, and
        // each row must start from the full capacity.
        uint32_t sig_len = sizeof sig;
        ASSERT_EQ(Zym2Sign2(s, msg.data(), static_cast<uint32_t>(msg.size()), sig, &sig_len, priv,
                            r.mechanism, 0),
                  0u);
        HostBytes node_sig(sig, sig + sig_len);
        EXPECT_TRUE(simtest::host_verify(host.get(), r.md(), r.pss, msg, node_sig));
        EXPECT_EQ(Zym2Verify(s, msg.data(), static_cast<uint32_t>(msg.size()), sig, sig_len, pub,
                             r.mechanism),
                  0u);
        // One byte of the message changed.
        HostBytes changed = msg;
        changed[0] ^= 1;
        // The exact code is compared, not just any failure, so an unrelated error such as a bad
        // handle would not pass for a rejected signature.
        EXPECT_EQ(Zym2Verify(s, changed.data(), static_cast<uint32_t>(changed.size()), sig, sig_len,
                             pub, r.mechanism),
                  0xEFu);
    }
}

TEST_F(KeyUseRoundTrip, HostSignaturesPassTheNodesVerify) {
    uint32_t s = session_as("cu1");
    HostKey host = simtest::host_rsa(1024);
    // The host's key as a public object of its modulus and exponent.
    uint64_t pub = 0;
    {
        // Starts as null so that OpenSSL allocates the number, which the test then owns and frees.
        BIGNUM *n = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(host.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
        Bytes modulus(128);
        // Pads with leading zeros to exactly 128 bytes, the length passed to the create call.
        BN_bn2binpad(n, modulus.data(), 128);
        BN_free(n);
        ASSERT_EQ(Zym2CreateRSAPublicKey(s, modulus.data(), 128, 65537, "host", 4, 1, &pub), 0u);
    }
    const HostBytes msg = {'h', 'o', 's', 't'};
    for (bool pss : {false, true}) {
        SCOPED_TRACE(pss ? "PSS" : "PKCS#1 v1.5");
        HostBytes sig = simtest::host_sign(host.get(), EVP_sha256(), pss, msg);
        uint32_t mechanism = pss ? 67 : 64;
        EXPECT_EQ(Zym2Verify(s, msg.data(), 4, sig.data(), static_cast<uint32_t>(sig.size()), pub,
                             mechanism),
                  0u);
        // Here the signature is altered and the message kept. Byte 10 leaves the leading bytes
        // alone, so the number almost certainly stays below the modulus and fails on its content,
        // not its range.
        sig[10] ^= 0x40;
        EXPECT_EQ(Zym2Verify(s, msg.data(), 4, sig.data(), static_cast<uint32_t>(sig.size()), pub,
                             mechanism),
                  0xEFu);
    }
}

TEST_F(KeyUseRoundTrip, AttestationsVerifyUnderTheClustersKey) {
    // Turned on before the session is opened, ahead of all the attested calls below.
    links_[0].send_attestation_byte(true);
    uint32_t s = session_as("cu1");
    HostBytes key = sim_.node(0).attestation_public_key();
    ASSERT_FALSE(key.empty());
    // Generation: the 952-byte output carries its own signature.
    uint8_t gen_attestation[952] = {};
    KeyGenArgs a = secret(s, KEY_TYPE_AES, 16);
    // Only a pointer is set here, with no length beside it, so the array must hold the full 952
    // bytes.
    a.attestation = gen_attestation;
    ASSERT_EQ(ZymGenerateKey(&a), 0u);
    EXPECT_TRUE(
        simtest::host_attestation_ok(key, HostBytes(gen_attestation, gen_attestation + 952)));
    // An attribute read: the reply, the value and the signature over both.
    uint8_t value[32], attested[512];
    uint32_t len = sizeof value, att_len = sizeof attested;
    ASSERT_EQ(Zym2GetAttribute2(s, a.new_handle, OBJ_ATTR_LABEL, value, &len, attested, &att_len,
                                nullptr),
              0u);
    // 20 bytes of reply, 32 of value and 256 of signature make 308. The value part is as long as
    // the buffer length passed in.
    EXPECT_EQ(att_len, 20u + 32 + 256);
    EXPECT_TRUE(simtest::host_attestation_ok(key, HostBytes(attested, attested + att_len)));
    // The whole list likewise.
    uint8_t list[1024], list_attested[2048];
    uint32_t list_len = sizeof list, list_att_len = sizeof list_attested;
    ASSERT_EQ(Zym2GetAllAttributes2(s, a.new_handle, list, &list_len, list_attested, &list_att_len,
                                    nullptr),
              0u);
    EXPECT_TRUE(
        simtest::host_attestation_ok(key, HostBytes(list_attested, list_attested + list_att_len)));
    // A changed byte breaks it.
    attested[0] ^= 1;
    // The same bytes verified above, so the single flipped bit is what breaks them. It lies in the
    // reply part, which shows that the signature covers more than the value.
    EXPECT_FALSE(simtest::host_attestation_ok(key, HostBytes(attested, attested + att_len)));
}

}  // namespace

// Key generation and object creation on the simulated HSM, sent plain as a
// direct client sends them (and once as the daemon's record): every key
// kind generated and read back by 19 and 34, public keys exported by 31 and
// checked by the host's OpenSSL, objects created from templates and known
// values, generate-and-wrap opened on the host, PBE against the host's
// PBKDF2, and the refusals of each.
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "host_crypto.h"
#include "key_fixture.h"

namespace simtest {
namespace {

// One node with one signed-in user. Tests create keys by command, then compare what the commands
// report with the value read from the node's store.
class KeyGen : public KeyFixture {
  protected:
    void SetUp() override {
        start({family_node(0)});
        sign_in(cu_);
    }
    // The object `handle` names as the node holds it.
    hsmsim::ObjectListing stored(uint64_t handle, size_t node = 0) {
        // Matches on the low 17 bits of the handle. A miss is recorded as a failure and gives an
        // empty listing, so the test goes on and its later checks fail on the empty value.
        for (auto &o : sim_.node(node).objects())
            if ((o.handle & 0x1FFFF) == (handle & 0x1FFFF)) return o;
        ADD_FAILURE() << "no object " << handle;
        return {};
    }
    // Gives the four big-endian bytes in which the attribute list holds numbers such as lengths:
    // 48 becomes 0, 0, 0, 48.
    static Bytes be(uint32_t v) {
        return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    }
    Caller cu_;
};

TEST_F(KeyGen, SecretKeysOfEveryTypeAreGeneratedAndReadBack) {
    // The rows pair a mechanism with the key type it must produce and a length it accepts. The kcv
    // column decides which check value is expected and whether it has to be asked for.
    struct Row {
        const char *what;
        uint32_t mechanism, type, len;
        int kcv;  // 0 none, 1 AES, 2 3DES, 3 HMAC only when asked
    } rows[] = {
        {"AES-128", kMechAes, 31, 16, 1},
        {"AES-192", kMechAes, 31, 24, 1},
        {"AES-256", kMechAes, 31, 32, 1},
        {"3DES", kMechDes3, 21, 24, 2},
        {"RC4", kMechRc4, 18, 16, 0},
        {"generic secret", kMechGeneric, 16, 48, 3},
        {"generic of 4096", kMechGeneric, 16, 4096, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        uint64_t h = generate(cu_, r.mechanism, secret_template(r.type, r.len));
        // Bit 17 is set on session keys and the node number lies higher up, so a token key of node
        // 0 has nothing from bit 17 upward.
        EXPECT_EQ(h >> 17, 0u) << "a token key of node 0";
        EXPECT_EQ(h % 32, 0u) << "node 0 numbers its objects 0 modulo 32";
        EXPECT_EQ(text(cu_, h, aid::kClass), "4");
        EXPECT_EQ(text(cu_, h, aid::kKeyType), std::to_string(r.type));
        EXPECT_EQ(text(cu_, h, aid::kValueLen), std::to_string(r.len));
        EXPECT_EQ(text(cu_, h, aid::kKeyGenMech), std::to_string(r.mechanism));
        EXPECT_EQ(text(cu_, h, aid::kLocal), "1");
        EXPECT_EQ(text(cu_, h, aid::kToken), "1");
        EXPECT_EQ(text(cu_, h, aid::kNeverExtractable), "0");
        // The same attributes are read a second way. A single read gives decimal text, such as
        // "31" for the key type, while the list gives binary values, here one byte of 31.
        Bytes list = attributes(cu_, h);
        EXPECT_EQ(list_value(list, aid::kClass), Bytes{4});
        EXPECT_EQ(list_value(list, aid::kKeyType), Bytes{uint8_t(r.type)});
        EXPECT_EQ(list_value(list, aid::kValueLen), be(r.len));
        EXPECT_EQ(list_value(list, aid::kEncrypt), Bytes{1});
        // In this list form the length at bytes 8-11 includes the 12-byte header. The block
        // returned by a creation counts its entries alone.
        EXPECT_EQ(be32_at(list, 8), list.size()) << "total length in the header";

        Bytes value = stored(h).value;
        ASSERT_EQ(value.size(), r.len);
        bool found = false;
        // The flag is needed to tell an absent check value from an empty one.
        Bytes kcv = list_value(list, aid::kKcv, &found);
        if (r.kcv == 1 || r.kcv == 2) {
            EXPECT_EQ(kcv, host_kcv(value, r.kcv == 1 ? KcvKind::Aes : KcvKind::Des3));
            EXPECT_EQ(attribute(cu_, h, aid::kKcv), kcv);
        } else {
            EXPECT_FALSE(found) << "no check value unless asked";
        }
        // The option 0x80 asks for check values that are otherwise left out. With it the generic
        // secrets gain one, while RC4 still has none.
        Bytes asked = list_value(attributes(cu_, h, 0x80), aid::kKcv, &found);
        EXPECT_EQ(found, r.kcv != 0);
        if (r.kcv == 3) {
            EXPECT_EQ(asked, host_kcv(value, KcvKind::Hmac));
            EXPECT_EQ(attribute(cu_, h, aid::kKcv, 0x80), asked);
        }
        // Every byte of a generated DES key has an odd number of set bits: 0x01 has one and would
        // pass, 0x03 has two and would fail.
        if (r.type == 21)
            for (uint8_t b : value) EXPECT_EQ(__builtin_popcount(b) % 2, 1) << "odd parity";
    }
}

TEST_F(KeyGen, KeyPairsOfEveryKindAreGeneratedReadBackAndExported) {
    // The size column is read according to the type: bits for RSA and DSA, and the curve's number
    // for elliptic curves, so 415 stands for P-256. The exponent is 0 where the key kind has none.
    struct Row {
        const char *what;
        uint32_t mechanism, type, size;  // modulus or prime bits, or the curve
        uint32_t exponent;
    } rows[] = {
        {"RSA-1024", kMechRsa, 0, 1024, 65537},  {"RSA-2048, e = 3", kMechRsa, 0, 2048, 3},
        {"DSA-1024", kMechDsa, 1, 1024, 0},      {"P-256", kMechEc, 3, 415, 0},
        {"P-384", kMechEc, 3, 715, 0},           {"P-521", kMechEc, 3, 716, 0},
        {"secp256k1", kMechEc, 3, 714, 0},       {"brainpoolP256r1", kMechEc, 3, 927, 0},
        {"brainpoolP512r1", kMechEc, 3, 933, 0}, {"X25519", kMechEc, 3, 1034, 0},
        {"X448", kMechEc, 3, 1035, 0},           {"Ed25519", kMechEc, 3, 1087, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        auto [pub, priv] = key_pair(cu_, r.mechanism, public_template(r.type, r.size, r.exponent),
                                    private_template(r.type));
        ASSERT_NE(pub, priv);
        EXPECT_EQ(text(cu_, pub, aid::kClass), "2");
        EXPECT_EQ(text(cu_, priv, aid::kClass), "3");
        EXPECT_EQ(text(cu_, priv, aid::kKeyType), std::to_string(r.type));
        // For elliptic curves this attribute returns the curve number from the template, not a
        // length in bits.
        EXPECT_EQ(text(cu_, pub, aid::kModulusBits), std::to_string(r.size));
        Bytes list = attributes(cu_, priv);
        EXPECT_EQ(list_value(list, aid::kSensitive), Bytes{1});
        EXPECT_EQ(list_value(list, aid::kModulusBits), be(r.size));

        // The room of 2048 bytes exceeds every key in the table, so the answer includes the extra
        // zero byte, which is cut off before the key is used.
        TestRequest ex = handle_request(31, cu_.session, pub, 2048);
        ASSERT_EQ(run(cu_, ex), 0u);
        uint32_t len = be32_at(ex.out[0], 12);
        ASSERT_EQ(ex.out[1].size(), len + 1u) << "the key and one more byte";
        EXPECT_EQ(ex.out[1].back(), 0);
        Bytes key(ex.out[1].begin(), ex.out[1].begin() + len);
        // The expected public key is worked out by OpenSSL from the stored private key, so the
        // comparison does not rely on the node's own public copy.
        HostKey held = host_private_from_der(stored(priv).value);
        ASSERT_TRUE(held);
        // An RSA key is exported as modulus and exponent in two fields of equal width. For
        // RSA-1024 len is 256 and n is 128, and the exponent 65537 fills the last four bytes as 00
        // 01 00 01 after zeros.
        if (r.type == 0) {
            size_t n = len / 2;
            Bytes modulus(key.begin(), key.begin() + n), exponent(key.begin() + n, key.end());
            EXPECT_EQ(modulus, attribute(cu_, pub, aid::kModulus));
            EXPECT_EQ(be32_at(exponent, n - 4), r.exponent) << "right-aligned";
            HostKey k = host_rsa_public(modulus, exponent);
            ASSERT_TRUE(k);
            // Both sides are encoded as DER, which compares modulus and exponent together in one
            // canonical form.
            EXPECT_EQ(host_public_der(k.get()), host_public_der(held.get()));
        } else if (r.type == 1) {
            HostKey k = host_public_from_der(key);
            ASSERT_TRUE(k) << "a DER SubjectPublicKeyInfo";
            EXPECT_EQ(EVP_PKEY_get_base_id(k.get()), EVP_PKEY_DSA);
            EXPECT_EQ(key, host_public_der(held.get()));
        } else {
            // Curve keys are exported as the bare point or raw key, without a DER wrapper.
            EXPECT_EQ(key, host_ec_point(held.get()));
        }
        // Asking with the private handle must give byte for byte the same output, including the
        // trailing zero.
        TestRequest from_private = handle_request(31, cu_.session, priv, 2048);
        ASSERT_EQ(run(cu_, from_private), 0u);
        EXPECT_EQ(from_private.out[1], ex.out[1]) << "a private key exports its public half";
    }
}

// 31 without room answers 183 with the length; with room for the key alone
// the key comes without the trailing byte.
TEST_F(KeyGen, ExportTellsTheSizeItNeeds) {
    auto [pub, priv] = rsa_pair(cu_);
    TestRequest query = handle_request(31, cu_.session, pub);
    EXPECT_EQ(run(cu_, query), 183u);
    // The default pair has 1024 bits, so modulus and exponent take 128 bytes each.
    EXPECT_EQ(be32_at(query.out[0], 12), 256u);
    TestRequest exact = handle_request(31, cu_.session, pub, 256);
    EXPECT_EQ(run(cu_, exact), 0u);
    EXPECT_EQ(exact.out[1].size(), 256u);
    uint64_t aes = aes_key(cu_);
    TestRequest secret = handle_request(31, cu_.session, aes, 256);
    EXPECT_EQ(run(cu_, secret), 0x118u) << "a secret key has no public half";
}

TEST_F(KeyGen, PublicKeysAreCreatedFromTheirValues) {
    HostKey rsa = host_rsa(1024);
    HostKey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    HostKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    // The DSA key is taken from a pair the node makes, using the private handle, which comes
    // second. The host reads the stored DER and derives the public value from it.
    HostKey dsa = host_private_from_der(
        stored(key_pair(cu_, kMechDsa, public_template(1, 1024), private_template(1)).second)
            .value);
    ASSERT_TRUE(rsa && ec && ed && dsa);
    // Builds the export expected for the RSA key: modulus, then exponent, both padded on the left
    // to 128 bytes as the node pads them.
    Bytes rsa_export = [&] {
        size_t n = 128;
        Bytes m(n), e(n);
        BIGNUM *bn = nullptr;
        EVP_PKEY_get_bn_param(rsa.get(), "n", &bn);
        BN_bn2binpad(bn, m.data(), static_cast<int>(n));
        BN_free(bn);
        // OpenSSL allocates a number when the pointer is null and otherwise writes into the one
        // given, so the pointer must be cleared after the free.
        bn = nullptr;
        EVP_PKEY_get_bn_param(rsa.get(), "e", &bn);
        BN_bn2binpad(bn, e.data(), static_cast<int>(n));
        BN_free(bn);
        m.insert(m.end(), e.begin(), e.end());
        return m;
    }();
    Bytes modulus(rsa_export.begin(), rsa_export.begin() + 128);
    // A made-up point of five bytes. It lies on no named curve, so it can only come back if the
    // node stores it for curve number 0xFFFF without interpreting it.
    Bytes frp = {0x04, 1, 2, 3, 4};
    // The value is what the request carries and exported is what command 31 should return. They
    // differ for RSA, where the value is the modulus alone and the exponent comes from the
    // template.
    struct Row {
        const char *what;
        Tmpl t;
        Bytes value, exported;
    } rows[] = {
        {"RSA from modulus and exponent",
         Tmpl()
             .num(aid::kClass, 2)
             .num(aid::kKeyType, 0)
             .num(aid::kToken, 1)
             .raw(aid::kModulus, modulus)
             .num(aid::kModulusBits, 1024)
             .num(aid::kPublicExponent, 65537)
             .raw(aid::kVerify, {'1', 0}),
         modulus, rsa_export},
        {"EC point",
         Tmpl()
             .num(aid::kClass, 2)
             .num(aid::kKeyType, 3)
             .num(aid::kToken, 1)
             .num(aid::kModulusBits, 415),
         host_ec_point(ec.get()), host_ec_point(ec.get())},
        {"Ed25519 raw key",
         Tmpl()
             .num(aid::kClass, 2)
             .num(aid::kKeyType, 3)
             .num(aid::kToken, 1)
             .num(aid::kModulusBits, 1087),
         host_ec_point(ed.get()), host_ec_point(ed.get())},
        {"DSA SubjectPublicKeyInfo",
         Tmpl().num(aid::kClass, 2).num(aid::kKeyType, 1).num(aid::kToken, 1),
         host_public_der(dsa.get()), host_public_der(dsa.get())},
        {"custom curve point as given",
         Tmpl()
             .num(aid::kClass, 2)
             .num(aid::kKeyType, 3)
             .num(aid::kToken, 1)
             .num(aid::kModulusBits, 0xFFFF),
         frp, frp},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.what);
        TestRequest c = create_object_request(cu_.session, r.t, r.value);
        ASSERT_EQ(run(cu_, c), 0u);
        uint64_t h = new_handle(c);
        EXPECT_EQ(text(cu_, h, aid::kLocal), "0") << "made elsewhere";
        TestRequest ex = handle_request(31, cu_.session, h, 1024);
        ASSERT_EQ(run(cu_, ex), 0u);
        // The room is larger than the key, so a trailing byte follows it. Cutting to the length at
        // bytes 12-15 leaves the key itself.
        EXPECT_EQ(Bytes(ex.out[1].begin(), ex.out[1].begin() + be32_at(ex.out[0], 12)), r.exported);
    }
}

TEST_F(KeyGen, SecretKeysAreCreatedFromKnownValues) {
    Bytes aes(16, 0x2B), des3(24, 0x01), rc4(5, 0x77), generic(40, 0x5C);
    // The options column is passed when the check value is read. The generic secret needs 0x80, as
    // its check value is left out otherwise.
    struct Row {
        const char *what;
        uint32_t type;
        Bytes value;
        KcvKind kind;
        uint8_t options;
    } rows[] = {{"AES", 31, aes, KcvKind::Aes, 0},
                {"3DES", 21, des3, KcvKind::Des3, 0},
                {"generic secret, check value asked for", 16, generic, KcvKind::Hmac, 0x80}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // With kToken 0 the object becomes a session key, which is visible as bit 17 of its
        // handle.
        Tmpl t = Tmpl().num(aid::kClass, 4).num(aid::kKeyType, r.type).num(aid::kToken, 0);
        TestRequest c = create_object_request(cu_.session, t, r.value);
        ASSERT_EQ(run(cu_, c), 0u);
        uint64_t h = new_handle(c);
        EXPECT_EQ(h & 0x20000, 0x20000u) << "a session key";
        EXPECT_EQ(attribute(cu_, h, aid::kKcv, r.options), host_kcv(r.value, r.kind));
        // Checking the stored bytes matters because a check value is short and could not prove the
        // whole value.
        EXPECT_EQ(stored(h).value, r.value);
    }
    Tmpl rc4_t = Tmpl().num(aid::kClass, 4).num(aid::kKeyType, 18).num(aid::kValueLen, 6);
    // The value has 5 bytes and the template says 6. The lengths have to agree; the node neither
    // pads nor cuts the value.
    TestRequest wrong_len = create_object_request(cu_.session, rc4_t, rc4);
    EXPECT_EQ(run(cu_, wrong_len), 0xB0u) << "VALUE_LEN must be the value's";
}

// The attribute block: a 12-byte header whose bytes 8-11 hold the length of
// the entries. Generation fills what fits and answers 0; creation answers
// 183 with the header alone and makes nothing.
TEST_F(KeyGen, AttributeBlocksTellTheirSize) {
    TestRequest one = generate_key_request(cu_.session, kMechAes, secret_template(31, 32), 4096);
    ASSERT_EQ(run(cu_, one), 0u);
    // The length n counts the entries after the 12-byte header, so the output has n + 12 bytes.
    // The later checks reuse n for keys made from the same template.
    uint32_t n = be32_at(one.out[1], 8);
    EXPECT_EQ(one.out[1].size(), n + 12u);
    Bytes block = one.out[1];
    // Rewrites the header so that list_value can read the block: the length n becomes n + 12. Only
    // the low two bytes are written, which is enough because the output is limited to 4096 bytes.
    block[8] = block[9] = 0;  // the list form counts the header in its length
    uint32_t total = n + 12;
    block[10] = uint8_t(total >> 8);
    block[11] = uint8_t(total);
    EXPECT_EQ(list_value(block, aid::kValueLen), be(32));

    TestRequest pair = generate_pair_request(cu_.session, kMechEc, public_template(3, 415),
                                             private_template(3), 4096);
    ASSERT_EQ(run(cu_, pair), 0u);
    // The second block starts at l1 + 12 and holds its length at its own byte 8, hence l1 + 20.
    // Two headers of 12 bytes make up the 24 in the total.
    uint32_t l1 = be32_at(pair.out[1], 8), l2 = be32_at(pair.out[1], l1 + 20);
    EXPECT_EQ(pair.out[1].size(), l1 + l2 + 24u) << "public block, then private block";

    // 40 bytes hold the header and only part of the entries. The key exists all the same, so the
    // caller must not take a cut list for a failed request.
    TestRequest small = generate_key_request(cu_.session, kMechAes, secret_template(31, 32), 40);
    ASSERT_EQ(run(cu_, small), 0u) << "the key is made";
    EXPECT_EQ(be32_at(small.out[1], 8), n) << "the header still tells the whole size";

    // A plain request carries no attestation flag: the attestation output
    // the builder adds stays empty, and the descriptors tell the room.
    TestRequest plain_attest =
        generate_key_request(cu_.session, kMechAes, secret_template(31, 32), 4096, true);
    ASSERT_EQ(run(cu_, plain_attest), 0u);
    EXPECT_EQ(plain_attest.out[1].size(), n + 12u);
    EXPECT_TRUE(plain_attest.out[2].empty());

    // The number of objects is taken first, because a creation that answers 183 must leave the
    // store as it was, unlike the generation above.
    size_t before = sim_.node(0).objects().size();
    Tmpl aes_t = Tmpl().num(aid::kClass, 4).num(aid::kKeyType, 31).num(aid::kToken, 1);
    // The room of 12 bytes holds the header and no entry, so the reply can tell the size while the
    // object is refused.
    TestRequest create = create_object_request(cu_.session, aes_t, Bytes(16, 1), 12);
    EXPECT_EQ(run(cu_, create), 183u);
    EXPECT_GT(be32_at(create.out[1], 8), 0u);
    EXPECT_EQ(sim_.node(0).objects().size(), before) << "nothing made";
}

TEST_F(KeyGen, GenerateAndWrapOpensOnTheHost) {
    HostKey host = host_rsa(2048);
    Bytes spki = host_public_der(host.get());
    // The hash number in the request and the digest given to the host must name the same OAEP
    // hash: here 2 goes with SHA-1, 3 with SHA-256 and 5 with SHA-512.
    struct Row {
        const char *what;
        uint8_t hash;
        const EVP_MD *md;
        uint32_t len;
        bool with_attrs;
    } rows[] = {{"AES-256, SHA-256", 3, EVP_sha256(), 32, false},
                {"AES-128, SHA-1, with attributes", 2, EVP_sha1(), 16, true},
                {"AES-192, SHA-512", 5, EVP_sha512(), 24, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        TestRequest g = gen_and_wrap_request(cu_.session, kMechAes, secret_template(31, r.len),
                                             nullptr, r.hash, spki, 2048, r.with_attrs);
        ASSERT_EQ(run(cu_, g), 0u);
        const Bytes &out = g.out[1];
        // With attributes asked for, their block comes first and the wrapped key starts after its
        // entries and 12-byte header. Without them it starts at 0.
        size_t at = r.with_attrs ? be32_at(out, 8) + 12 : 0;
        // Two lengths lead the wrapped key. The first covers both parts after them, the second the
        // RSA part alone. For AES-256 the key wrap adds 8 bytes to 32, so wlen is 256 + 40 = 296
        // and the wrap is the last 40 bytes.
        uint32_t wlen = be32_at(out, at), rsa_len = be32_at(out, at + 4);
        ASSERT_EQ(rsa_len, 256u);
        ASSERT_LE(at + 8 + wlen, out.size());
        Bytes rsa_part(out.begin() + long(at + 8), out.begin() + long(at + 8 + rsa_len));
        Bytes kw(out.begin() + long(at + 8 + rsa_len), out.begin() + long(at + 8 + wlen));
        // Unwrapping takes two steps: the host's RSA key opens a 32-byte AES key, and that AES key
        // opens the generated one. Its length is 32 whatever the size of the generated key.
        Bytes aes = host_oaep_decrypt(host.get(), r.md, rsa_part);
        ASSERT_EQ(aes.size(), 32u);
        Bytes value = host_kwp_unwrap(aes, kw);
        ASSERT_EQ(value.size(), r.len);
        // Ties the unwrapped value to the key stored under the new handle, so a wrapped copy of
        // some other key would be noticed.
        EXPECT_EQ(host_kcv(value, KcvKind::Aes), attribute(cu_, new_handle(g), aid::kKcv));
    }
    // A pair wraps its private key as PKCS#8.
    Tmpl pub = public_template(3, 415), priv = private_template(3);
    // Passing the private template turns the request into a pair generation. No attributes are
    // asked for, so the two lengths stand at the start of the output.
    TestRequest g = gen_and_wrap_request(cu_.session, kMechEc, pub, &priv, 3, spki, 2048, false);
    ASSERT_EQ(run(cu_, g), 0u);
    uint32_t wlen = be32_at(g.out[1], 0);
    // The RSA part of the 2048-bit key runs from byte 8 to 264, and the wrapped PKCS#8 key takes
    // the rest up to 8 + wlen.
    Bytes rsa_part(g.out[1].begin() + 8, g.out[1].begin() + 264);
    Bytes kw(g.out[1].begin() + 264, g.out[1].begin() + 8 + wlen);
    HostKey got = host_private_from_der(
        host_kwp_unwrap(host_oaep_decrypt(host.get(), EVP_sha256(), rsa_part), kw));
    ASSERT_TRUE(got);
    TestRequest ex = handle_request(31, cu_.session, new_handle(g), 1024);
    ASSERT_EQ(run(cu_, ex), 0u);
    // An uncompressed P-256 point has 1 + 32 + 32 = 65 bytes, which leaves out the export's
    // trailing zero.
    EXPECT_EQ(Bytes(ex.out[1].begin(), ex.out[1].begin() + 65), host_ec_point(got.get()));
}

TEST_F(KeyGen, GenerateAndWrapRefusals) {
    // A 1024-bit key is large enough here: OAEP with SHA-256 leaves 128 - 2 * 32 - 2 = 62 bytes,
    // and the AES key inside takes 32.
    HostKey host = host_rsa(1024);
    HostKey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    Bytes spki = host_public_der(host.get());
    size_t before = sim_.node(0).objects().size();
    // Makes requests for the same AES-256 key that differ in the hash number, the wrapping key and
    // the output room, so each row changes one of them.
    auto wrap = [&](uint8_t hash, const Bytes &key, uint32_t room) {
        return gen_and_wrap_request(cu_.session, kMechAes, secret_template(31, 32), nullptr, hash,
                                    key, room, false);
    };
    struct Row {
        const char *what;
        TestRequest req;
        uint32_t status;
    } rows[] = {
        {"hash type 7", wrap(7, spki, 1024), 0x11F},
        {"an EC wrapping key", wrap(3, host_public_der(ec.get()), 1024), 0x118},
        {"no DER key", wrap(3, Bytes(20, 0x30), 1024), 0x81},
        {"room for less than the wrapped key", wrap(3, spki, 64), 183},
    };
    // The room of 64 bytes is too small for 8 + 128 + 40 = 176 bytes, the size of an AES-256 key
    // wrapped under this RSA key.
    for (Row &r : rows) EXPECT_EQ(run(cu_, r.req), r.status) << r.what;
    TestRequest mech = wrap(3, spki, 1024);
    // The builder has no argument for the wrapping mechanism, so the test overwrites the low byte
    // of that word in the third input.
    mech.in[2][3] = 0x55;  // another wrapping mechanism
    EXPECT_EQ(run(cu_, mech), 0x11Fu);
    // The count must be compared before the next request, which succeeds and adds a key.
    EXPECT_EQ(sim_.node(0).objects().size(), before) << "nothing made by a refused request";
    // A non-extractable key leaves once, in its own generate-and-wrap.
    Tmpl fixed = Tmpl().num(aid::kClass, 4).num(aid::kValueLen, 32).flag(aid::kExtractable, false);
    TestRequest fixed_key =
        gen_and_wrap_request(cu_.session, kMechAes, fixed, nullptr, 3, spki, 1024, false);
    EXPECT_EQ(run(cu_, fixed_key), 0u);
}

// The host computes the same derivation from the password and salt, so the stored value can be
// compared in full.
TEST_F(KeyGen, PbeKeysArePbkdf2OfPasswordAndSalt) {
    Bytes salt = {'s', 'a', 'l', 't', '-', '1', '2', '3'};
    std::string password = "pbe-password";
    Tmpl t = Tmpl()
                 .num(aid::kClass, 4)
                 .num(aid::kKeyType, 21)
                 .num(aid::kToken, 1)
                 .flag(aid::kEncrypt, true)
                 .flag(aid::kDecrypt, true);
    // The same inputs run with SHA-256 and with SHA-1, and the flag selects the digest on both
    // sides.
    for (bool sha256 : {true, false}) {
        SCOPED_TRACE(sha256 ? "82 0D" : "82 03");
        TestRequest r = pbe_request(cu_.session, sha256, salt,
                                    Bytes(password.begin(), password.end()), 1000, t);
        ASSERT_EQ(run(cu_, r), 0u);
        // The template names 3DES and no length, so 24 bytes are derived.
        Bytes want = host_pbkdf2(password, salt, 1000, sha256 ? EVP_sha256() : EVP_sha1(), 24);
        // The stored value is the plain PBKDF2 output, so the node does not adjust the parity bits
        // as it does for a generated 3DES key.
        EXPECT_EQ(stored(new_handle(r)).value, want);
        EXPECT_EQ(attribute(cu_, new_handle(r), aid::kKcv), host_kcv(want, KcvKind::Des3));
        EXPECT_EQ(text(cu_, new_handle(r), aid::kKeyType), "21");
    }
    Bytes pw(password.begin(), password.end());
    // An iteration count of 0 and one of 10001 are both refused, although everything else matches
    // the accepted request.
    TestRequest none = pbe_request(cu_.session, true, salt, pw, 0, t);
    EXPECT_EQ(run(cu_, none), 0x81u);
    TestRequest many = pbe_request(cu_.session, true, salt, pw, 10001, t);
    EXPECT_EQ(run(cu_, many), 0x81u);
    TestRequest mode = pbe_request(cu_.session, true, salt, pw, 1000, t);
    // The mode is overwritten in the built request, since the builder can only produce the two
    // accepted forms.
    mode.in[0][22] = 0x84;
    EXPECT_EQ(run(cu_, mode), 0x81u);
    // Besides refusing the request, the simulator records a message for it, which shows that the
    // mode word was the reason.
    EXPECT_NE(violations().find("PBE mode word"), std::string::npos);
}

TEST_F(KeyGen, CreatingTemplatesAreChecked) {
    uint16_t cu2 = user_id("cu2");
    Tmpl aes = secret_template(31, 32);
    // The rows change one thing in a template that would otherwise be accepted, so the status
    // points at that rule. A copy of the base template is extended where the attribute is
    // additional, and a new one is written where it must be missing or different.
    struct Row {
        const char *what;
        TestRequest req;
        uint32_t status;
    } rows[] = {
        {"DES generation", generate_key_request(cu_.session, 288, secret_template(19, 8)), 0x11F},
        {"AES of 20 bytes", generate_key_request(cu_.session, kMechAes, secret_template(31, 20)),
         0xB1},
        {"3DES of 16 bytes", generate_key_request(cu_.session, kMechDes3, secret_template(21, 16)),
         0xB1},
        {"no VALUE_LEN",
         generate_key_request(cu_.session, kMechAes,
                              Tmpl().num(aid::kClass, 4).num(aid::kToken, 1)),
         0xB1},
        {"type other than the mechanism's",
         generate_key_request(cu_.session, kMechAes, secret_template(21, 24)), 0xB0},
        {"a check value",
         generate_key_request(cu_.session, kMechAes, Tmpl(aes).raw(aid::kKcv, {1, 2, 3})), 0xAE},
        {"LOCAL 0", generate_key_request(cu_.session, kMechAes, Tmpl(aes).flag(aid::kLocal, false)),
         0xAE},
        {"SENSITIVE 0",
         generate_key_request(
             cu_.session, kMechAes,
             Tmpl().num(aid::kClass, 4).num(aid::kValueLen, 16).flag(aid::kSensitive, false)),
         0xB0},
        {"boolean 2",
         generate_key_request(cu_.session, kMechAes,
                              Tmpl(aes).raw(aid::kWrapWithTrusted, {'2', 0})),
         0xB0},
        {"unknown attribute", generate_key_request(cu_.session, kMechAes, Tmpl(aes).num(0x1234, 1)),
         0xAF},
        {"OBJ_ATTR_ALL", generate_key_request(cu_.session, kMechAes, Tmpl(aes).num(aid::kAll, 1)),
         0xAF},
        {"class given twice",
         generate_key_request(cu_.session, kMechAes, Tmpl(aes).num(aid::kClass, 4)), 0xB0},
        {"M value above the owners",
         generate_key_request(cu_.session, kMechAes,
                              Tmpl().num(aid::kClass, 4).num(aid::kValueLen, 16).m_values(2, 0)),
         0xD1},
        {"M value 2 with a user to share with",
         generate_key_request(
             cu_.session, kMechAes,
             Tmpl().num(aid::kClass, 4).num(aid::kValueLen, 16).users({cu2}).m_values(2, 2)),
         0},
        {"sharing with an unknown user",
         generate_key_request(cu_.session, kMechAes,
                              Tmpl().num(aid::kClass, 4).num(aid::kValueLen, 16).users({77})),
         0xCE},
        {"RSA of 1000 bits",
         generate_pair_request(cu_.session, kMechRsa, public_template(0, 1000, 65537),
                               private_template(0)),
         0xB1},
        {"RSA exponent 65536",
         generate_pair_request(cu_.session, kMechRsa, public_template(0, 1024, 65536),
                               private_template(0)),
         0xB0},
        {"unknown curve",
         generate_pair_request(cu_.session, kMechEc, public_template(3, 12345),
                               private_template(3)),
         0xB0},
        {"public key marked sensitive",
         generate_pair_request(cu_.session, kMechEc,
                               Tmpl(public_template(3, 415)).flag(aid::kSensitive, true),
                               private_template(3)),
         0xB0},
        {"private key template of a public key",
         generate_pair_request(cu_.session, kMechEc, public_template(3, 415),
                               public_template(3, 415)),
         0xB0},
        {"created private key",
         create_object_request(cu_.session, private_template(0), Bytes(16, 1)), 0xB0},
    };
    // Rows with the same code break related rules: 0xB1 covers lengths, 0xB0 values that are wrong
    // or inconsistent, 0xAE attributes a caller may not set and 0xAF unknown ones. The M value 2
    // needs two users, so it fails for an owner alone and passes once the key is shared with cu2.
    for (Row &r : rows) EXPECT_EQ(run(cu_, r.req), r.status) << r.what;
}

// Keys are made by a logged-in crypto user, on a session of its own
// registration.
TEST_F(KeyGen, OnlyALoggedInCryptoUserCreates) {
    Caller officer, idle;
    // The officer is logged in but has the wrong role, so its refusal differs from that of a
    // session without a login.
    sign_in(officer, 0, "co1", kCO);
    // Registers a link and opens a session without a login. The same link serves later as the
    // stranger that uses another registration's session.
    link(idle.link);
    ASSERT_FALSE(HasFatalFailure());
    idle.session = open(idle.link);
    TestRequest by_officer =
        generate_key_request(officer.session, kMechAes, secret_template(31, 16));
    EXPECT_EQ(run(officer, by_officer), 0xA7u);
    TestRequest not_logged_in =
        generate_key_request(idle.session, kMechAes, secret_template(31, 16));
    EXPECT_EQ(run(idle, not_logged_in), 0xA0u);
    // The session belongs to a crypto user who may create keys, so the refusal can only come from
    // the link it arrives on. The header's session handle is set as well, so both places name the
    // same session.
    TestRequest foreign = generate_key_request(cu_.session, kMechAes, secret_template(31, 16));
    foreign.req.sess_handle = cu_.session;
    EXPECT_EQ(run(idle, foreign), 0x8Bu) << "another registration's session";
}

// The daemon sends the same commands as records on a worker session that
// acts with its master's login; the key is the logged-in user's, seen from
// a plain registration of the same user.
TEST_F(KeyGen, RecordsOfTheDaemonCreateTheSameKeys) {
    // The daemon logs in on node 0, where cu_ holds a plain session, so the keys it makes can be
    // read back without records.
    Daemon d;
    daemon_login(d);
    ASSERT_FALSE(HasFatalFailure());
    Channel &w0 = d.worker;
    std::string err;
    TestRequest g = generate_key_request(0, kMechAes, secret_template(31, 32), 2048);
    ASSERT_EQ(record(w0, g, &err), 0u) << err;
    uint64_t h = new_handle(g);
    // The length in the block's header leaves out the header's 12 bytes, just as in a plain
    // answer.
    EXPECT_EQ(be32_at(g.out[1], 8) + 12, g.out[1].size());
    EXPECT_EQ(text(cu_, h, aid::kValueLen), "32");
    TestRequest pair =
        generate_pair_request(0, kMechRsa, public_template(0, 1024, 65537), private_template(0));
    ASSERT_EQ(record(w0, pair, &err), 0u) << err;
    // A pair's reply carries a second handle at bytes 24-31, and reading it through cu_ shows that
    // this key too is visible to the plain session.
    EXPECT_EQ(text(cu_, be64_at(pair.out[0], 24), aid::kModulusBits), "1024");
}

}  // namespace
}  // namespace simtest

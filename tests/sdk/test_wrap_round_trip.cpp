// Wrap, unwrap, import and export of the direct build against simulated
// nodes of one cluster, checked on the host with OpenSSL: the RFC 3394 and
// 5649 vectors through the HSM's buffer wrap, keys of known value wrapped
// by every mechanism and opened on the host, host-wrapped keys unwrapped
// into the HSM, templates the HSM refuses creating nothing, and a session
// key carried from one node to another under the KEK both hold.
#include <openssl/evp.h>

#include "key_round_trip.h"
#include "wrap_checks.h"
#include "wrap_host.h"
#include "wrap_test_util.h"
#include "zym2_wrap.h"

namespace {

using namespace keytrip;
using wrapcheck::wrap_bare;
using wraphost::hex;
using WBytes = wraphost::Bytes;

// Handle 4 holds the RFC 3394 section 4.6 key on every node.
const WBytes kKek = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
constexpr uint64_t kKekHandle = 4;
// A blob's template must carry an id.
const uint8_t kId[2] = {0x1D, 0x01};

class WrapRoundTrip : public KeyRoundTrip {
  protected:
    std::vector<hsmsim::NodeConfig> nodes() override {
        count_ = 2;
        std::vector<hsmsim::NodeConfig> v = {family_node(0), family_node(1)};
        for (auto &n : v) n.keys.user_kek.assign(kKek.begin(), kKek.end());
        return v;
    }

    // An AES key of known value, imported under the KEK.
    static uint64_t import_aes(uint32_t s, const WBytes &value, uint8_t token = 1,
                               uint8_t extractable = 1) {
        uint64_t h = 0;
        EXPECT_EQ(
            Zym2ImportKey4(s, KEY_TYPE_AES, 0, value.data(), static_cast<uint32_t>(value.size()), 0,
                           0, 0, 0, nullptr, 0, nullptr, 0, kId, 2, "known", 5, nullptr, 4241,
                           token, kKekHandle, &h, nullptr, nullptr, extractable),
            0u);
        return h;
    }
    // One AES-ECB block under the key, computed by the HSM: a known 16-byte
    // key wrapped with AES-ECB without padding.
    WBytes ecb_block(uint32_t s, uint64_t key) {
        static const WBytes kBlock = hex("00112233445566778899AABBCCDDEEFF");
        uint64_t victim = import_aes(s, kBlock);
        uint8_t out[64];
        uint32_t len = sizeof out;
        WrapParams p{};
        EXPECT_EQ(Zym2WrapWithTemplateExtended(s, 1, 1, 4225, key, victim, out, &len, &p, nullptr),
                  0u);
        return WBytes(out, out + (len <= sizeof out ? len : 0));
    }
    static WBytes host_ecb_block(const WBytes &key) {
        return wraphost::cipher(wraphost::aes("ECB", key.size()), true, key, nullptr,
                                hex("00112233445566778899AABBCCDDEEFF"));
    }
    static WBytes kcv(uint32_t s, uint64_t key) { return attribute(s, key, OBJ_ATTR_KCV); }
    static WBytes host_kcv(const WBytes &key) {
        WBytes b =
            wraphost::cipher(wraphost::aes("ECB", key.size()), true, key, nullptr, WBytes(16, 0));
        b.resize(3);
        return b;
    }
    size_t object_count() { return sim_.node(node_).objects().size(); }
};

TEST_F(WrapRoundTrip, Rfc3394And5649VectorsThroughTheBufferWrap) {
    uint32_t s = session_as("cu1");
    wrapcheck::buffer_wrap_vectors(s, kKekHandle, kKek, [&](const WBytes &kek) {
        return kek == kKek ? kKekHandle : import_aes(s, kek);
    });
}

TEST_F(WrapRoundTrip, KnownKeyWrappedByTheAesMechanismsOpensOnTheHost) {
    uint32_t s = session_as("cu1");
    const WBytes value = hex("8899AABBCCDDEEFF00112233445566770123456789ABCDEFFEDCBA9876543210");
    uint64_t key = import_aes(s, value);
    EXPECT_EQ(kcv(s, key), host_kcv(value));
    wrapcheck::aes_mechanism_wraps(s, kKekHandle, kKek, key, value);
    wrapcheck::GcmWrap g;
    wrapcheck::gcm_wrap(s, kKekHandle, kKek, key, value, &g);
    // And back into the HSM with the same value, tag and AAD.
    Bytes tmpl = wraptest::entries({{OBJ_ATTR_CLASS, wraptest::text("4")},
                                    {OBJ_ATTR_KEY_TYPE, wraptest::text("31")},
                                    {OBJ_ATTR_VALUE_LEN, wraptest::text("32")},
                                    {OBJ_ATTR_TOKEN, wraptest::text("1")}});
    uint64_t back = 0;
    ASSERT_EQ(Zym2UnwrapWithTemplateExtended2(
                  s, 1, 4231, g.out.data(), static_cast<uint32_t>(g.out.size()), tmpl.data(),
                  static_cast<uint32_t>(tmpl.size()), 4, kKekHandle, &back, nullptr, nullptr,
                  nullptr, nullptr, 1, &g.p, nullptr),
              0u);
    EXPECT_EQ(kcv(s, back), host_kcv(value));
}

TEST_F(WrapRoundTrip, KnownKeyUnderHostPublicKeysOpensWithTheirPrivateKeys) {
    uint32_t s = session_as("cu1");
    const WBytes value = hex("00112233445566778899AABBCCDDEEFF0011223344556677");
    uint64_t key = import_aes(s, value);
    EVP_PKEY *host = wraphost::keygen("RSA", nullptr, nullptr, 2048);
    ASSERT_NE(host, nullptr);
    BIGNUM *n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(host, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    WBytes modulus(256);
    BN_bn2binpad(n, modulus.data(), 256);
    BN_free(n);
    uint64_t pub = 0;
    ASSERT_EQ(Zym2CreateRSAPublicKey(s, modulus.data(), 256, 65537, "host", 4, 1, &pub), 0u);

    EXPECT_EQ(wraphost::rsa(false, host, EVP_sha1(), wrap_bare(s, pub, key, 9)), value);
    EXPECT_EQ(wraphost::rsa(false, host, EVP_sha256(), wrap_bare(s, pub, key, 9, nullptr, 3)),
              value);
    EXPECT_EQ(wraphost::rsa(false, host, nullptr, wrap_bare(s, pub, key, 1)), value)
        << "PKCS#1 v1.5";
    // RSA-AES: the OAEP-wrapped AES-256 key, then RFC 5649 under it.
    WBytes both = wrap_bare(s, pub, key, 4180, nullptr, 3);
    ASSERT_GT(both.size(), 256u);
    WBytes aes = wraphost::rsa(false, host, EVP_sha256(), WBytes(both.begin(), both.begin() + 256));
    ASSERT_EQ(aes.size(), 32u);
    EXPECT_EQ(wraphost::kwp(false, aes, WBytes(both.begin() + 256, both.end())), value);
    EVP_PKEY_free(host);
}

TEST_F(WrapRoundTrip, EcdhAesWithEachKdfFamilyOpensOnTheHost) {
    uint32_t s = session_as("cu1");
    const WBytes value = hex("0F0E0D0C0B0A09080706050403020100");
    uint64_t key = import_aes(s, value);
    EVP_PKEY *host = wraphost::keygen("EC", nullptr, "prime256v1", 0);
    ASSERT_NE(host, nullptr);
    WBytes point = wraphost::ec_point(host);
    ASSERT_EQ(point.size(), 65u);
    uint64_t pub = 0;
    ASSERT_EQ(Zym2CreatePublicKey(s, KEY_TYPE_EC, 0, 0, 415, 0, nullptr, 0, nullptr, point.data(),
                                  65, "ec", 2, 1, &pub),
              0u);
    const WBytes label = {'l', 'b', 'l'}, salt = {'s', 'a', 'l', 't'};
    struct Row {
        const char *name;
        uint32_t kdf;
        bool with_salt;
    } rows[] = {{"null", 1, false},
                {"X9.63 SHA-256", 4, false},
                {"HKDF SHA-256 salt", 9, true},
                {"HKDF SHA-384 no salt", 10, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        WrapParams p{};
        p.kdf_type = r.kdf;
        p.aes_key_size = 32;
        if (r.kdf != 1) {
            p.label = label.data();
            p.label_len = 3;
        }
        if (r.with_salt) {
            p.salt = salt.data();
            p.salt_len = 4;
        }
        uint8_t out[256];
        uint32_t len = sizeof out;
        ASSERT_EQ(Zym2WrapWithTemplateExtended(s, 1, 1, 4179, pub, key, out, &len, &p, nullptr),
                  0u);
        ASSERT_GT(len, 65u);
        EVP_PKEY *eph = wraphost::ec_public("prime256v1", WBytes(out, out + 65));
        ASSERT_NE(eph, nullptr);
        WBytes z = wraphost::ecdh(host, eph);
        EVP_PKEY_free(eph);
        WBytes aes;
        if (r.kdf == 1)
            aes.assign(z.begin(), z.begin() + 32);
        else if (r.kdf == 4)
            aes = wraphost::kdf(false, "SHA256", z, {}, label, 32);
        else if (r.kdf == 9)
            aes = wraphost::kdf(true, "SHA256", z, salt, label, 32);
        else
            aes = wraphost::kdf(true, "SHA384", z, WBytes(48, 0), label, 32);
        EXPECT_EQ(wraphost::kwp(false, aes, WBytes(out + 65, out + len)), value);
    }
    EVP_PKEY_free(host);
}

TEST_F(WrapRoundTrip, HostWrappedKeysUnwrapIntoTheHsm) {
    uint32_t s = session_as("cu1");
    const WBytes value = hex("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4");
    Bytes tmpl = wraptest::entries({{OBJ_ATTR_CLASS, wraptest::text("4")},
                                    {OBJ_ATTR_KEY_TYPE, wraptest::text("31")},
                                    {OBJ_ATTR_VALUE_LEN, wraptest::text("32")},
                                    {OBJ_ATTR_TOKEN, wraptest::text("1")},
                                    {OBJ_ATTR_ENCRYPT, wraptest::text("1")},
                                    {OBJ_ATTR_WRAP, wraptest::text("1")},
                                    {OBJ_ATTR_EXTRACTABLE, wraptest::text("1")},
                                    {OBJ_ATTR_ID, {7}}});
    // RFC 5649 under the KEK, through the caller's template.
    WBytes wrapped = wraphost::kwp(true, kKek, value);
    uint64_t h = 0;
    UnwrapTemplateArgs a{};
    a.mechanism = 4241;
    a.hash_type = 0xFF;
    a.tmpl = tmpl.data();
    a.tmpl_len = static_cast<uint32_t>(tmpl.size());
    a.count = 8;
    a.new_handle = &h;
    a.token = 1;
    ASSERT_EQ(Zym2UnWrapWithTemplate4(s, wrapped.data(), static_cast<uint32_t>(wrapped.size()),
                                      kKekHandle, nullptr, 8, &a),
              0u);
    EXPECT_EQ(kcv(s, h), host_kcv(value));
    EXPECT_EQ(ecb_block(s, h), host_ecb_block(value));

    // OAEP under a key pair of the system: its public key exported, the blob
    // made on the host.
    KeyGenArgs pair_args = pair(s, KEY_TYPE_RSA, 2048);
    auto [pub, priv] = generate_pair(pair_args);
    WBytes exported_key = exported(s, pub);
    ASSERT_EQ(exported_key.size(), 512u);
    HostKey host_pub =
        simtest::host_rsa_public(HostBytes(exported_key.begin(), exported_key.begin() + 256),
                                 HostBytes(exported_key.begin() + 256, exported_key.end()));
    ASSERT_NE(host_pub, nullptr);
    WBytes oaep = wraphost::rsa(true, host_pub.get(), EVP_sha256(), value);
    ASSERT_EQ(oaep.size(), 256u);
    Bytes blob_tmpl = wraptest::entries({{OBJ_ATTR_CLASS, wraptest::text("4")},
                                         {OBJ_ATTR_KEY_TYPE, wraptest::text("31")},
                                         {OBJ_ATTR_VALUE_LEN, wraptest::text("32")},
                                         {OBJ_ATTR_TOKEN, wraptest::text("1")},
                                         {OBJ_ATTR_ENCRYPT, wraptest::text("1")},
                                         {OBJ_ATTR_WRAP, wraptest::text("1")},
                                         {OBJ_ATTR_ID, {8}}});
    Bytes blob(8, 0);
    blob[0] = 7;
    blob[4] = static_cast<uint8_t>(blob_tmpl.size());
    blob.insert(blob.end(), blob_tmpl.begin(), blob_tmpl.end());
    blob.insert(blob.end(), oaep.begin(), oaep.end());
    uint64_t h2 = 0;
    ASSERT_EQ(Zym2UnWrapKey5(s, priv, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 9,
                             3, 0, 0, &h2, nullptr, nullptr, nullptr),
              0u);
    EXPECT_NE(h2 & ZYM2_SESSION_KEY_BIT, 0u) << "token flag 0: a session key";
    EXPECT_EQ(kcv(s, h2), host_kcv(value));
    EXPECT_EQ(ecb_block(s, h2), host_ecb_block(value));
}

TEST_F(WrapRoundTrip, HostRsaAesAndEcdhAesUnwrapUnderTheSystemsKeyPairs) {
    uint32_t s = session_as("cu1");
    const WBytes value = hex("000102030405060708090A0B0C0D0E0F");
    Bytes tmpl = wraptest::entries({{OBJ_ATTR_CLASS, wraptest::text("4")},
                                    {OBJ_ATTR_KEY_TYPE, wraptest::text("31")},
                                    {OBJ_ATTR_VALUE_LEN, wraptest::text("16")},
                                    {OBJ_ATTR_TOKEN, wraptest::text("1")}});
    const uint32_t t_len = static_cast<uint32_t>(tmpl.size());

    // RSA-AES: an AES-256 key under OAEP with SHA-256, the value under it.
    auto [rsa_pub, rsa_priv] = generate_pair(pair(s, KEY_TYPE_RSA, 2048));
    WBytes n_e = exported(s, rsa_pub);
    ASSERT_EQ(n_e.size(), 512u);
    HostKey host_pub = simtest::host_rsa_public(HostBytes(n_e.begin(), n_e.begin() + 256),
                                                HostBytes(n_e.begin() + 256, n_e.end()));
    const WBytes aes = hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
    WBytes wrapped = wraphost::rsa(true, host_pub.get(), EVP_sha256(), aes);
    WBytes kw = wraphost::kwp(true, aes, value);
    wrapped.insert(wrapped.end(), kw.begin(), kw.end());
    uint64_t h = 0;
    ASSERT_EQ(
        Zym2UnwrapWithTemplateCommon(s, 1, 4180, 3, nullptr, 0, wrapped.data(),
                                     static_cast<uint32_t>(wrapped.size()), tmpl.data(), t_len, 4,
                                     rsa_priv, &h, nullptr, nullptr, nullptr, nullptr, nullptr, 1),
        0u);
    EXPECT_EQ(kcv(s, h), host_kcv(value));

    // ECDH-AES: the host's ephemeral point, then the value under HKDF's key.
    auto [ec_pub, ec_priv] = generate_pair(pair(s, KEY_TYPE_EC, 415));
    WBytes point = exported(s, ec_pub);
    ASSERT_EQ(point.size(), 65u);
    EVP_PKEY *peer = wraphost::ec_public("prime256v1", point);
    EVP_PKEY *eph = wraphost::keygen("EC", nullptr, "prime256v1", 0);
    ASSERT_NE(peer, nullptr);
    ASSERT_NE(eph, nullptr);
    const WBytes label = {'i', 'n', 'f', 'o'}, salt = {'s', 'a', 'l', 't'};
    WBytes key = wraphost::kdf(true, "SHA512", wraphost::ecdh(eph, peer), salt, label, 24);
    WBytes ecdh_wrapped = wraphost::ec_point(eph);
    WBytes kw2 = wraphost::kwp(true, key, value);
    ecdh_wrapped.insert(ecdh_wrapped.end(), kw2.begin(), kw2.end());
    EVP_PKEY_free(peer);
    EVP_PKEY_free(eph);
    WrapParams p{};
    p.kdf_type = 11;  // HKDF with SHA-512
    p.aes_key_size = 24;
    p.salt = salt.data();
    p.salt_len = 4;
    p.label = label.data();
    p.label_len = 4;
    uint64_t h2 = 0;
    ASSERT_EQ(Zym2UnwrapWithTemplateExtended(s, 1, 4179, ecdh_wrapped.data(),
                                             static_cast<uint32_t>(ecdh_wrapped.size()),
                                             tmpl.data(), t_len, 4, ec_priv, &h2, nullptr, nullptr,
                                             nullptr, nullptr, 1, &p, nullptr),
              0u);
    EXPECT_EQ(kcv(s, h2), host_kcv(value));
    // A changed byte fails the integrity check and makes nothing.
    size_t before = object_count();
    ecdh_wrapped.back() ^= 1;
    EXPECT_EQ(Zym2UnwrapWithTemplateExtended(s, 1, 4179, ecdh_wrapped.data(),
                                             static_cast<uint32_t>(ecdh_wrapped.size()),
                                             tmpl.data(), t_len, 4, ec_priv, &h2, nullptr, nullptr,
                                             nullptr, nullptr, 1, &p, nullptr),
              0x129u);
    EXPECT_EQ(object_count(), before);
}

TEST_F(WrapRoundTrip, RefusedTemplatesCreateNothing) {
    uint32_t s = session_as("cu1");
    const WBytes value = hex("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4");
    WBytes wrapped = wraphost::kwp(true, kKek, value);
    EVP_PKEY *rsa = wraphost::keygen("RSA", nullptr, nullptr, 1024);
    WBytes rsa_wrapped = wraphost::kwp(true, kKek, wraphost::pkcs8(rsa));
    EVP_PKEY_free(rsa);
    // An unwrapping key that only unwraps keys of label "only".
    Bytes only = wraptest::entries({{OBJ_ATTR_LABEL, wraptest::text("only")}});
    uint64_t picky = 0;
    {
        TemplateExtras x{};
        x.unwrap_template = only.data();
        x.unwrap_template_len = static_cast<uint32_t>(only.size());
        x.derive = 0xFF;
        const WBytes kek2 = hex("101112131415161718191A1B1C1D1E1F000102030405060708090A0B0C0D0E0F");
        ASSERT_EQ(Zym2ImportKey7(s, KEY_TYPE_AES, 0, 4241, nullptr, kek2.data(), 32, 0, 0, 0, 0,
                                 nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, "picky", 5, 1, &x,
                                 kKekHandle, &picky, nullptr, nullptr, nullptr, nullptr, nullptr),
                  0u);
    }
    WBytes picky_wrapped = wraphost::kwp(
        true, hex("101112131415161718191A1B1C1D1E1F000102030405060708090A0B0C0D0E0F"), value);
    using wraptest::text;
    struct Row {
        const char *name;
        Bytes tmpl;
        const WBytes *wrapped;
        uint64_t key;
    } rows[] = {
        {"wrong value length",
         wraptest::entries({{OBJ_ATTR_CLASS, text("4")},
                            {OBJ_ATTR_KEY_TYPE, text("31")},
                            {OBJ_ATTR_VALUE_LEN, text("16")}}),
         &wrapped, kKekHandle},
        {"public key class",
         wraptest::entries({{OBJ_ATTR_CLASS, text("2")}, {OBJ_ATTR_KEY_TYPE, text("31")}}),
         &wrapped, kKekHandle},
        {"AES over RSA material",
         wraptest::entries({{OBJ_ATTR_CLASS, text("4")}, {OBJ_ATTR_KEY_TYPE, text("31")}}),
         &rsa_wrapped, kKekHandle},
        {"against the unwrap template",
         wraptest::entries({{OBJ_ATTR_CLASS, text("4")},
                            {OBJ_ATTR_KEY_TYPE, text("31")},
                            {OBJ_ATTR_LABEL, text("other")}}),
         &picky_wrapped, picky},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        size_t before = object_count();
        uint64_t h = 0;
        StatusCode rc =
            Zym2ImportUnWrapKey(s, r.wrapped->data(), static_cast<uint32_t>(r.wrapped->size()),
                                r.key, nullptr, r.tmpl.data(), static_cast<uint32_t>(r.tmpl.size()),
                                wraptest::count_of(r.tmpl), &h, nullptr, nullptr, nullptr, 1);
        EXPECT_NE(rc, 0u);
        EXPECT_EQ(object_count(), before);
    }
    // The unwrap template kept: made.
    Bytes ok = wraptest::entries({{OBJ_ATTR_CLASS, text("4")},
                                  {OBJ_ATTR_KEY_TYPE, text("31")},
                                  {OBJ_ATTR_LABEL, text("only")}});
    uint64_t h = 0;
    EXPECT_EQ(
        Zym2ImportUnWrapKey(s, picky_wrapped.data(), 40, picky, nullptr, ok.data(),
                            static_cast<uint32_t>(ok.size()), 3, &h, nullptr, nullptr, nullptr, 1),
        0u);
}

TEST_F(WrapRoundTrip, SessionKeyMovesToAnotherNodeUnderTheSharedKek) {
    uint32_t s = session_as("cu1");
    const WBytes value = hex("2B7E151628AED2A6ABF7158809CF4F3C");
    uint64_t key = import_aes(s, value, 0);
    ASSERT_NE(key & ZYM2_SESSION_KEY_BIT, 0u);
    WBytes kcv_a = kcv(s, key);
    EXPECT_EQ(kcv_a, host_kcv(value));
    WBytes block_a = ecb_block(s, key);

    uint8_t blob[4096];
    uint32_t len = sizeof blob;
    ASSERT_EQ(Zym2WrapKey4(s, kKekHandle, key, nullptr, 4241, 0, blob, &len, 0), 0u);
    sim_.node(0).set_down(true);

    on(1);
    uint32_t s2 = session_as("cu1");
    uint64_t moved = 0;
    uint8_t att[4096] = {};
    uint32_t att_len = sizeof att;
    int32_t id = 0;
    links_[1].send_attestation_byte(true);
    ASSERT_EQ(Zym2UnWrapKey5(s2, kKekHandle, blob, len, nullptr, 4241, 0xFF, 0, 0, &moved, att,
                             &att_len, &id),
              0u);
    EXPECT_NE(moved & ZYM2_SESSION_KEY_BIT, 0u);
    EXPECT_EQ(att[21] & 0x02, 0x02) << "a session key's attestation mark";
    EXPECT_EQ(kcv(s2, moved), kcv_a);
    EXPECT_EQ(ecb_block(s2, moved), block_a);
    EXPECT_EQ(block_a, host_ecb_block(value));
}

TEST_F(WrapRoundTrip, ImportThenExportGivesTheSourceBack) {
    uint32_t s = session_as("cu1");
    const WBytes value = hex("000102030405060708090A0B0C0D0E0F1011121314151617");
    uint64_t h = 0;
    ASSERT_EQ(Zym2ImportKey7(s, KEY_TYPE_AES, 0, 4241, nullptr, value.data(), 24, 0, 0, 0, 0,
                             nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, "imp", 3, 1, nullptr,
                             kKekHandle, &h, nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    uint8_t out[4096];
    uint32_t len = sizeof out;
    ASSERT_EQ(Zym2ExportSymmetricKey(s, h, kKekHandle, out, &len, 0), 0u);
    EXPECT_EQ(WBytes(out, out + len), value);

    // Private keys travel as PKCS#8 DER.
    struct Pair {
        const char *name;
        EVP_PKEY *key;
        uint32_t type, bits, curve;
    } pairs[] = {{"RSA", wraphost::keygen("RSA", nullptr, nullptr, 2048), KEY_TYPE_RSA, 2048, 0},
                 {"EC", wraphost::keygen("EC", nullptr, "prime256v1", 0), KEY_TYPE_EC, 0, 415}};
    for (Pair &p : pairs) {
        SCOPED_TRACE(p.name);
        WBytes der = wraphost::pkcs8(p.key);
        uint64_t k = 0;
        ASSERT_EQ(Zym2ImportKey(s, p.type, 0, der.data(), static_cast<uint32_t>(der.size()), 0,
                                p.type == KEY_TYPE_RSA ? 65537 : 0, p.bits, p.curve, nullptr, 0,
                                nullptr, 0, nullptr, 0, "pk", 2, nullptr, 4241, 1, kKekHandle, &k),
                  0u);
        len = sizeof out;
        ASSERT_EQ(Zym2ExportPrivateKey(s, k, kKekHandle, out, &len, 0), 0u);
        EVP_PKEY *back = wraphost::from_der(WBytes(out, out + len));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(back, p.key), 1);
        EVP_PKEY_free(back);
        EVP_PKEY_free(p.key);
    }
}

TEST_F(WrapRoundTrip, ImportedKeyPairSignsForTheHost) {
    uint32_t s = session_as("cu1");
    EVP_PKEY *rsa = wraphost::keygen("RSA", nullptr, nullptr, 2048);
    WBytes der = wraphost::pkcs8(rsa);
    TemplateExtras x{};
    x.sign = 1;
    x.derive = 0xFF;
    uint64_t k = 0;
    ASSERT_EQ(Zym2ImportKey7(s, KEY_TYPE_RSA, 0, 4241, nullptr, der.data(),
                             static_cast<uint32_t>(der.size()), 640, 65537, 2048, 0, nullptr, 0,
                             nullptr, 0, 0, 0, kId, 2, "signer", 6, 1, &x, kKekHandle, &k, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
              0u);
    const uint8_t msg[] = {'i', 'm', 'p', 'o', 'r', 't', 'e', 'd'};
    uint8_t sig[512];
    uint32_t sig_len = sizeof sig;
    ASSERT_EQ(Zym2Sign(s, msg, sizeof msg, sig, &sig_len, k, 64), 0u);  // SHA-256 PKCS#1 v1.5
    EXPECT_TRUE(simtest::host_verify(rsa, EVP_sha256(), false, HostBytes(msg, msg + sizeof msg),
                                     HostBytes(sig, sig + sig_len)));
    EVP_PKEY_free(rsa);
}

TEST_F(WrapRoundTrip, FixedTypeImportsMakeTheirKeys) {
    uint32_t s = session_as("cu1");
    const WBytes value = hex("00112233445566778899AABBCCDDEEFF");
    uint64_t h = 0;
    ASSERT_EQ(
        Zym2ImportSymmetricKey(s, 0, 0, kKekHandle, KEY_TYPE_AES, value.data(), 16, "sym", 3, &h),
        0u);
    EXPECT_EQ(kcv(s, h), host_kcv(value));
    EVP_PKEY *rsa = wraphost::keygen("RSA", nullptr, nullptr, 2048);
    WBytes der = wraphost::pkcs8(rsa);
    ASSERT_EQ(Zym2ImportRSAPrivateKey(s, 0, 0, kKekHandle, der.data(),
                                      static_cast<uint32_t>(der.size()), "rsa", 3, 640, 65537, &h),
              0u);
    EVP_PKEY *ec = wraphost::keygen("EC", nullptr, "prime256v1", 0);
    WBytes ec_der = wraphost::pkcs8(ec);
    ASSERT_EQ(Zym2ImportECDSAPrivateKey(s, 0, 0, kKekHandle, ec_der.data(),
                                        static_cast<uint32_t>(ec_der.size()), "ec", 2, 415, &h),
              0u);
    uint8_t out[4096];
    uint32_t len = sizeof out;
    ASSERT_EQ(Zym2ExportPrivateKey(s, h, kKekHandle, out, &len, 0), 0u);
    EVP_PKEY *back = wraphost::from_der(WBytes(out, out + len));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(back, ec), 1);
    EVP_PKEY_free(back);
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ec);

    EVP_PKEY *dsa = wraphost::dsa_key(1024);
    ASSERT_NE(dsa, nullptr);
    WBytes dsa_der = wraphost::pkcs8(dsa);
    ASSERT_EQ(Zym2ImportDSAPrivateKey(s, 0, 0, kKekHandle, dsa_der.data(),
                                      static_cast<uint32_t>(dsa_der.size()), "dsa", 3, 1024, &h),
              0u);
    len = sizeof out;
    ASSERT_EQ(Zym2ExportPrivateKey(s, h, kKekHandle, out, &len, 0), 0u);
    back = wraphost::from_der(WBytes(out, out + len));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(back, dsa), 1);
    EVP_PKEY_free(back);
    EVP_PKEY_free(dsa);
}

TEST_F(WrapRoundTrip, ExportRefusals) {
    uint32_t s = session_as("cu1");
    const WBytes value = hex("00112233445566778899AABBCCDDEEFF");
    uint64_t sealed = import_aes(s, value, 1, 0);
    uint8_t out[256];
    uint32_t len = sizeof out;
    EXPECT_EQ(Zym2ExportSymmetricKey(s, sealed, kKekHandle, out, &len, 0), 0x11Eu);
    uint64_t key = import_aes(s, value);
    const uint8_t iv[16] = {};
    len = sizeof out;
    EXPECT_EQ(Zym2ExportKey(s, iv, 4226, kKekHandle, key, out, &len), 0x4000021cu)
        << "the wrap succeeds, the export step refuses 4226";
    EXPECT_EQ(len, 16u);
    // A key that may not encrypt cannot be the wrapping key of 227.
    uint32_t blen = sizeof out;
    EXPECT_EQ(
        Zym2AesWrapUnwrapBuffer4(s, sealed, value.data(), 16, 0, out, &blen, 1, 4240, nullptr), 0u)
        << "the imported key may encrypt";
}

}  // namespace

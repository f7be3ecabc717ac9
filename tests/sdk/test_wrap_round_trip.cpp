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
using wrapcheck::ecb_block;
using wrapcheck::host_ecb_block;
using wrapcheck::host_kcv;
using wrapcheck::import_aes;
using wrapcheck::kcv;
using wrapcheck::kKekHandle;
using wraphost::hex;
using WBytes = wraphost::Bytes;

// Handle 4 holds the RFC 3394 section 4.6 key on every node.
const WBytes kKek = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");

// Each test opens its own session as cu1 and hands it to a shared check in wrapcheck. What this
// class adds is the cluster's make-up and a way to count objects.
class WrapRoundTrip : public KeyRoundTrip {
  protected:
    // Both nodes get the same KEK bytes. The session key test depends on this, because a blob
    // wrapped on node 0 must open under handle 4 on node 1.
    std::vector<hsmsim::NodeConfig> nodes() override {
        count_ = 2;
        std::vector<hsmsim::NodeConfig> v = {family_node(0), family_node(1)};
        for (auto &n : v) n.keys.user_kek.assign(kKek.begin(), kKek.end());
        return v;
    }

    // Counts on the node that node_ selects when called, so two counts compare only while node_
    // stays the same.
    size_t object_count() { return sim_.node(node_).objects().size(); }
};

TEST_F(WrapRoundTrip, Rfc3394And5649VectorsThroughTheBufferWrap) {
    uint32_t s = session_as("cu1");
    wrapcheck::buffer_wrap_vectors(s, kKekHandle, kKek, [&](const WBytes &kek) {
        // A vector whose KEK equals kKek uses the key already under handle 4; any other KEK is
        // imported first and its new handle used.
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
    // g.p points at the IV, tag and AAD arrays inside g, so g must stay in place until this call
    // returns. The 4 after the template's size is its number of entries and must change with them.
    ASSERT_EQ(Zym2UnwrapWithTemplateExtended2(
                  s, 1, 4231, g.out.data(), static_cast<uint32_t>(g.out.size()), tmpl.data(),
                  static_cast<uint32_t>(tmpl.size()), 4, kKekHandle, &back, nullptr, nullptr,
                  nullptr, nullptr, 1, &g.p, nullptr),
              0u);
    EXPECT_EQ(kcv(s, back), host_kcv(value));
}

TEST_F(WrapRoundTrip, KnownKeyUnderHostPublicKeysOpensWithTheirPrivateKeys) {
    wrapcheck::rsa_public_wraps(session_as("cu1"));
}

// The host splits each result at byte 65, the length of an uncompressed P-256 point (1 + 32 + 32),
// and derives the AES key from that point.
TEST_F(WrapRoundTrip, EcdhAesWithEachKdfFamilyOpensOnTheHost) {
    wrapcheck::ecdh_aes_wraps(session_as("cu1"));
}

TEST_F(WrapRoundTrip, HostWrappedKeysUnwrapIntoTheHsm) {
    uint32_t s = session_as("cu1");
    auto [pub, priv] = generate_pair(pair(s, KEY_TYPE_RSA, 2048));
    uint64_t made = 0;
    // The check writes the token key's handle through made without testing the pointer, so it is
    // passed even though nothing here reads it.
    wrapcheck::host_wrapped_unwraps(
        s, kKek, pub, priv, [](uint64_t h) { return (h & ZYM2_SESSION_KEY_BIT) != 0; }, &made);
}

TEST_F(WrapRoundTrip, HostRsaAesAndEcdhAesUnwrapUnderTheSystemsKeyPairs) {
    uint32_t s = session_as("cu1");
    auto [rsa_pub, rsa_priv] = generate_pair(pair(s, KEY_TYPE_RSA, 2048));
    // 415 must match the host's prime256v1, since the check expects a 65-byte public point.
    auto [ec_pub, ec_priv] = generate_pair(pair(s, KEY_TYPE_EC, 415));
    wrapcheck::host_rsa_aes_and_ecdh_aes_unwraps(s, rsa_pub, rsa_priv, ec_pub, ec_priv,
                                                 [&] { return object_count(); });
}

TEST_F(WrapRoundTrip, RefusedTemplatesCreateNothing) {
    // The count is a callable because the check takes it before and after each refused unwrap.
    wrapcheck::refused_templates_create_nothing(session_as("cu1"), kKek,
                                                [&] { return object_count(); });
}

TEST_F(WrapRoundTrip, SessionKeyMovesToAnotherNodeUnderTheSharedKek) {
    uint32_t s = session_as("cu1");
    const WBytes value = hex("2B7E151628AED2A6ABF7158809CF4F3C");
    // Token flag 0 makes a session key; the helper's default of 1 would make a token key.
    uint64_t key = import_aes(s, value, 0);
    ASSERT_NE(key & ZYM2_SESSION_KEY_BIT, 0u);
    WBytes kcv_a = kcv(s, key);
    EXPECT_EQ(kcv_a, host_kcv(value));
    WBytes block_a = ecb_block(s, key);

    uint8_t blob[4096];
    uint32_t len = sizeof blob;
    // len goes in as the buffer's size and comes back as the blob's length, which the unwrap below
    // needs.
    ASSERT_EQ(Zym2WrapKey4(s, kKekHandle, key, nullptr, 4241, 0, blob, &len, 0), 0u);
    // Node 0 goes down only after the wrap and both reference values are taken, so it can have no
    // part in the unwrap.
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
    // Ties the chain to the known value: the moved key matched block_a, and block_a matches the
    // host.
    EXPECT_EQ(block_a, host_ecb_block(value));
}

// RSA and EC keys are compared with EVP_PKEY_eq, so the exported DER need not match the source
// byte for byte.
TEST_F(WrapRoundTrip, ImportThenExportGivesTheSourceBack) {
    wrapcheck::import_then_export(session_as("cu1"));
}

TEST_F(WrapRoundTrip, ImportedKeyPairSignsForTheHost) {
    wrapcheck::imported_pair_signs(session_as("cu1"));
}

// One handle variable serves all four imports, so each key is checked before the next import
// overwrites it.
TEST_F(WrapRoundTrip, FixedTypeImportsMakeTheirKeys) {
    wrapcheck::fixed_type_imports(session_as("cu1"));
}

// In the 4226 case the call fails, yet len must still read 16, the wrapped size of the 16-byte
// key.
TEST_F(WrapRoundTrip, ExportRefusals) {
    wrapcheck::export_refusals(session_as("cu1"));
}

}  // namespace

// Key wrap, unwrap, import and export through the client build, the real
// daemon and three nodes whose KEK (handle 4) holds the RFC 3394 section
// 4.6 key: the published RFC 3394 and 5649 vectors through the buffer wrap
// (227) both ways; a key of known value wrapped (225) by every AES
// mechanism and under host public keys, opened on the host; bytes wrapped
// on the host unwrap (226) into a key every node holds under one handle;
// imports give their source back on export; refused templates create
// nothing; and a session key wrapped on one node unwraps on another once
// the first is down.
#include <cstring>

#include "crypto_host.h"
#include "daemon_road.h"
#include "key_calls.h"
#include "wrap_checks.h"

namespace {

using wraphost::Bytes;
using wraphost::hex;

// The RFC 3394 section 4.6 key.
const Bytes kKek = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");

class DaemonWrapCluster : public roadtest::DaemonRoad, public keytrip::KeyCalls {
  protected:
    size_t node_count() const override { return 3; }
    void node_options(hsmsim::NodeConfig &c) override {
        c.keys.user_kek.assign(kKek.begin(), kKek.end());
    }

    // Node n's live object numbered as `h`, or null.
    static const hsmsim::ObjectListing *listed(const std::vector<hsmsim::ObjectListing> &objs,
                                               uint64_t h) {
        for (const hsmsim::ObjectListing &o : objs)
            if ((o.handle & 0x3FFFF) == (h & 0x3FFFF) && !o.tombstoned) return &o;
        return nullptr;
    }
    // The check value in a node's attribute list (12-byte header, then
    // big-endian id, length and value).
    static Bytes listed_kcv(const hsmsim::ObjectListing &o) {
        const Bytes &a = o.attributes;
        for (size_t at = 12; at + 8 <= a.size();) {
            uint32_t id = get_be32(a.data() + at), n = get_be32(a.data() + at + 4);
            if (n > a.size() - at - 8) break;
            if (id == OBJ_ATTR_KCV) return Bytes(a.begin() + at + 8, a.begin() + at + 8 + n);
            at += 8 + n;
        }
        return {};
    }
    // The daemon never shows the session bit to the application: a session
    // key is one the node named in the handle holds as a session object.
    // Its node, or -1 when it is not a session key.
    int session_holder(uint64_t h) {
        const uint32_t n = (h >> 27) & 0x1F;
        if (n >= node_count()) return -1;
        for (const hsmsim::ObjectListing &o : sim_.node(n).objects())
            if (!o.token && !o.tombstoned && (o.handle & 0x1FFFF) == (h & 0x1FFFF))
                return static_cast<int>(n);
        return -1;
    }
    // What the SDK's find sees (every object of the user) plus what the
    // nodes hold: any new object raises it.
    size_t object_count() {
        uint64_t handles[1024];
        uint32_t count = 1024;
        EXPECT_EQ(Zym2FindKey(s_, 0, ZYM2_ANY, ZYM2_ANY, 255, nullptr, 0, nullptr, 0, nullptr, 0,
                              nullptr, 0, nullptr, 0, 0, handles, &count),
                  0u);
        size_t total = count;
        for (uint32_t n = 0; n < node_count(); ++n) total += sim_.node(n).objects().size();
        return total;
    }
};

TEST_F(DaemonWrapCluster, Rfc3394And5649VectorsThroughTheBufferWrap) {
    wrapcheck::buffer_wrap_vectors(s_, wrapcheck::kKekHandle, kKek, [&](const Bytes &kek) {
        return kek == kKek ? wrapcheck::kKekHandle
                           : cryptotest::import_known_key(s_, KEY_TYPE_AES, kek);
    });
    EXPECT_EQ(node_violations(), "");
}

TEST_F(DaemonWrapCluster, KnownKeyWrappedByEveryAesMechanismOpensOnTheHost) {
    const Bytes value = hex("8899AABBCCDDEEFF00112233445566770123456789ABCDEFFEDCBA9876543210");
    const uint64_t k = cryptotest::import_known_key(s_, KEY_TYPE_AES, value);
    wrapcheck::aes_mechanism_wraps(s_, wrapcheck::kKekHandle, kKek, k, value);
    wrapcheck::GcmWrap g;
    wrapcheck::gcm_wrap(s_, wrapcheck::kKekHandle, kKek, k, value, &g);
    EXPECT_EQ(node_violations(), "");
}

TEST_F(DaemonWrapCluster, HostWrappedKeysUnwrapIntoATokenKeyOnEveryNode) {
    auto [pub, priv] = generate_pair(pair(s_, KEY_TYPE_RSA, 1024));
    ASSERT_NE(priv, 0u);
    uint64_t made = 0;
    wrapcheck::host_wrapped_unwraps(
        s_, kKek, pub, priv, [&](uint64_t h) { return session_holder(h) >= 0; }, &made);
    ASSERT_NE(made, 0u);
    EXPECT_EQ(made & ZYM2_SESSION_KEY_BIT, 0u);
    const Bytes kcv = wrapcheck::kcv(s_, made);
    ASSERT_EQ(kcv.size(), 3u);
    for (uint32_t n = 0; n < node_count(); ++n) {
        SCOPED_TRACE(n);
        std::vector<hsmsim::ObjectListing> objs = sim_.node(n).objects();
        const hsmsim::ObjectListing *o = listed(objs, made);
        ASSERT_NE(o, nullptr) << "the token key is on every node";
        EXPECT_TRUE(o->token);
        EXPECT_EQ(listed_kcv(*o), kcv);
    }
    EXPECT_EQ(node_violations(), "");
}

// The key shell's sized unwrap: RFC 5649 and RFC 3394 bytes made on the
// host become AES keys of the given size on every node.
TEST_F(DaemonWrapCluster, SizedUnwrapOfHostWrappedKeys) {
    const Bytes value = hex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7");
    const uint8_t zero_iv[8] = {};
    for (uint32_t mechanism : {4241u, 4240u}) {
        SCOPED_TRACE(mechanism);
        Bytes wrapped =
            mechanism == 4241 ? wraphost::kwp(true, kKek, value) : wraphost::kw(true, kKek, value);
        uint64_t h = 0;
        int32_t id = 0;
        ASSERT_EQ(Zym2UnWrapKeyWithSize(s_, wrapped.data(), static_cast<uint32_t>(wrapped.size()),
                                        wrapcheck::kKekHandle, zero_iv, KEY_TYPE_AES, 24, 0, 0,
                                        "sized", 5, &h, 1, 1, mechanism, &id),
                  0u);
        EXPECT_EQ(wrapcheck::kcv(s_, h), wrapcheck::host_kcv(value));
        EXPECT_EQ(wrapcheck::ecb_block(s_, h), wrapcheck::host_ecb_block(value));
        for (uint32_t n = 0; n < node_count(); ++n) {
            std::vector<hsmsim::ObjectListing> objs = sim_.node(n).objects();
            const hsmsim::ObjectListing *o = listed(objs, h);
            ASSERT_NE(o, nullptr) << n;
            EXPECT_EQ(o->value, value) << n;
        }
    }
}

// The new key's attribute list and the attestation come back through the
// daemon's replication of the token key.
TEST_F(DaemonWrapCluster, TokenUnwrapAnswersWithItsAttributesAndAttestation) {
    const Bytes value = hex("00112233445566778899AABBCCDDEEFF");
    const Bytes wrapped = wraphost::kwp(true, kKek, value);
    Bytes tmpl = wraptest::entries({{OBJ_ATTR_CLASS, wraptest::text("4")},
                                    {OBJ_ATTR_KEY_TYPE, wraptest::text("31")},
                                    {OBJ_ATTR_VALUE_LEN, wraptest::text("16")},
                                    {OBJ_ATTR_TOKEN, wraptest::text("1")},
                                    {OBJ_ATTR_ENCRYPT, wraptest::text("1")}});
    uint64_t h = 0;
    uint8_t attrs[4096] = {}, att[4096] = {};
    int32_t attrs_len = 1024;  // the attestation copies the reply and the list before it
    uint32_t att_len = sizeof att;
    int32_t id = 0;
    UnwrapTemplateArgs a = wraptest::kwp_unwrap_args(tmpl, &h);
    a.attestation = att;
    a.attestation_len = &att_len;
    a.request_id = &id;
    a.attr_buf = attrs;
    a.attr_buf_len = &attrs_len;
    a.token = 1;
    ASSERT_EQ(Zym2UnWrapWithTemplate4(s_, wrapped.data(), static_cast<uint32_t>(wrapped.size()),
                                      wrapcheck::kKekHandle, nullptr, 8, &a),
              0u);
    EXPECT_EQ(wrapcheck::kcv(s_, h), wrapcheck::host_kcv(value));
    EXPECT_EQ(att[21] & 0x02, 0) << "no session mark on a token key";
    hsmsim::ObjectListing listing;
    listing.attributes.assign(attrs, attrs + (attrs_len > 0 && attrs_len <= 4096 ? attrs_len : 0));
    EXPECT_EQ(listed_kcv(listing), wrapcheck::host_kcv(value));
    for (uint32_t n = 0; n < node_count(); ++n) {
        std::vector<hsmsim::ObjectListing> objs = sim_.node(n).objects();
        EXPECT_NE(listed(objs, h), nullptr) << n;
    }
}

TEST_F(DaemonWrapCluster, HostRsaAesAndEcdhAesUnwrapUnderTheSystemsKeyPairs) {
    auto [rsa_pub, rsa_priv] = generate_pair(pair(s_, KEY_TYPE_RSA, 1024));
    auto [ec_pub, ec_priv] = generate_pair(pair(s_, KEY_TYPE_EC, 415));
    ASSERT_TRUE(rsa_priv && ec_priv);
    wrapcheck::host_rsa_aes_and_ecdh_aes_unwraps(s_, rsa_pub, rsa_priv, ec_pub, ec_priv,
                                                 [&] { return object_count(); });
    EXPECT_EQ(node_violations(), "");
}

TEST_F(DaemonWrapCluster, KnownKeyUnderHostPublicKeysOpensOnTheHost) {
    wrapcheck::rsa_public_wraps(s_);
    wrapcheck::ecdh_aes_wraps(s_);
    EXPECT_EQ(node_violations(), "");
}

TEST_F(DaemonWrapCluster, ImportsThenExportsGiveTheSourceBack) {
    wrapcheck::import_then_export(s_);
    wrapcheck::fixed_type_imports(s_);
    wrapcheck::imported_pair_signs(s_);
    wrapcheck::export_refusals(s_);
    EXPECT_EQ(node_violations(), "");
}

TEST_F(DaemonWrapCluster, RefusedTemplatesCreateNothing) {
    wrapcheck::refused_templates_create_nothing(s_, kKek, [&] { return object_count(); });
    // Blobs whose template holds an attribute outside the checked table, or
    // whose count does not match, never leave the SDK.
    auto blob_of = [](const Bytes &t, uint8_t count) {
        Bytes b(8, 0);
        b[0] = count;
        b[4] = static_cast<uint8_t>(t.size());
        b.insert(b.end(), t.begin(), t.end());
        b.insert(b.end(), 48, 0x5A);
        return b;
    };
    Bytes outside = blob_of(wraptest::entries({{OBJ_ATTR_TOKEN, wraptest::text("1")},
                                               {OBJ_ATTR_ID, {1}},
                                               {OBJ_ATTR_DERIVE, wraptest::text("1")}}),
                            3);
    Bytes miscounted =
        blob_of(wraptest::entries({{OBJ_ATTR_TOKEN, wraptest::text("1")}, {OBJ_ATTR_ID, {1}}}), 3);
    auto unwraps_sent = [&] {
        uint64_t n = 0;
        for (uint32_t i = 0; i < node_count(); ++i) n += sim_.log().count(i, 'V', 226).requests;
        return n;
    };
    const uint64_t sent = unwraps_sent();
    const size_t before = object_count();
    for (Bytes *b : {&outside, &miscounted}) {
        uint64_t h = 0;
        EXPECT_EQ(
            Zym2UnWrapKey5(s_, wrapcheck::kKekHandle, b->data(), static_cast<uint32_t>(b->size()),
                           nullptr, 4241, 0xFF, 0, 1, &h, nullptr, nullptr, nullptr),
            0x4000021cu);
    }
    EXPECT_EQ(unwraps_sent(), sent);
    EXPECT_EQ(object_count(), before);
}

// An output of 64 KiB or more cannot be named on the wire (16-bit lengths):
// it must not reach the node cut to its low bits, where 64 KiB reads as no
// room and the answer would ask for less than the caller gave. It goes out
// as the largest the wire names, which the daemon's channel refuses as too
// big, as it does any output beyond it; no node is asked.
TEST_F(DaemonWrapCluster, OutputsOf64KibAndMoreAreNotCutToTheirLowBits) {
    const Bytes value = hex("00112233445566778899AABBCCDDEEFF");
    const uint64_t key = wrapcheck::import_aes(s_, value);
    const Bytes wrapped = wraphost::kwp(true, kKek, value);
    Bytes tmpl = wraptest::entries({{OBJ_ATTR_CLASS, wraptest::text("4")},
                                    {OBJ_ATTR_KEY_TYPE, wraptest::text("31")},
                                    {OBJ_ATTR_VALUE_LEN, wraptest::text("16")},
                                    {OBJ_ATTR_TOKEN, wraptest::text("0")}});
    auto at_nodes = [&](uint16_t opcode) {
        uint64_t n = 0;
        for (uint32_t i = 0; i < node_count(); ++i) n += sim_.log().count(i, 'V', opcode).requests;
        return n;
    };
    const uint64_t wraps = at_nodes(225), unwraps = at_nodes(226), buffers = at_nodes(227);
    for (uint32_t cap : {65536u, 65556u, 131072u}) {
        SCOPED_TRACE(cap);
        std::vector<uint8_t> out(cap);
        uint32_t len = cap;
        EXPECT_EQ(Zym2WrapKey4(s_, wrapcheck::kKekHandle, key, nullptr, 4241, 0, out.data(), &len,
                               1),
                  uint32_t{ZYM2_ERR_MAX_LENGTH});
        len = cap;
        EXPECT_EQ(Zym2AesWrapUnwrapBuffer4(s_, wrapcheck::kKekHandle, value.data(), 16, 0,
                                           out.data(), &len, 1, 4240, nullptr),
                  uint32_t{ZYM2_ERR_MAX_LENGTH});
        uint64_t h = 0;
        int32_t attrs_len = static_cast<int32_t>(cap);
        UnwrapTemplateArgs a = wraptest::kwp_unwrap_args(tmpl, &h);
        a.attr_buf = out.data();
        a.attr_buf_len = &attrs_len;
        EXPECT_EQ(Zym2UnWrapWithTemplate4(s_, wrapped.data(), static_cast<uint32_t>(wrapped.size()),
                                          wrapcheck::kKekHandle, nullptr, 8, &a),
                  uint32_t{ZYM2_ERR_MAX_LENGTH});
    }
    EXPECT_EQ(at_nodes(225), wraps);
    EXPECT_EQ(at_nodes(226), unwraps);
    EXPECT_EQ(at_nodes(227), buffers);
    EXPECT_EQ(node_violations(), "");
}

// Last of the suite: it takes a node down.
TEST_F(DaemonWrapCluster, SessionKeyMovesToAnotherNodeUnderTheSharedKek) {
    const Bytes value = hex("2B7E151628AED2A6ABF7158809CF4F3C");
    const uint64_t key = wrapcheck::import_aes(s_, value, 0);
    const int a = session_holder(key);
    ASSERT_GE(a, 0) << "a session key";
    const Bytes kcv_a = wrapcheck::kcv(s_, key), block_a = wrapcheck::ecb_block(s_, key);
    EXPECT_EQ(kcv_a, wrapcheck::host_kcv(value));
    EXPECT_EQ(block_a, wrapcheck::host_ecb_block(value));

    uint8_t blob[4096];
    uint32_t len = sizeof blob;
    ASSERT_EQ(Zym2WrapKey4(s_, wrapcheck::kKekHandle, key, nullptr, 4241, 0, blob, &len, 0), 0u);
    sim_.node(a).set_down(true);
    struct BackUp {  // whatever the test's end, the node comes back
        hsmsim::Node &node;
        ~BackUp() { node.set_down(false); }
    } back_up{sim_.node(a)};
    const std::string lost =
        "Connection lost with Server [127.0.0.1 : " + std::to_string(sim_.node(a).port()) + "]";
    ASSERT_TRUE(awtest::wait_until([&] { return daemon_log().find(lost) != std::string::npos; }))
        << daemon_log();

    uint64_t moved = 0;
    uint8_t att[4096] = {};
    uint32_t att_len = sizeof att;
    int32_t id = 0;
    ASSERT_EQ(Zym2UnWrapKey5(s_, wrapcheck::kKekHandle, blob, len, nullptr, 4241, 0xFF, 0, 0,
                             &moved, att, &att_len, &id),
              0u);
    EXPECT_EQ(att[21] & 0x02, 0x02) << "a session key's attestation mark";
    const int b = session_holder(moved);
    EXPECT_GE(b, 0) << "a session key";
    EXPECT_NE(b, a);
    EXPECT_EQ(wrapcheck::kcv(s_, moved), kcv_a);
    EXPECT_EQ(wrapcheck::ecb_block(s_, moved), block_a);
}

}  // namespace

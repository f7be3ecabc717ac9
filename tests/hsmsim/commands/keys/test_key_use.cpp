// Operations with stored keys on the simulated HSM: signatures of every
// sign mechanism checked by the host's OpenSSL and host signatures checked
// by the node, the usage attributes each operation needs, ECDH into a
// context against the host's own derivation, and FIPS random data.
#include "host_crypto.h"
#include "key_fixture.h"

namespace simtest {
namespace {

// Runs on a single node with one signed-in user, and reads key material straight from the node's
// store so that OpenSSL can do the same operation independently.
class KeyUse : public KeyFixture {
  protected:
    void SetUp() override {
        start({family_node(0)});
        sign_in(cu_);
    }
    // The public key of a stored key pair as the host holds it.
    HostKey public_of(uint64_t handle) {
        // The low 17 bits of the handle select the object. For class 3 the stored private key is
        // returned whole, which lets the host sign with it as well; other classes are read as
        // public keys. The result is null when nothing matches.
        for (auto &o : sim_.node(0).objects())
            if ((o.handle & 0x1FFFF) == (handle & 0x1FFFF))
                return o.key_class == 3 ? host_private_from_der(o.value)
                                        : host_public_from_der(o.value);
        return HostKey(nullptr, EVP_PKEY_free);
    }
    Caller cu_;
};

TEST_F(KeyUse, SignaturesOfEveryMechanismHoldOnBothSides) {
    // With a salt as long as the hash, PSS with SHA-512 needs 64 + 64 + 2 = 130 bytes, and a
    // 1024-bit modulus has only 128.
    auto rsa = rsa_pair(cu_, 2048);  // room for PSS with SHA-512
    auto dsa = key_pair(cu_, kMechDsa, public_template(1, 1024), private_template(1));
    auto ec = ec_pair(cu_, 415);
    auto k1 = ec_pair(cu_, 714);
    // The digest and the padding flag have to describe the same scheme as the mechanism number,
    // because the host works from them while the node works from the number.
    struct Row {
        uint32_t mechanism;
        std::pair<uint64_t, uint64_t> key;
        const EVP_MD *md;
        bool pss;
    } rows[] = {
        {6, rsa, EVP_sha1(), false},     {64, rsa, EVP_sha256(), false},
        {65, rsa, EVP_sha384(), false},  {66, rsa, EVP_sha512(), false},
        {70, rsa, EVP_sha224(), false},  {14, rsa, EVP_sha1(), true},
        {67, rsa, EVP_sha256(), true},   {68, rsa, EVP_sha384(), true},
        {69, rsa, EVP_sha512(), true},   {71, rsa, EVP_sha224(), true},
        {18, dsa, EVP_sha1(), false},    {19, dsa, EVP_sha224(), false},
        {20, dsa, EVP_sha256(), false},  {21, dsa, EVP_sha384(), false},
        {22, dsa, EVP_sha512(), false},  {4162, ec, EVP_sha1(), false},
        {4166, ec, EVP_sha224(), false}, {4163, ec, EVP_sha256(), false},
        {4164, ec, EVP_sha384(), false}, {4165, k1, EVP_sha512(), false},
    };
    Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.mechanism);
        // The second key carries the private half despite the helper's name, and host_sign below
        // depends on that.
        HostKey pub = public_of(r.key.first), priv = public_of(r.key.second);
        ASSERT_TRUE(pub && priv);
        TestRequest s = sign_request(cu_.session, r.key.second, r.mechanism, msg, 512);
        ASSERT_EQ(run(cu_, s), 0u);
        ASSERT_EQ(s.out[1].size(), be32_at(s.out[0], 12));
        EXPECT_TRUE(host_verify(pub.get(), r.md, r.pss, msg, s.out[1])) << "the node's signature";

        // The roles are now reversed. A scheme that the node got wrong in the same way for signing
        // and verifying would pass on its own, but not against the host.
        Bytes host_sig = host_sign(priv.get(), r.md, r.pss, msg);
        TestRequest v = verify_request(cu_.session, r.key.first, r.mechanism, msg, host_sig);
        EXPECT_EQ(run(cu_, v), 0u) << "the host's signature";
        host_sig[host_sig.size() / 2] ^= 0x01;
        TestRequest bad = verify_request(cu_.session, r.key.first, r.mechanism, msg, host_sig);
        EXPECT_EQ(run(cu_, bad), 0xEFu) << "a flipped byte";
        Bytes other_msg = msg;
        // Flipping this bit turns 's' into 'S', so the length stays the same and only the content
        // differs from what the node signed.
        other_msg[0] ^= 0x20;
        TestRequest wrong =
            verify_request(cu_.session, r.key.first, r.mechanism, other_msg, s.out[1]);
        EXPECT_EQ(run(cu_, wrong), 0xEFu) << "another message";
    }
}

TEST_F(KeyUse, OperationsNeedTheirKeyAndUsage) {
    auto [pub, priv] = rsa_pair(cu_);
    auto [ec_pub, ec_priv] = ec_pair(cu_);
    uint64_t aes = aes_key(cu_);
    Bytes msg(32, 0x11);
    // Both usages are removed before the table runs, so its EC rows meet keys of the right type
    // that lack just the attribute.
    TestRequest unsign =
        set_attribute_request(cu_.session, ec_priv, Tmpl().flag(aid::kSign, false));
    ASSERT_EQ(run(cu_, unsign), 0u);
    TestRequest unverify =
        set_attribute_request(cu_.session, ec_pub, Tmpl().flag(aid::kVerify, false));
    ASSERT_EQ(run(cu_, unverify), 0u);
    struct Row {
        const char *what;
        TestRequest req;
        uint32_t status;
    } rows[] = {
        {"unknown mechanism", sign_request(cu_.session, priv, 99, msg, 512), 0x11F},
        {"EdDSA is no sign mechanism here", sign_request(cu_.session, priv, 4183, msg, 512), 0x11F},
        {"ECDSA with an RSA key", sign_request(cu_.session, priv, 4163, msg, 512), 0x118},
        {"sign with a public key", sign_request(cu_.session, pub, 64, msg, 512), 0x118},
        {"sign with a secret key", sign_request(cu_.session, aes, 64, msg, 512), 0x118},
        {"sign without SIGN", sign_request(cu_.session, ec_priv, 4163, msg, 512), 0x119},
        {"verify without VERIFY", verify_request(cu_.session, ec_pub, 4163, msg, Bytes(64, 1)),
         0x119},
        {"no such key", sign_request(cu_.session, priv + 1, 64, msg, 512), 0xA8},
    };
    // A wrong key type answers 0x118 and a missing usage 0x119. The handle priv + 1 cannot be a
    // neighbouring key, since node 0 gives its objects multiples of 32.
    for (Row &r : rows) EXPECT_EQ(run(cu_, r.req), r.status) << r.what;

    // The default RSA pair has 1024 bits, so a signature takes 128 bytes and does not fit into
    // 100.
    TestRequest small = sign_request(cu_.session, priv, 64, msg, 100);
    EXPECT_EQ(run(cu_, small), 183u);
    EXPECT_EQ(be32_at(small.out[0], 12), 128u) << "the signature's length";
    TestRequest odd = sign_request(cu_.session, priv, 64, msg, 512);
    // The message has 32 bytes, so declaring 40 makes the request contradict itself, and the node
    // refuses it before it signs.
    odd.in[0][23] = 40;  // a message length other than the message's
    EXPECT_EQ(run(cu_, odd), 0x81u);
}

// 51 leaves the shared secret in the caller's context: the host derives the
// same one from its own key and the node's public key.
TEST_F(KeyUse, EcdhLeavesTheSecretInTheContext) {
    TestRequest alloc = context_request(1, cu_.session, 0);
    ASSERT_EQ(run(cu_, alloc), 0u);
    // The context handle comes from bytes 16-23 of the allocation's reply, and the rows below
    // share this one context.
    uint64_t ctx = be64_at(alloc.out[0], 16);
    struct Row {
        const char *what;
        uint32_t curve;
        const char *host_alg;
        const char *host_curve;
        bool as_spki;
    } rows[] = {{"P-256, peer point", 415, "EC", "P-256", false},
                {"P-384, peer SubjectPublicKeyInfo", 715, "EC", "P-384", true},
                {"X25519, raw peer key", 1034, "X25519", nullptr, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        auto [pub, priv] = ec_pair(cu_, r.curve);
        // X25519 has no curve parameter, so the key generation call must leave the argument out
        // altogether for that row.
        HostKey host(r.host_curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, r.host_alg, r.host_curve)
                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, r.host_alg),
                     EVP_PKEY_free);
        Bytes peer = r.as_spki ? host_public_der(host.get()) : host_ec_point(host.get());
        TestRequest e = ecdh_request(cu_.session, priv, peer, ctx);
        ASSERT_EQ(run(cu_, e), 0u);
        HostKey node_pub = public_of(pub);
        EVP_PKEY_CTX *d = EVP_PKEY_CTX_new(host.get(), nullptr);
        // OpenSSL derives in two calls: the first, without a buffer, reports the length, and the
        // second fills a buffer of that size.
        size_t len = 0;
        EVP_PKEY_derive_init(d);
        EVP_PKEY_derive_set_peer(d, node_pub.get());
        EVP_PKEY_derive(d, nullptr, &len);
        Bytes want(len);
        EVP_PKEY_derive(d, want.data(), &len);
        EVP_PKEY_CTX_free(d);
        // Each row replaces the secret of the row before in the same context. The comparison with
        // an optional also fails when the context holds no secret.
        EXPECT_EQ(sim_.node(0).context_secret(ctx), std::optional<Bytes>(want));
    }
    auto [rsa_pub, rsa_priv] = rsa_pair(cu_);
    auto [pub, priv] = ec_pair(cu_);
    TestRequest no_derive =
        set_attribute_request(cu_.session, priv, Tmpl().flag(aid::kDerive, false));
    ASSERT_EQ(run(cu_, no_derive), 0u);
    struct Refusal {
        const char *what;
        TestRequest req;
        uint32_t status;
    } refusals[] = {
        {"no context", ecdh_request(cu_.session, rsa_priv, Bytes(65, 4), 0), 0xA8},
        {"an RSA key", ecdh_request(cu_.session, rsa_priv, Bytes(65, 4), ctx), 0x118},
        {"a key without DERIVE", ecdh_request(cu_.session, priv, Bytes(65, 4), ctx), 0x119},
    };
    // The context is looked up before the key is judged: the same RSA key answers 0xA8 with
    // context 0 and 0x118 with a real one.
    for (Refusal &r : refusals) EXPECT_EQ(run(cu_, r.req), r.status) << r.what;
}

// FIPS random: class 2, opcode 5, the bytes alone, at most 8000 of them,
// on any session of the registration.
TEST_F(KeyUse, FipsRandom) {
    // The answer has no reply word: the status is the header's alone.
    auto fetch = [&](uint32_t session, uint32_t len, Bytes *out) {
        TestRequest r = random_request(session, len);
        r.bind();
        EXPECT_EQ(cu_.link.exchange(&r.req), 0u);
        *out = r.out[0];
        // The buffer is cut to the size the node reported, so the size check below measures what
        // was really delivered.
        out->resize(r.req.out_size[0]);
        return r.req.status;
    };
    // A new session on the same registration, on which no login is made.
    uint32_t fresh = open(cu_.link);
    Bytes a, b, c;
    EXPECT_EQ(fetch(fresh, 8000, &a), 0u) << "no login needed";
    EXPECT_EQ(fetch(fresh, 8000, &b), 0u);
    EXPECT_EQ(a.size(), 8000u);
    // An untouched buffer would be all zeros, and two equal answers would mean a repeated stream,
    // so both are ruled out.
    EXPECT_NE(a, Bytes(8000, 0));
    EXPECT_NE(a, b);
    EXPECT_EQ(fetch(fresh, 8001, &c), 0x81u);
}

}  // namespace
}  // namespace simtest

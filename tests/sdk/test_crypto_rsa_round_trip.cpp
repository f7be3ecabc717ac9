// RSA and modular exponentiation of the direct build against a simulated
// node, cross-checked with OpenSSL on the host both ways: keys of 1024 and
// 2048 bits (the engine's two majors), PKCS#1 v1.5, OAEP and PSS, raw
// operations, and exponentiation with the material in the request against
// the host's BN_mod_exp.
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "crypto_round_trip.h"

namespace {

using namespace cryptotrip;

// The status these tests expect for a signature that does not match, whether the signature, the
// message or the salt length is wrong.
constexpr uint32_t kRsaMismatch = 0x12;

// One OpenSSL RSA operation on the host.
enum class HostOp { Encrypt, Sign, Recover, Verify };
// Returns the output bytes, or an empty vector if any step failed. A successful Verify has no
// output and returns one byte instead, so callers test for empty in both cases. The sig argument
// serves Verify alone, and md and salt matter only for the paddings that use them. With PKCS#1
// v1.5 no hash is set, so the input is padded as it stands, with no hash identifier in front.
HostBytes host_rsa_op(EVP_PKEY *k, HostOp op, int padding, const HostBytes &in,
                      const EVP_MD *md = nullptr, int salt = -1, const HostBytes &sig = {}) {
    // The context is freed at one place near the end. Failures are therefore carried in ok and not
    // returned at once, which would leak it.
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    int ok = op == HostOp::Encrypt  ? EVP_PKEY_encrypt_init(c)
             : op == HostOp::Sign   ? EVP_PKEY_sign_init(c)
             : op == HostOp::Verify ? EVP_PKEY_verify_init(c)
                                    : EVP_PKEY_verify_recover_init(c);
    // Padding can be set only after the init call has chosen the operation. The comparisons with
    // zero matter because these OpenSSL calls can report failure with negative values, which would
    // count as true.
    ok = ok > 0 && EVP_PKEY_CTX_set_rsa_padding(c, padding) > 0;
    if (ok && padding == RSA_PKCS1_OAEP_PADDING)
        ok = EVP_PKEY_CTX_set_rsa_oaep_md(c, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, md) > 0;
    // PSS needs the hash, the mask hash and the salt length to agree on both sides. With the hash
    // set, the input must already be a digest of that hash's length, as the sign and verify calls
    // do not hash it themselves.
    if (ok && padding == RSA_PKCS1_PSS_PADDING)
        ok = EVP_PKEY_CTX_set_signature_md(c, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, md) > 0 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(c, salt) > 0;
    HostBytes out(static_cast<size_t>(EVP_PKEY_get_size(k)));
    // In: the room in the buffer. Out: the bytes written, which for a recovery is the shorter
    // message length.
    size_t n = out.size();
    if (ok) {
        // Verify is compared with 1 exactly, since 0 means a mismatch and a negative value an
        // error.
        if (op == HostOp::Encrypt)
            ok = EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size()) > 0;
        else if (op == HostOp::Sign)
            ok = EVP_PKEY_sign(c, out.data(), &n, in.data(), in.size()) > 0;
        else if (op == HostOp::Recover)
            ok = EVP_PKEY_verify_recover(c, out.data(), &n, in.data(), in.size()) > 0;
        else
            ok = EVP_PKEY_verify(c, sig.data(), sig.size(), in.data(), in.size()) == 1;
    }
    EVP_PKEY_CTX_free(c);
    if (!ok) return {};
    // Trims the buffer to the real length, or to the single byte that stands for a good
    // verification.
    out.resize(op == HostOp::Verify ? 1 : n);
    return out;
}

// The PSS calls below are handed this 32-byte digest, not the message it was made from.
HostBytes sha256(const HostBytes &m) {
    HostBytes d(32);
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

// The parameter is the key size in bits, so each test below runs once per size listed at the end
// of the file.
class RsaRoundTrip : public CryptoRoundTrip, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RsaRoundTrip, V15SignaturesVerifyOnTheHostAndHostSignaturesThroughTheNode) {
    NodeRsa k = node_rsa(GetParam());
    ASSERT_TRUE(k.host);
    HostBytes msg = random_bytes(35);
    HostBytes sig(k.size);
    uint32_t id = 0;
    // The private key with a 0 after it signs. The encryption further down makes the same call
    // with the public key and a 1.
    ASSERT_EQ(Zym2Pkcs1v15Enc(s_, 0, k.priv, 0, k.size, 35, msg.data(), sig.data(), &id), 0u);
    // The host undoes the signature with the public key and must get the 35 message bytes back,
    // which also checks the padding the node applied.
    EXPECT_EQ(host_rsa_op(k.host.get(), HostOp::Recover, RSA_PKCS1_PADDING, sig), msg);
    // The signing mode of the length-prefixed form, with and without CRT.
    for (uint32_t crt : {0u, 1u}) {
        uint8_t out[512];
        // Holds the room available on the way in and the signature length on the way out, so it is
        // set again for each pass.
        uint64_t len = sizeof out;
        ASSERT_EQ(Zym2Pkcs1v15SignRecover(s_, 0, k.priv, 0, crt, 1, 35, msg.data(), out, &len, &id),
                  0u);
        ASSERT_EQ(len, k.size);
        EXPECT_EQ(HostBytes(out, out + len), sig) << "type-1 signatures are deterministic";
    }
    // The node's verification and recovery with its own public key.
    EXPECT_EQ(Zym2Pkcs1v15Verify(s_, 0, 0, k.pub, k.size, 35, msg.data(), sig.data(), &id), 0u);
    uint8_t rec[512];
    uint64_t rec_len = sizeof rec;
    ASSERT_EQ(
        Zym2Pkcs1v15VerifyRecover(s_, 0, k.pub, 0, 0, k.size, sig.data(), rec, 0, &rec_len, &id),
        0u);
    EXPECT_EQ(HostBytes(rec, rec + rec_len), msg);

    // A host key's signature through a public-key object of it.
    HostKey host = simtest::host_rsa(static_cast<int>(GetParam()));
    uint64_t host_pub = public_object(host.get());
    HostBytes host_sig = host_rsa_op(host.get(), HostOp::Sign, RSA_PKCS1_PADDING, msg);
    ASSERT_EQ(host_sig.size(), k.size);
    EXPECT_EQ(Zym2Pkcs1v15Verify(s_, 0, 0, host_pub, k.size, 35, msg.data(), host_sig.data(), &id),
              0u);
    // Flips one bit in the middle, byte 64 of 128 for a 1024-bit key. The length stays right, so
    // the refusal must come from the comparison.
    host_sig[k.size / 2] ^= 1;
    EXPECT_EQ(Zym2Pkcs1v15Verify(s_, 0, 0, host_pub, k.size, 35, msg.data(), host_sig.data(), &id),
              kRsaMismatch);
    // The opposite case: an untouched signature of the node's own, checked against a message with
    // one bit changed.
    HostBytes other = msg;
    other[0] ^= 0x80;
    EXPECT_EQ(Zym2Pkcs1v15Verify(s_, 0, 0, k.pub, k.size, 35, other.data(), sig.data(), &id),
              kRsaMismatch);
}

TEST_P(RsaRoundTrip, HostCiphertextsDecryptThroughTheNode) {
    NodeRsa k = node_rsa(GetParam());
    ASSERT_TRUE(k.host);
    // 40 bytes fit both paddings at both sizes. The tightest case is OAEP with SHA-256 and a
    // 1024-bit key, which holds 128 - 2 * 32 - 2 = 62 bytes.
    HostBytes msg = random_bytes(40);
    uint32_t id = 0;
    // PKCS#1 v1.5 (block type 1 is encryption's type 2), every decrypt form.
    HostBytes ct = host_rsa_op(k.host.get(), HostOp::Encrypt, RSA_PKCS1_PADDING, msg);
    ASSERT_EQ(ct.size(), k.size);
    uint8_t out[512] = {};
    uint16_t len = 0;
    ASSERT_EQ(Zym2Pkcs1v15Dec(s_, 0, k.priv, 1, k.size, ct.data(), out, 0, &len, &id), 0u);
    // This form leaves the length's two bytes swapped for a little-endian host: 40 is 0x0028 and
    // reads as 0x2800, or 10240. The shifts bind tighter than the & and the | here.
    EXPECT_EQ(len, 40 << 8 & 0xFFFF | 40 >> 8) << "left big-endian";
    EXPECT_EQ(HostBytes(out, out + 40), msg);
    len = sizeof out;
    // Unlike the form above, this one is given the buffer's room in len and returns the length in
    // host order.
    ASSERT_EQ(Zym2Pkcs1v15Dec2(s_, 0, k.priv, 1, k.size, ct.data(), out, 0, &len, &id), 0u);
    EXPECT_EQ(len, 40u);
    uint64_t wide = sizeof out;
    ASSERT_EQ(Zym2Pkcs1v15CrtDec2(s_, 0, k.priv, 1, k.size, ct.data(), out, 0, &wide, &id), 0u);
    EXPECT_EQ(HostBytes(out, out + wide), msg);
    // Too small a buffer: 183 and the size needed.
    len = 39;
    // One byte too few for the 40-byte message. The needed size comes back in len, so a caller can
    // enlarge the buffer and repeat the call.
    EXPECT_EQ(Zym2Pkcs1v15Dec2(s_, 0, k.priv, 1, k.size, ct.data(), out, 0, &len, &id), 183u);
    EXPECT_EQ(len, 40u);

    // OAEP with SHA-256 (hash type 3), both decrypt forms.
    HostBytes oaep =
        host_rsa_op(k.host.get(), HostOp::Encrypt, RSA_PKCS1_OAEP_PADDING, msg, EVP_sha256());
    ASSERT_EQ(oaep.size(), k.size);
    uint32_t word = 0;
    // The earlier decryptions left the same message in this buffer. Without clearing it, a call
    // that wrote nothing would still pass the comparison.
    std::memset(out, 0, sizeof out);
    ASSERT_EQ(Zym2Pkcs1v22Dec(s_, 0, k.priv, 2, 3, 1, k.size, oaep.data(), out, &word, 0, &id), 0u);
    EXPECT_EQ(HostBytes(out, out + 40), msg);
    // The length 40 as a 32-bit word in big-endian order, read on a little-endian host:
    // 0x28000000.
    EXPECT_EQ(word, 40u << 24) << "the HSM's word as it sends it";
    len = sizeof out;
    ASSERT_EQ(Zym2Pkcs1v22Dec2(s_, 0, k.priv, 2, 3, 1, k.size, oaep.data(), out, &len, 0, &id), 0u);
    EXPECT_EQ(HostBytes(out, out + len), msg);

    // The node's own encryptions come back through its decryption.
    HostBytes ct2(k.size);
    ASSERT_EQ(Zym2Pkcs1v15Enc(s_, 0, k.pub, 1, k.size, 40, msg.data(), ct2.data(), &id), 0u);
    EXPECT_NE(ct2, ct) << "random padding";
    len = sizeof out;
    ASSERT_EQ(Zym2Pkcs1v15Dec2(s_, 0, k.priv, 1, k.size, ct2.data(), out, 0, &len, &id), 0u);
    EXPECT_EQ(HostBytes(out, out + len), msg);
    len = sizeof out;
    // Here len goes in as the room for the ciphertext and must come back as the modulus size. It
    // is then set again, because the decryption uses it as the room for the plaintext.
    ASSERT_EQ(Zym2Pkcs1v22Enc2(s_, 0, k.pub, 2, 3, 1, 40, msg.data(), ct2.data(), &len, &id), 0u);
    ASSERT_EQ(len, k.size);
    len = sizeof out;
    ASSERT_EQ(Zym2Pkcs1v22Dec2(s_, 0, k.priv, 2, 3, 1, k.size, ct2.data(), out, &len, 0, &id), 0u);
    EXPECT_EQ(HostBytes(out, out + len), msg);
}

// Context mode: the result stays in the HSM context the output argument
// names; an unknown context is refused.
TEST_P(RsaRoundTrip, ContextModeKeepsTheResultInTheContext) {
    NodeRsa k = node_rsa(GetParam());
    ASSERT_TRUE(k.host);
    HostBytes ct = host_rsa_op(k.host.get(), HostOp::Encrypt, RSA_PKCS1_PADDING, random_bytes(24));
    uint64_t ctx = context();
    uint16_t len = 0;
    uint32_t id = 0;
    // In this mode the output pointer leads to the context handle, not to a data buffer; the 1
    // before the length selects it. A length of 0 is no obstacle, whereas the buffer form above
    // refused 39 bytes as too few.
    EXPECT_EQ(Zym2Pkcs1v15Dec2(s_, 0, k.priv, 1, k.size, ct.data(),
                               reinterpret_cast<uint8_t *>(&ctx), 1, &len, &id),
              0u);
    HostBytes oaep = host_rsa_op(k.host.get(), HostOp::Encrypt, RSA_PKCS1_OAEP_PADDING,
                                 random_bytes(24), EVP_sha256());
    // The OAEP form takes the two last settings the other way round: the length pointer first,
    // then the 1 for context mode.
    EXPECT_EQ(Zym2Pkcs1v22Dec2(s_, 0, k.priv, 2, 3, 1, k.size, oaep.data(),
                               reinterpret_cast<uint8_t *>(&ctx), &len, 1, &id),
              0u);
    // 65536 past the real handle, so it keeps that handle's alignment to 8 and fails for being
    // unknown.
    uint64_t unknown = ctx + 1024 * 64;
    EXPECT_EQ(Zym2Pkcs1v15Dec2(s_, 0, k.priv, 1, k.size, ct.data(),
                               reinterpret_cast<uint8_t *>(&unknown), 1, &len, &id),
              0xA8u);
}

TEST_P(RsaRoundTrip, PssBothWaysWithTheDefaultAndAGivenSalt) {
    NodeRsa k = node_rsa(GetParam());
    ASSERT_TRUE(k.host);
    HostBytes digest = sha256(random_bytes(100));
    uint32_t id = 0;
    uint8_t sig[512];
    uint16_t len = sizeof sig;
    // Default salt: the digest's length.
    ASSERT_EQ(Zym2Pkcs1v22Sign2(s_, 0, k.priv, 3, 3, 1, 32, digest.data(), sig, &len, &id), 0u);
    ASSERT_EQ(len, k.size);
    HostBytes s1(sig, sig + len);
    // A non-empty result means the host accepted the signature. It is told to expect a salt of
    // exactly 32 bytes, which proves the default and does not just tolerate it.
    EXPECT_FALSE(host_rsa_op(k.host.get(), HostOp::Verify, RSA_PKCS1_PSS_PADDING, digest,
                             EVP_sha256(), 32, s1)
                     .empty());
    // A given salt of 10 bytes, and the plain form.
    len = sizeof sig;
    // The pair 1, 10 says that a salt length is given and that it is 10.
    ASSERT_EQ(
        Zym2Pkcs1v22SignWithSalt(s_, 0, k.priv, 3, 3, 1, 32, digest.data(), 1, 10, sig, &len, &id),
        0u);
    HostBytes s2(sig, sig + len);
    EXPECT_FALSE(host_rsa_op(k.host.get(), HostOp::Verify, RSA_PKCS1_PSS_PADDING, digest,
                             EVP_sha256(), 10, s2)
                     .empty());
    // The same signature must fail when 32 is expected. Otherwise the check before it could not
    // show that the given length was really used.
    EXPECT_TRUE(host_rsa_op(k.host.get(), HostOp::Verify, RSA_PKCS1_PSS_PADDING, digest,
                            EVP_sha256(), 32, s2)
                    .empty());
    // The plain form takes the signature size as a value and returns no length, so the result is
    // cut to the modulus size for the host.
    ASSERT_EQ(Zym2Pkcs1v22Sign(s_, 0, k.priv, 3, 3, 1, k.size, 32, digest.data(), sig, &id), 0u);
    EXPECT_FALSE(host_rsa_op(k.host.get(), HostOp::Verify, RSA_PKCS1_PSS_PADDING, digest,
                             EVP_sha256(), 32, HostBytes(sig, sig + k.size))
                     .empty());
    // The node verifies its own, by every form.
    uint8_t em[512];
    EXPECT_EQ(Zym2Pkcs1v22Verify(s_, 0, k.pub, 3, 3, k.size, 32, digest.data(), s1.data(), em, &id),
              0u);
    len = sizeof em;
    EXPECT_EQ(Zym2Pkcs1v22Verify2(s_, 0, k.pub, 3, 3, k.size, 32, digest.data(), s1.data(), em,
                                  &len, &id),
              0u);
    // The length starts as the buffer's 512 bytes and must come back as the modulus size.
    EXPECT_EQ(len, k.size);
    EXPECT_EQ(Zym2Pkcs1v22VerifyWithSalt(s_, 0, k.pub, 3, 3, k.size, 32, digest.data(), 1, 10,
                                         s2.data(), &id),
              0u);
    EXPECT_EQ(Zym2Pkcs1v22VerifyWithSalt2(s_, 0, k.pub, 3, 3, 32, digest.data(), 1, 10, s2.data(),
                                          k.size, &id),
              0u);
    // The node has to be as strict as the host: a signature with a salt of 10 does not pass as one
    // of 32.
    EXPECT_EQ(Zym2Pkcs1v22VerifyWithSalt(s_, 0, k.pub, 3, 3, k.size, 32, digest.data(), 1, 32,
                                         s2.data(), &id),
              kRsaMismatch);

    // A host signature through a public-key object; a flipped byte refused.
    HostKey host = simtest::host_rsa(static_cast<int>(GetParam()));
    uint64_t host_pub = public_object(host.get());
    HostBytes hs =
        host_rsa_op(host.get(), HostOp::Sign, RSA_PKCS1_PSS_PADDING, digest, EVP_sha256(), 20);
    ASSERT_EQ(hs.size(), k.size);
    EXPECT_EQ(Zym2Pkcs1v22VerifyWithSalt(s_, 0, host_pub, 3, 3, k.size, 32, digest.data(), 1, 20,
                                         hs.data(), &id),
              0u);
    hs[3] ^= 0x10;
    EXPECT_EQ(Zym2Pkcs1v22VerifyWithSalt(s_, 0, host_pub, 3, 3, k.size, 32, digest.data(), 1, 20,
                                         hs.data(), &id),
              kRsaMismatch);
}

TEST_P(RsaRoundTrip, RawOperationsAreUndoneOnTheHost) {
    NodeRsa k = node_rsa(GetParam());
    ASSERT_TRUE(k.host);
    // Raw operations add no padding, so the input has to fill the whole modulus size itself.
    HostBytes value = random_bytes(k.size);
    value[0] = 0x01;  // below the modulus, whose top bit is set
    uint32_t id = 0;
    uint8_t out[512];
    uint16_t len = sizeof out;
    ASSERT_EQ(Zym2RawRSAPrivOpWithKeyOnHSM(s_, 0, k.priv, 1, k.size, value.data(), &len, out, &id),
              0u);
    ASSERT_EQ(len, k.size);
    HostBytes priv(out, out + len);
    // Without padding, the host's encryption is the bare public exponentiation. It turns the
    // node's private result back into the value.
    EXPECT_EQ(host_rsa_op(k.host.get(), HostOp::Encrypt, RSA_NO_PADDING, priv), value);
    // Sign recovery and the exponentiation with the stored key agree.
    len = sizeof out;
    ASSERT_EQ(
        Zym2RawRSASignRecoveryWithKeyOnHSM(s_, 0, k.priv, 0, k.size, value.data(), &len, out, &id),
        0u);
    EXPECT_EQ(HostBytes(out, out + len), priv);
    // With no random padding involved, three different calls must give the same bytes for one key
    // and value.
    ASSERT_EQ(Zym2ModExpWithKeyOnHSM(s_, 0, k.priv, 1, k.size, value.data(), k.size, out, &id), 0u);
    EXPECT_EQ(HostBytes(out, out + k.size), priv);
    // The public operations undo it on the node too.
    for (auto call : {&Zym2RawRSAPubOpWithKeyOnHSM, &Zym2RawRSAVerifyRecoveryWithKeyOnHSM}) {
        // Both functions have the same signature, which is what lets one loop call them through
        // pointers. The length is reset because the previous call overwrote it.
        len = sizeof out;
        ASSERT_EQ(call(s_, 0, k.pub, 1, k.size, priv.data(), &len, out, &id), 0u);
        EXPECT_EQ(HostBytes(out, out + len), value);
    }
}

TEST_P(RsaRoundTrip, ModExpEqualsTheHostsAndCrtEqualsPlain) {
    HostKey host = simtest::host_rsa(static_cast<int>(GetParam()));
    const uint16_t size = static_cast<uint16_t>(GetParam() / 8);
    // d can be shorter than the modulus, so its own length is passed with it below.
    HostBytes n = host_bn(host.get(), "n"), d = host_bn(host.get(), "d");
    std::vector<HostBytes> crt;
    for (const char *name :
         {"rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"}) {
        HostBytes v = host_bn(host.get(), name);
        // Guards the subtraction in the padding step, which is unsigned and would wrap to a huge
        // count if a part were longer than half the modulus.
        ASSERT_LE(v.size(), size / 2u) << name;
        // Leading zeros bring each part to the same width without changing its value. For 1024
        // bits that is 64 bytes, so a 63-byte part gets one zero and the five parts make 320
        // bytes.
        v.insert(v.begin(), size / 2 - v.size(), 0);
        crt.push_back(v);
    }
    HostBytes material;
    // The parts are joined in the order of the name list above, with no lengths between them, so
    // that order must not change.
    for (const HostBytes &v : crt) material.insert(material.end(), v.begin(), v.end());
    BN_CTX *bc = BN_CTX_new();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // The first round uses a short exponent of 3 bytes, the others one of half the modulus
        // size: 64 or 128 bytes.
        HostBytes x = random_bytes(size), e = random_bytes(round == 0 ? 3 : size / 2);
        // Clearing the top bit keeps x below the modulus, whose top bit is set.
        x[0] &= 0x7F;
        BIGNUM *bx = BN_bin2bn(x.data(), size, nullptr),
               *be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr),
               *bn = BN_bin2bn(n.data(), size, nullptr), *r = BN_new();
        ASSERT_TRUE(BN_mod_exp(r, bx, be, bn, bc));
        HostBytes expected(size);
        // Pads the result with leading zeros to the full size. Without that, a small result would
        // come out shorter than the node's fixed-size output and differ from it.
        BN_bn2binpad(r, expected.data(), size);
        BN_free(bx);
        BN_free(be);
        BN_free(bn);
        BN_free(r);
        uint8_t out[512];
        uint32_t id = 0;
        ASSERT_EQ(Zym2ModExp(s_, 0, size, x.data(), static_cast<uint16_t>(e.size()), e.data(), size,
                             n.data(), out, &id),
                  0u);
        EXPECT_EQ(HostBytes(out, out + size), expected);
        // The private exponent and its CRT form give one result.
        uint8_t plain[512], by_crt[512];
        // Reuses this round's x with the stored private exponent. The CRT call after it must reach
        // the same result from the five parts.
        ASSERT_EQ(Zym2ModExp(s_, 0, size, x.data(), static_cast<uint16_t>(d.size()), d.data(), size,
                             n.data(), plain, &id),
                  0u);
        ASSERT_EQ(Zym2ModExpCrt(s_, 0, size, x.data(), static_cast<uint16_t>(material.size()),
                                material.data(), size, n.data(), by_crt, &id),
                  0u);
        EXPECT_EQ(HostBytes(plain, plain + size), HostBytes(by_crt, by_crt + size));
    }
    BN_CTX_free(bc);
}

#ifndef AW_CRYPTO_THROUGH_DAEMON
// (Through the daemon every session shares the application's login.)
// The material in the request names no key, so no key lookup asks for the
// login: the exponentiation must still refuse a session without one.
TEST_P(RsaRoundTrip, ModExpWithMaterialNeedsALogin) {
    const uint16_t size = static_cast<uint16_t>(GetParam() / 8);
    // No RSA key is needed here, as the call takes any numbers: an odd modulus of repeated bytes,
    // a base of 2 and the exponent 65537, written as 1, 0, 1.
    HostBytes n(size, 0xC3), x(size, 0), e{1, 0, 1};
    x[size - 1] = 2;
    uint8_t out[512] = {};
    uint32_t id = 0;
    uint32_t logged_out = logged_out_session();
    EXPECT_EQ(Zym2ModExp(logged_out, 0, size, x.data(), 3, e.data(), size, n.data(), out, &id),
              0xA0u);
    // The output was zeroed beforehand and must still be zero, so a refused call leaves no result
    // behind.
    EXPECT_EQ(HostBytes(out, out + size), HostBytes(size, 0));
    // The same request in the logged-in session succeeds, which shows that the login made the
    // difference and not the numbers.
    ASSERT_EQ(Zym2ModExp(s_, 0, size, x.data(), 3, e.data(), size, n.data(), out, &id), 0u);
}
#endif

// The sizes give moduli of 128 and 256 bytes, both within the 512-byte buffers the tests use.
INSTANTIATE_TEST_SUITE_P(crypto, RsaRoundTrip, ::testing::Values(1024u, 2048u));

}  // namespace

// sign and verify through the daemon on three nodes: every offered
// mechanism on RSA and EC keys, the shell's signatures checked by the
// host's OpenSSL and the host's signatures by the shell; the failure
// lines; the message limits of one hash request.
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "shell_crypto_fixture.h"
#include "zym2_attributes.h"

namespace keytest {
namespace {

using simtest::HostKey;

// index is the number given to the shell's -m option. md is OpenSSL's getter for the digest and is
// called only when the host signs or verifies. pss selects the padding on the host side and adds
// -slen to the shell command.
struct Mech {
    int index;
    const EVP_MD *(*md)();
    bool pss;
};
// One row per RSA mechanism: 0 to 4 use PKCS#1 v1.5 padding, 5 to 9 PSS. The agreement test
// expects ten successes per key size, and the failure test takes kRsaMechs[1] as SHA-256 with
// PKCS#1 v1.5, so adding or reordering rows means changing those places too.
const Mech kRsaMechs[] = {
    {0, EVP_sha1, false},   {1, EVP_sha256, false}, {2, EVP_sha384, false}, {3, EVP_sha512, false},
    {4, EVP_sha224, false}, {5, EVP_sha1, true},    {6, EVP_sha256, true},  {7, EVP_sha384, true},
    {8, EVP_sha512, true},  {9, EVP_sha224, true},
};
// ECDSA rows. pss is false in each, so the host helpers ignore their salt argument. The EC
// agreement test expects exactly five successes per curve from this table.
const Mech kEcMechs[] = {
    {15, EVP_sha1, false},   {16, EVP_sha224, false}, {17, EVP_sha256, false},
    {18, EVP_sha384, false}, {19, EVP_sha512, false},
};

// Host signature or verification of `msg`; for PSS with the salt length.
bool host_verify(EVP_PKEY *k, const Mech &m, int salt, const Bytes &msg, const Bytes &sig) {
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pc = nullptr;
    // The init call hands back pc, which belongs to c: it is valid only until EVP_MD_CTX_free and
    // must not be freed on its own.
    bool ok = EVP_DigestVerifyInit(c, &pc, m.md(), nullptr, k) == 1;
    // Padding has to be set between init and verify. An RSA key starts with PKCS#1 v1.5, so the
    // other mechanisms need nothing here. With an explicit salt length, OpenSSL rejects a
    // signature made with a different one, which also proves that the shell honoured -slen.
    if (ok && m.pss)
        ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, salt) == 1;
    // EVP_DigestVerify gives 0 for a mismatch and may give a negative value for an error;
    // comparing with 1 turns both into false.
    ok = ok && EVP_DigestVerify(c, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(c);
    return ok;
}
Bytes host_sign(EVP_PKEY *k, const Mech &m, int salt, const Bytes &msg) {
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pc = nullptr;
    // len goes in as the room available and comes out as the real length. 1024 bytes is ample for
    // the 384 bytes of an RSA-3072 signature.
    Bytes sig(1024);
    size_t len = sig.size();
    bool ok = EVP_DigestSignInit(c, &pc, m.md(), nullptr, k) == 1;
    if (ok && m.pss)
        ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, salt) == 1;
    ok = ok && EVP_DigestSign(c, sig.data(), &len, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(c);
    // On failure the result is empty, so no unused buffer bytes can pass for a signature.
    sig.resize(ok ? len : 0);
    return sig;
}

// The HSM EC key's public half on the host, from its exported point.
HostKey host_ec_public(int nid, const Bytes &point) {
    // The parameters only point at the curve name and at point, so both must live until
    // EVP_PKEY_fromdata has run. The length 0 for the name lets OpenSSL measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char *>(OBJ_nid2sn(nid)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<uint8_t *>(point.data()), point.size()),
        OSSL_PARAM_construct_end()};
    // k stays null if the context or the import fails; the caller's ASSERT_NE on the returned
    // HostKey catches that.
    EVP_PKEY *k = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (ctx && EVP_PKEY_fromdata_init(ctx) > 0)
        EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return HostKey(k, EVP_PKEY_free);
}

// Byte i is seed + 7i modulo 256: seed 3 gives 3, 10, 17 and so on, with byte 36 at 255 and byte
// 37 wrapping to 6. The same seed and length give the same message in every run.
Bytes message_of(size_t n, uint8_t seed) {
    Bytes m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(seed + i * 7);
    return m;
}

const std::string kSignOk = result_line("Zym3Sign: sign", 0);
// The spelling "verifition" is what the tests look for on the screen. The message and the result
// line must stand next to each other for a verification to count as successful.
const std::string kVerifyOk = "\n\tSignature verifition successful" + result_line("Zym3Verify", 0);
const std::string kVerifyFailed = result_line("Zym3Verify", 239);

// Tests create or import keys through the session s_, then pass the handles to the shell as
// decimal text in a script. Signatures and messages travel between the two sides as files in dir_.
class ShellSignatures : public ShellCryptoFixture {
  protected:
    // An RSA pair made on the host and moved in: {public, private}.
    std::pair<uint64_t, uint64_t> rsa_pair(EVP_PKEY *host, uint32_t bits) {
        return import_rsa_pair(pair(s_, KEY_TYPE_RSA, bits), host);
    }
    std::string cmd(const std::string &word, const std::string &opts) {
        return word + " " + opts + "\n";
    }
};

TEST_F(ShellSignatures, RsaMechanismsAgreeWithTheHost) {
    // 1000 bytes is not a multiple of any digest's block size, so the last block is a partial one.
    const Bytes msg = message_of(1000, 3);
    const std::string msg_path = put("msg.bin", msg);
    for (uint32_t bits : {2048u, 3072u}) {
        SCOPED_TRACE(bits);
        HostKey host(host_rsa(bits), EVP_PKEY_free);
        ASSERT_NE(host, nullptr);
        auto [pub, priv] = rsa_pair(host.get(), bits);
        ASSERT_NE(priv, 0u);
        std::string script;
        for (const Mech &m : kRsaMechs) {
            // Both sides use a 20-byte salt. That is the length of a SHA-1 digest, the shortest of
            // the five, so the salt is no longer than the digest in any PSS row.
            const std::string salt = m.pss ? " -slen 20" : "";
            const std::string i = std::to_string(m.index);
            script += cmd("sign", "-f " + msg_path + " -k " + std::to_string(priv) + " -m " + i +
                                      " -out " + dir_.file("sig" + i) + salt);
            // The host's signature is written while the script is being built, because the verify
            // command reads that file when the script runs.
            put("host" + i, host_sign(host.get(), m, 20, msg));
            script += cmd("verify", "-f " + msg_path + " -s " + dir_.file("host" + i) + " -k " +
                                        std::to_string(pub) + " -m " + i + salt);
        }
        const std::string screen = shell(script);
        // The screen belongs to one key size, so ten counts one success per row of kRsaMechs, not
        // a total over both sizes.
        EXPECT_EQ(occurrences(screen, kSignOk), 10u) << screen;
        EXPECT_EQ(occurrences(screen, kVerifyOk), 10u) << screen;
        for (const Mech &m : kRsaMechs) {
            const Bytes sig = get(dir_.file("sig" + std::to_string(m.index)));
            // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes and 3072 / 8 = 384.
            EXPECT_EQ(sig.size(), bits / 8) << m.index;
            EXPECT_TRUE(host_verify(host.get(), m, 20, msg, sig)) << "mechanism " << m.index;
        }
    }
}

TEST_F(ShellSignatures, EcMechanismsAgreeWithTheHost) {
    const Bytes msg = message_of(777, 9);
    const std::string msg_path = put("msg.bin", msg);
    const int curves[] = {NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1, NID_secp256k1,
                          NID_brainpoolP256r1};
    for (int nid : curves) {
        SCOPED_TRACE(OBJ_nid2sn(nid));
        // The OpenSSL curve number serves twice: as the curve of the pair made through the session
        // and as the group of the host's public key.
        auto [pub, priv] = generate_pair(pair(s_, KEY_TYPE_EC, static_cast<uint32_t>(nid)));
        ASSERT_NE(priv, 0u);
        // Only the public point leaves for the host, so here the host can check signatures but not
        // make them. The shell therefore verifies its own, and the host's check is the independent
        // one.
        HostKey host = host_ec_public(nid, exported(s_, pub));
        ASSERT_NE(host, nullptr);
        std::string script;
        for (const Mech &m : kEcMechs) {
            const std::string i = std::to_string(m.index);
            script += cmd("sign", "-f " + msg_path + " -k " + std::to_string(priv) + " -m " + i +
                                      " -out " + dir_.file("sig" + i));
            // This must follow the sign command in the script, since it reads the file that
            // command writes.
            script += cmd("verify", "-f " + msg_path + " -s " + dir_.file("sig" + i) + " -k " +
                                        std::to_string(pub) + " -m " + i);
        }
        const std::string screen = shell(script);
        EXPECT_EQ(occurrences(screen, kSignOk), 5u) << screen;
        EXPECT_EQ(occurrences(screen, kVerifyOk), 5u) << screen;
        for (const Mech &m : kEcMechs)
            EXPECT_TRUE(
                host_verify(host.get(), m, 0, msg, get(dir_.file("sig" + std::to_string(m.index)))))
                << "mechanism " << m.index;
    }
}

TEST_F(ShellSignatures, FailuresGiveTheirLines) {
    const Bytes msg = message_of(300, 1);
    Bytes flipped_msg = msg;
    flipped_msg[150] ^= 1;
    const std::string m = put("msg.bin", msg), fm = put("flipped.bin", flipped_msg);
    HostKey host(host_rsa(2048), EVP_PKEY_free);
    auto [rsa_pub, rsa_priv] = rsa_pair(host.get(), 2048);
    auto [ec_pub, ec_priv] = generate_pair(pair(s_, KEY_TYPE_EC, NID_X9_62_prime256v1));
    const std::string rp = std::to_string(rsa_pub), rk = std::to_string(rsa_priv),
                      ep = std::to_string(ec_pub), ek = std::to_string(ec_priv);
    // The salt argument is unused for this PKCS#1 v1.5 row. The valid signature is the base for
    // the flipped one and for the checks under the wrong digest.
    Bytes rsa_sig = host_sign(host.get(), kRsaMechs[1], 0, msg);
    Bytes flipped_sig = rsa_sig;
    flipped_sig[10] ^= 0x40;
    put("rsa.sig", rsa_sig);
    put("flipped.sig", flipped_sig);
    const std::string unsupported_verify =
        "\n\tUnsupported hash type/provided key not valid for verification mechanism";
    // Each expected text is looked up in the screen of the whole script. Mechanism 1 is tried on
    // the EC key and 17 on the RSA key; 10 and 20 are in neither table. The last row passes the
    // 300-byte message file as the signature for a 256-byte modulus.
    struct Case {
        std::string line, expected;
    } cases[] = {
        // A flipped message byte, a flipped signature byte, a SHA-256
        // signature checked as SHA-384 and as SHA-1.
        {"verify -f " + fm + " -s " + dir_.file("rsa.sig") + " -k " + rp + " -m 1",
         "\n\tFailed to verify signature" + kVerifyFailed},
        {"verify -f " + m + " -s " + dir_.file("flipped.sig") + " -k " + rp + " -m 1",
         kVerifyFailed},
        {"verify -f " + m + " -s " + dir_.file("rsa.sig") + " -k " + rp + " -m 2",
         "\n\tFailed to verify signature" + kVerifyFailed},
        {"verify -f " + m + " -s " + dir_.file("rsa.sig") + " -k " + rp + " -m 0",
         "\n\tFailed to verify signature" + kVerifyFailed},
        // Mechanisms that do not fit the key, or are not offered.
        {"verify -f " + m + " -s " + dir_.file("rsa.sig") + " -k " + ep + " -m 1",
         unsupported_verify + kVerifyFailed},
        {"sign -f " + m + " -k " + ek + " -m 1 -out " + dir_.file("x"),
         "\n\tUnsupported hash type/provided key not valid for signature mechanism"},
        {"sign -f " + m + " -k " + rk + " -m 17 -out " + dir_.file("x"),
         "\n\tUnsupported hash type/provided key not valid for signature mechanism"},
        {"sign -f " + m + " -k " + rk + " -m 10 -out " + dir_.file("x"),
         "\n\tUnsupported hash type/provided key not valid for signature mechanism"},
        {"sign -f " + m + " -k " + rk + " -m 20 -out " + dir_.file("x"),
         "\n\tUnsupported hash type/provided key not valid for signature mechanism"},
        // -slen: PSS only; the PSS bounds (SHA-256, 256 bytes: at most 32).
        {"sign -f " + m + " -k " + rk + " -m 1 -slen 5 -out " + dir_.file("x"),
         "\n\tSalt length (-slen) valid only for RSA PSS mechanisms"},
        {"sign -f " + m + " -k " + rk + " -m 6 -slen 33 -out " + dir_.file("x"),
         "PSS padding length not valid"},
        {"verify -f " + m + " -s " + dir_.file("rsa.sig") + " -k " + rp + " -m 6 -slen 33",
         "PSS padding length not valid" + kVerifyFailed},
        {"verify -f " + m + " -s " + fm + " -k " + rp + " -m 6",
         "PSS padding length not valid" + kVerifyFailed},
    };
    std::string script;
    for (const Case &c : cases) script += c.line + "\n";
    // Scripts holding a command that is meant to fail pass 1 here; those in which every command
    // succeeds leave the argument out.
    const std::string screen = shell(script, 1);
    for (const Case &c : cases) {
        EXPECT_NE(screen.find(c.expected), std::string::npos) << c.line << "\n" << screen;
    }
    // Every sign row above names the same output file, so this one check covers them all.
    EXPECT_EQ(get(dir_.file("x")).size(), 0u) << "no signature was written";
}

// The cluster runs in FIPS mode, where Ed25519 has no curve id.
TEST_F(ShellSignatures, Ed25519KeysAreRefused) {
    // Making the pair is expected to work; the refusal comes only when the shell uses the key.
    auto [pub, priv] = generate_pair(pair(s_, KEY_TYPE_EC, NID_ED25519));
    ASSERT_NE(priv, 0u);
    // 64 bytes is the right length for an Ed25519 signature, so the length gives no reason of its
    // own for a refusal.
    const std::string m = put("msg.bin", message_of(10, 0)), sig = put("sig", Bytes(64, 1));
    const std::string screen =
        shell("sign -f " + m + " -k " + std::to_string(priv) + " -m 17 -out " + dir_.file("x") +
                  "\nverify -f " + m + " -s " + sig + " -k " + std::to_string(pub) + " -m 17\n",
              1);
    const std::string refused = "get_curve_id_from_NID failed. cid = -1\n";
    // The same curve refusal ends in different codes: sign reports 0x4000021c, while verify
    // reports 239 as it does for a signature that does not match.
    EXPECT_NE(screen.find(refused + result_line("Zym3Sign: sign", 0x4000021c)), std::string::npos)
        << screen;
    EXPECT_NE(screen.find(refused + kVerifyFailed), std::string::npos) << screen;
}

// P-521's r and s are 66 bytes in the DER the shell writes unless a
// leading zero shortens them; verify pads a short one back.
TEST_F(ShellSignatures, P521SignaturesWithShortR) {
    auto [pub, priv] = generate_pair(pair(s_, KEY_TYPE_EC, NID_secp521r1));
    const std::string m = put("msg.bin", message_of(64, 5));
    std::string script;
    // About half of all P-521 signatures have r below 2^512: 24 tries.
    for (int i = 0; i < 24; ++i)
        script += "sign -f " + m + " -k " + std::to_string(priv) + " -m 19 -out " +
                  dir_.file("sig" + std::to_string(i)) + "\n";
    shell(script);
    int short_r = -1;
    for (int i = 0; i < 24 && short_r < 0; ++i) {
        const Bytes der = get(dir_.file("sig" + std::to_string(i)));
        // d2i_ECDSA_SIG moves the pointer it is given past the data it has read, so it gets a
        // copy.
        const uint8_t *p = der.data();
        ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(sig, nullptr);
        // Fewer than 66 bytes means r is below 2^520, about half of the 521-bit range, so all 24
        // tries miss about once in 17 million runs. ECDSA_SIG_get0_r only lends r, which is freed
        // together with sig.
        if (BN_num_bytes(ECDSA_SIG_get0_r(sig)) < 66) short_r = i;
        ECDSA_SIG_free(sig);
    }
    ASSERT_GE(short_r, 0) << "no short r in 24 signatures";
    const std::string screen =
        shell("verify -f " + m + " -s " + dir_.file("sig" + std::to_string(short_r)) + " -k " +
              std::to_string(pub) + " -m 19\n");
    EXPECT_NE(screen.find(kVerifyOk), std::string::npos) << screen;
}

// The largest message through the daemon per hash, one byte more (the
// daemon refuses it whole), and 65536 bytes, which the shell refuses
// before sending; a long file never verifies as its first bytes.
TEST_F(ShellSignatures, MessageSizesPerHash) {
    auto [pub, priv] = generate_pair(pair(s_, KEY_TYPE_EC, NID_X9_62_prime256v1));
    const std::string k = std::to_string(priv);
    // largest is the longest message that gets signed, limit the number the shell prints when it
    // refuses a file. Both drop together: SHA-224 is 32 below SHA-1 and SHA-256 (16264 and 65503),
    // SHA-384 and SHA-512 are 64 below (16232 and 65471).
    struct Size {
        int mech;
        size_t largest;
        unsigned limit;
    } sizes[] = {{15, 16296, 65535},
                 {17, 16296, 65535},
                 {16, 16264, 65503},
                 {18, 16232, 65471},
                 {19, 16232, 65471}};
    std::string script;
    for (const Size &s : sizes) {
        const std::string i = std::to_string(s.mech);
        // 65536 is above every limit in the table. The explicit size_t keeps the list to one type,
        // as the loop requires.
        for (size_t n : {s.largest, s.largest + 1, size_t{65536}})
            script += "sign -f " + put("m" + i + "_" + std::to_string(n), message_of(n, 1)) +
                      " -k " + k + " -m " + i + " -out " +
                      dir_.file("s" + i + "_" + std::to_string(n)) + "\n";
    }
    const std::string screen = shell(script, 1);
    for (const Size &s : sizes) {
        SCOPED_TRACE(s.mech);
        const std::string i = std::to_string(s.mech);
        EXPECT_FALSE(get(dir_.file("s" + i + "_" + std::to_string(s.largest))).empty());
        EXPECT_TRUE(get(dir_.file("s" + i + "_" + std::to_string(s.largest + 1))).empty());
        EXPECT_TRUE(get(dir_.file("s" + i + "_65536")).empty());
        char line[120];
        std::snprintf(line, sizeof line, "\n\tError: Message file (-f) is larger than %u bytes.",
                      s.limit);
        // The shell's own refusal comes straight before the failed sign result, with the limit
        // that belongs to this hash.
        EXPECT_NE(screen.find(line + result_line("Zym3Sign: sign", 0x4000021c)), std::string::npos)
            << screen;
    }
    // The fifteen commands split evenly: five messages of the largest size are signed, five that
    // are one byte longer fail in the hash request, and five of 65536 bytes are stopped by the
    // shell.
    EXPECT_EQ(occurrences(screen, "\n\tZym3Hash returned: 0x40000117"), 5u) << screen;
    EXPECT_EQ(occurrences(screen, kSignOk), 5u) << screen;

    // A file of 65536 + 10 bytes whose first 10 match a signed message.
    const Bytes ten = message_of(10, 4);
    Bytes long_file = ten;
    // 65546 is 65536 + 10, so a length cut to 16 bits would be 10 and cover exactly the signed
    // bytes. Verification would then succeed on the wrong file, which is what this case guards
    // against.
    long_file.resize(65546, 0xAB);
    const std::string short_path = put("ten.bin", ten), long_path = put("long.bin", long_file);
    const std::string p = std::to_string(pub);
    const std::string both =
        shell("sign -f " + short_path + " -k " + k + " -m 17 -out " + dir_.file("ten.sig") +
                  "\nverify -f " + long_path + " -s " + dir_.file("ten.sig") + " -k " + p +
                  " -m 17\nsign -f " + long_path + " -k " + k + " -m 17 -out " +
                  dir_.file("long.sig") + "\n",
              1);
    // The size error must be followed directly by the verify failure; the sign command on the same
    // long file prints the same error but a different result.
    EXPECT_NE(both.find("\n\tError: Message file (-f) is larger than 65535 bytes." + kVerifyFailed),
              std::string::npos)
        << both;
    EXPECT_TRUE(get(dir_.file("long.sig")).empty());
}

TEST_F(ShellSignatures, EmptyMessageAndHelp) {
    // An empty file is expected to give the same warning as one that cannot be read. The key
    // handle 1 is just a filler, as no key is made in this test.
    const std::string empty = put("empty.bin", {});
    const std::string screen =
        shell("sign -f " + empty + " -k 1 -m 17 -out " + dir_.file("x") + "\nverify -h\n", 1);
    EXPECT_NE(screen.find("\n\tWARNING: Failed to read from the file \"" + empty + "\".\n"),
              std::string::npos)
        << screen;
    // Only verify is given -h, yet the description of sign is expected on the same screen, after
    // its message file came back empty.
    EXPECT_NE(screen.find("\nDescription\n===========\nGenerates signature on the given data with "
                          "given Private Key"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\nVerifies signature on the given data with give Public Key"),
              std::string::npos);
}

}  // namespace
}  // namespace keytest

// The SHA-512 KDF against a digest of the concatenation, and the KEK master
// secret against the openssl tool's ECDH and raw RSA over key files that
// the key-pair writers made under the test's own AW_ROOT.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "host_crypto_test_util.h"
#include "sdk_test_env.h"
#include "zym2_host_crypto.h"
#include "zym2_host_tools.h"

namespace {

using hosttest::Bytes;
using hosttest::read_bytes;
using hosttest::run_openssl;
using hosttest::write_bytes;

Bytes sha512(const Bytes &data) {
    Bytes out(64);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha512(), nullptr), 1);
    return out;
}

void append(Bytes *to, const Bytes &b) {
    to->insert(to->end(), b.begin(), b.end());
}
void append(Bytes *to, const std::string &s) {
    to->insert(to->end(), s.begin(), s.end());
}

Bytes random_bytes(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

TEST(HostKdf, IsOneSha512OfTheConcatenation) {
    struct Case {
        const char *name;
        Bytes z;
        const char *text1;
        Bytes data, x;
        const char *text2;
    } cases[] = {
        {"all parts", {1, 2, 3}, "label", Bytes(32, 0x44), Bytes(32, 0x55), "serial-0001"},
        {"empty Z and texts", {}, "", Bytes(32, 0x44), {9, 8}, ""},
        {"NULL texts count as empty", {}, nullptr, {0x44}, {}, nullptr},
        {"a text stops at its NUL", Bytes(256, 0xEE), "ab\0cd", {}, Bytes(48, 1), "x\0y"},
        {"nothing at all", {}, nullptr, {}, {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes concat(4, 0);
        append(&concat, c.z);
        append(&concat, std::string(c.text1 ? c.text1 : ""));
        append(&concat, c.data);
        append(&concat, c.x);
        append(&concat, std::string(c.text2 ? c.text2 : ""));
        uint8_t out[64];
        const uint8_t ignored[3] = {7, 7, 7};
        ASSERT_EQ(KDF(c.z.data(), static_cast<uint32_t>(c.z.size()), c.text1,
                      static_cast<uint32_t>(c.data.size()), c.data.data(),
                      static_cast<uint32_t>(c.x.size()), c.x.data(), 3, ignored, c.text2, out),
                  0u);
        EXPECT_EQ(Bytes(out, out + 64), sha512(concat));
    }
}

class MasterKey : public ::testing::Test {
  protected:
    static constexpr uint32_t kDev = 1;
    // Device bits 01, partition 5 in bits 29-24.
    static constexpr uint32_t kSession = 0x45000123;

    void SetUp() override {
        ASSERT_EQ(mkdir((env_.root() + "/hsm").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(device_dir().c_str(), 0700), 0);
    }

    std::string device_dir() const { return env_.root() + "/hsm/vtqx1"; }
    std::string file(const char *name) const { return device_dir() + "/" + name + "_5"; }
    std::string tmp(const char *name) const { return env_.root() + "/" + name; }
    std::string log() const { return tmp("openssl.log"); }

    // The master key as the call computes it, with its printed text.
    StatusCode compute(uint32_t rsa, const Bytes &blob, Bytes *out, std::string *printed) {
        out->assign(64, 0);
        testing::internal::CaptureStdout();
        StatusCode rc =
            compute_master_key(kDev, kSession, rsa, data_.data(), blob.data(),
                               static_cast<uint32_t>(blob.size()), kLabel, kSerial, out->data());
        *printed = testing::internal::GetCapturedStdout();
        return rc;
    }

    // SHA-512 by the openssl tool of the KDF's input with this Z and X.
    Bytes expected(const Bytes &z, const Bytes &x) {
        Bytes concat(4, 0);
        append(&concat, z);
        append(&concat, std::string(kLabel));
        append(&concat, data_);
        append(&concat, x);
        append(&concat, std::string(kSerial));
        write_bytes(tmp("kdf-input"), concat);
        EXPECT_EQ(
            run_openssl({"dgst", "-sha512", "-binary", "-out", tmp("kdf-output"), tmp("kdf-input")},
                        log()),
            0);
        return read_bytes(tmp("kdf-output"));
    }

    static constexpr const char *kLabel = "HSM-LABEL";
    static constexpr const char *kSerial = "5.3G1941-ICM000001";
    SdkTestEnv env_;
    Bytes data_ = random_bytes(32);
};

TEST_F(MasterKey, EcdhOnP521MatchesTheOpensslTool) {
    ASSERT_EQ(generate_kek_ecc_key_pair("secp521r1", file("kek_pri_key.pem").c_str(),
                                        file("kek_pub_key.pem").c_str()),
              0u);
    // The HSM's side of the exchange.
    ASSERT_EQ(generate_kek_ecc_key_pair("secp521r1", tmp("hsm_pri.pem").c_str(),
                                        file("kek_hsm_pub_key.pem").c_str()),
              0u);
    ASSERT_EQ(run_openssl({"pkeyutl", "-derive", "-inkey", file("kek_pri_key.pem"), "-peerkey",
                           file("kek_hsm_pub_key.pem"), "-out", tmp("z.bin")},
                          log()),
              0)
        << hosttest::read_text(log());
    Bytes z = read_bytes(tmp("z.bin"));
    ASSERT_EQ(z.size(), 66u);

    // Only the blob's first 32 bytes are X.
    Bytes blob = random_bytes(48);
    Bytes out;
    std::string printed;
    ASSERT_EQ(compute(0, blob, &out, &printed), 0u) << printed;
    EXPECT_EQ(out, expected(z, Bytes(blob.begin(), blob.begin() + 32)));

    // The HSM's own view: its private key and the host's public key.
    ASSERT_EQ(run_openssl({"pkeyutl", "-derive", "-inkey", tmp("hsm_pri.pem"), "-peerkey",
                           file("kek_pub_key.pem"), "-out", tmp("z2.bin")},
                          log()),
              0);
    EXPECT_EQ(read_bytes(tmp("z2.bin")), z);
}

TEST_F(MasterKey, RawRsaMatchesTheOpensslTool) {
    ASSERT_EQ(generate_kek_rsa_key_pair(2048, file("kek_pri_key.pem").c_str(),
                                        file("kek_pub_key.pem").c_str()),
              0u);
    // A secret below the modulus, encrypted raw by the tool as the HSM does.
    Bytes z = random_bytes(256);
    z[0] = 0x01;
    write_bytes(tmp("z.bin"), z);
    ASSERT_EQ(
        run_openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", file("kek_pub_key.pem"), "-pkeyopt",
                     "rsa_padding_mode:none", "-in", tmp("z.bin"), "-out", tmp("blob.bin")},
                    log()),
        0)
        << hosttest::read_text(log());
    Bytes blob = read_bytes(tmp("blob.bin"));
    ASSERT_EQ(blob.size(), 256u);
    Bytes out;
    std::string printed;
    ASSERT_EQ(compute(1, blob, &out, &printed), 0u) << printed;
    EXPECT_EQ(out, expected(z, blob));

    // The blob enters the derivation with Z's length: a shorter or longer
    // blob is refused rather than read past or cut.
    for (size_t len : {255, 257}) {
        Bytes other = blob;
        other.resize(len, 0);
        EXPECT_EQ(compute(1, other, &out, &printed), 128u) << len;
    }
}

TEST_F(MasterKey, Failures) {
    Bytes blob = random_bytes(32), out;
    std::string printed;
    EXPECT_EQ(compute(0, blob, &out, &printed), 128u);
    EXPECT_EQ(printed.substr(printed.find("Failed loading")),
              "Failed loading the key from the file " + file("kek_pri_key.pem") + "\n");

    ASSERT_EQ(generate_kek_ecc_key_pair("secp521r1", file("kek_pri_key.pem").c_str(),
                                        file("kek_pub_key.pem").c_str()),
              0u);
    // No HSM key yet.
    EXPECT_EQ(compute(0, blob, &out, &printed), 128u);
    EXPECT_NE(printed.find(file("kek_hsm_pub_key.pem")), std::string::npos) << printed;

    // An HSM key on another curve.
    ASSERT_EQ(generate_kek_ecc_key_pair("prime256v1", tmp("hsm_pri.pem").c_str(),
                                        file("kek_hsm_pub_key.pem").c_str()),
              0u);
    EXPECT_EQ(compute(0, blob, &out, &printed), 128u);

    // A blob shorter than X.
    ASSERT_EQ(generate_kek_ecc_key_pair("secp521r1", tmp("hsm_pri.pem").c_str(),
                                        file("kek_hsm_pub_key.pem").c_str()),
              0u);
    EXPECT_EQ(compute(0, blob, &out, &printed), 0u);
    EXPECT_EQ(compute(0, Bytes(31, 1), &out, &printed), 128u);

    // RSA asked of an EC key.
    EXPECT_EQ(compute(1, Bytes(66, 1), &out, &printed), 128u);
}

TEST(MasterKeyPath, NameOf256CharactersIsRefused) {
    SdkTestEnv env;
    const std::string suffix = "/hsm/vtqx1/kek_pri_key.pem_5";
    std::string root = env.root() + "/";
    root += std::string(255 - suffix.size() - root.size(), 'r');
    ASSERT_EQ((root + suffix).size(), 255u);
    setenv("AW_ROOT", root.c_str(), 1);
    Bytes data(32, 1), blob(32, 2), out(64);
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        compute_master_key(1, 0x45000000, 0, data.data(), blob.data(), 32, "", "", out.data()),
        128u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error opening " + root +
                  "/hsm/vtqx1/kek_pri_key.pem_5 \nFailed loading the key "
                  "from the file " +
                  root + "/hsm/vtqx1/kek_pri_key.pem_5\n");
    root += "r";
    setenv("AW_ROOT", root.c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        compute_master_key(1, 0x45000000, 0, data.data(), blob.data(), 32, "", "", out.data()),
        128u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to copy build directory path of private key.");
}

}  // namespace

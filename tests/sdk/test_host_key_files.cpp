// Key files: the EC and RSA key-pair writers (modes, PEM forms the openssl
// tool loads and checks, rewriting, symbolic links), the whole-file key
// writer, the per-device names and the key loader in its forms.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host_crypto_test_util.h"
#include "host_key_files.h"
#include "sdk_test_env.h"
#include "temp_dir.h"
#include "zym2_host_crypto.h"
#include "zym2_host_tools.h"

namespace {

using hosttest::file_mode;
using hosttest::read_text;
using hosttest::run_openssl;

class KeyFiles : public ::testing::Test {
  protected:
    std::string path(const char *name) const { return dir_.file(name); }
    std::string log() const { return path("openssl.log"); }
    bool openssl_ok(const std::vector<std::string> &args) { return run_openssl(args, log()) == 0; }
    StatusCode generate(bool ec, const std::string &priv, const std::string &pub,
                        std::string *printed = nullptr) {
        testing::internal::CaptureStdout();
        StatusCode rc = ec ? generate_kek_ecc_key_pair("secp521r1", priv.c_str(), pub.c_str())
                           : generate_kek_rsa_key_pair(2048, priv.c_str(), pub.c_str());
        std::string text = testing::internal::GetCapturedStdout();
        if (printed) *printed = text;
        return rc;
    }
    aw::TempDir dir_{"aw-keyfiles"};
};

TEST_F(KeyFiles, PairsAreOwnerOnlyAndLoadInTheTool) {
    struct Case {
        bool ec;
        const char *private_form;
        const char *key_type;
    } cases[] = {{true, "-----BEGIN EC PRIVATE KEY-----", "ASN1 OID: secp521r1"},
                 {false, "-----BEGIN RSA PRIVATE KEY-----", "Private-Key: (2048 bit, 2 primes)"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key_type);
        // A umask that would let others read a file made without a mode.
        mode_t old_mask = umask(022);
        StatusCode rc = generate(c.ec, path("pri.pem"), path("pub.pem"));
        umask(old_mask);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(file_mode(path("pri.pem")), 0600u);
        EXPECT_EQ(file_mode(path("pub.pem")), 0600u);

        std::string pri = read_text(path("pri.pem"));
        if (c.ec) EXPECT_EQ(pri.find("-----BEGIN EC PARAMETERS-----"), 0u) << pri;
        EXPECT_NE(pri.find(c.private_form), std::string::npos) << pri;
        EXPECT_EQ(read_text(path("pub.pem")).find("-----BEGIN PUBLIC KEY-----"), 0u);

        ASSERT_TRUE(openssl_ok({"pkey", "-check", "-noout", "-in", path("pri.pem")}))
            << read_text(log());
        ASSERT_TRUE(openssl_ok(
            {"pkey", "-in", path("pri.pem"), "-noout", "-text", "-out", path("text.txt")}));
        EXPECT_NE(read_text(path("text.txt")).find(c.key_type), std::string::npos);
        // The public file holds the private key's public half.
        ASSERT_TRUE(
            openssl_ok({"pkey", "-in", path("pri.pem"), "-pubout", "-out", path("derived.pem")}));
        EXPECT_EQ(read_text(path("derived.pem")), read_text(path("pub.pem")));
    }
}

TEST_F(KeyFiles, RewritingAnExistingFileMakesItOwnerOnly) {
    for (const char *name : {"pri.pem", "pub.pem"}) {
        FILE *f = std::fopen(path(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(std::string(5000, '#').c_str(), f);
        std::fclose(f);
        ASSERT_EQ(chmod(path(name).c_str(), 0644), 0);
    }
    ASSERT_EQ(generate(true, path("pri.pem"), path("pub.pem")), 0u);
    EXPECT_EQ(file_mode(path("pri.pem")), 0600u);
    EXPECT_EQ(file_mode(path("pub.pem")), 0600u);
    // Truncated, not overwritten in place.
    EXPECT_EQ(read_text(path("pri.pem")).find('#'), std::string::npos);
    EXPECT_TRUE(openssl_ok({"pkey", "-check", "-noout", "-in", path("pri.pem")}));
}

TEST_F(KeyFiles, SymbolicLinkInPlaceOfAKeyFileIsRefused) {
    struct Case {
        bool link_private;
        const char *message;
    } cases[] = {{true, "unable to open private key file: "},
                 {false, "unable to open public key file: "}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::string target = path("target");
        FILE *f = std::fopen(target.c_str(), "w");
        std::fputs("keep", f);
        std::fclose(f);
        std::string pri = path("pri.pem"), pub = path("pub.pem");
        unlink(pri.c_str());
        unlink(pub.c_str());
        const std::string &linked = c.link_private ? pri : pub;
        ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
        std::string printed;
        EXPECT_EQ(generate(true, pri, pub, &printed), 128u);
        EXPECT_EQ(printed, c.message + linked + "\n");
        EXPECT_EQ(read_text(target), "keep");
    }
    std::string target = path("target");
    ASSERT_EQ(symlink(target.c_str(), path("kek.key").c_str()), 0);
    const uint8_t key[32] = {1};
    testing::internal::CaptureStdout();
    EXPECT_EQ(hostcrypto::write_key_file(path("kek.key").c_str(), key, 32), ZYM2_ERR_OPEN_FILE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not open file '" + path("kek.key") + "' for writing.\n");
    EXPECT_EQ(read_text(target), "keep");
}

TEST_F(KeyFiles, WholeKeyFileWriter) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    std::string p = path("kek.key");
    ASSERT_EQ(hostcrypto::write_key_file(p.c_str(), key, 32), 0u);
    EXPECT_EQ(file_mode(p), 0600u);
    EXPECT_EQ(hosttest::read_bytes(p), hosttest::Bytes(key, key + 32));
    ASSERT_EQ(chmod(p.c_str(), 0666), 0);
    ASSERT_EQ(hostcrypto::write_key_file(p.c_str(), key + 16, 16), 0u);
    EXPECT_EQ(file_mode(p), 0600u);
    EXPECT_EQ(hosttest::read_bytes(p), hosttest::Bytes(key + 16, key + 32));
    testing::internal::CaptureStdout();
    EXPECT_EQ(hostcrypto::write_key_file(path("no/such/dir").c_str(), key, 32), ZYM2_ERR_OPEN_FILE);
    EXPECT_EQ(hostcrypto::write_key_file(nullptr, key, 32), ZYM2_ERR_INVALID_INPUT);
    testing::internal::GetCapturedStdout();
}

TEST_F(KeyFiles, DeviceFileNamesFollowTheFixedPathSwitch) {
    char buf[256];
    unsetenv("AW_ROOT");
    ASSERT_TRUE(hostcrypto::device_file_path(buf, sizeof buf, 2, "kek.key", 17));
    EXPECT_STREQ(buf, "/opt/hsm/vtqx2/kek.key_17");
    SdkTestEnv env;
    ASSERT_TRUE(hostcrypto::device_file_path(buf, sizeof buf, 0, "kek_pri_key.pem", 0));
    EXPECT_EQ(std::string(buf), env.root() + "/hsm/vtqx0/kek_pri_key.pem_0");
    EXPECT_FALSE(
        hostcrypto::device_file_path(buf, env.root().size() + 20, 0, "kek_pri_key.pem", 0));
}

TEST_F(KeyFiles, PairWriterFailures) {
    struct Case {
        const char *curve;
        const char *printed;
    } cases[] = {{"secp999r1", "unknown curve name: secp999r1\n"},
                 {"X25519", "unable to create curve: X25519\n"}};
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(generate_kek_ecc_key_pair(c.curve, path("a").c_str(), path("b").c_str()), 128u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(access(path("a").c_str(), F_OK), -1) << "file made for a refused curve";
    }
    std::string printed;
    EXPECT_EQ(generate(true, path("no/dir/pri"), path("pub"), &printed), 128u);
    EXPECT_EQ(printed, "unable to open private key file: " + path("no/dir/pri") + "\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(generate_kek_rsa_key_pair(100, path("a").c_str(), path("b").c_str()), 128u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to create key");
}

TEST_F(KeyFiles, LoadKeyForms) {
    ASSERT_EQ(generate(true, path("pri.pem"), path("pub.pem")), 0u);
    ASSERT_TRUE(
        openssl_ok({"pkey", "-in", path("pri.pem"), "-outform", "DER", "-out", path("pri.der")}));
    ASSERT_TRUE(openssl_ok(
        {"pkey", "-in", path("pri.pem"), "-pubout", "-outform", "DER", "-out", path("pub.der")}));
    ASSERT_TRUE(openssl_ok({"pkey", "-in", path("pri.pem"), "-aes256", "-passout", "pass:secret",
                            "-out", path("encrypted.pem")}));
    struct Case {
        std::string file;
        int format, kind;
        bool loads;
        std::string printed;
    } cases[] = {
        {path("pri.pem"), 2, 2, true, ""},
        {path("pub.pem"), 2, 1, true, ""},
        {path("pri.der"), 1, 2, true, ""},
        {path("pub.der"), 1, 1, true, ""},
        {path("pub.pem"), 2, 2, false, "PEM_read_bio_Key failed"},
        {path("pri.pem"), 1, 2, false, "PEM_read_bio_Key failed"},
        // Never asks for a pass phrase.
        {path("encrypted.pem"), 2, 2, false, "PEM_read_bio_Key failed"},
        {path("pri.pem"), 3, 2, false, "bad input format specified for key file"},
        {path("missing.pem"), 2, 2, false, "Error opening " + path("missing.pem") + " \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file + " " + std::to_string(c.format) + "/" + std::to_string(c.kind));
        testing::internal::CaptureStdout();
        EVP_PKEY *key = load_pkey(c.file.c_str(), c.format, c.kind);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(key != nullptr, c.loads);
        if (key) EXPECT_EQ(EVP_PKEY_get_id(key), EVP_PKEY_EC);
        EVP_PKEY_free(key);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(load_pkey(nullptr, 2, 2), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "no keyfile specified");
}

}  // namespace

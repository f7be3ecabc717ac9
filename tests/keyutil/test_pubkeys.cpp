// importPubKey and exportPubKey through the daemon and three simulated
// nodes: host keys made with OpenSSL go in and come out as the same PEM.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "key_rig.h"
#include "zym2_status.h"

namespace keytest {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr keygen(const char *type, const std::function<void(EVP_PKEY_CTX *)> &params = {}) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY *key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1) {
        if (params) params(ctx);
        EVP_PKEY_generate(ctx, &key);
    }
    EVP_PKEY_CTX_free(ctx);
    return KeyPtr(key, &EVP_PKEY_free);
}
KeyPtr rsa_key(unsigned bits, unsigned long exponent) {
    return keygen("RSA", [&](EVP_PKEY_CTX *ctx) {
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits));
        BIGNUM *e = BN_new();
        BN_set_word(e, exponent);
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e);
        BN_free(e);
    });
}
KeyPtr ec_key(const char *curve) {
    return keygen("EC", [&](EVP_PKEY_CTX *ctx) { EVP_PKEY_CTX_set_group_name(ctx, curve); });
}
KeyPtr dsa_key(unsigned bits) {
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY *params = nullptr;
    if (pctx && EVP_PKEY_paramgen_init(pctx) == 1) {
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, static_cast<int>(bits));
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 256);
        EVP_PKEY_paramgen(pctx, &params);
    }
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *kctx = params ? EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr) : nullptr;
    if (kctx && EVP_PKEY_keygen_init(kctx) == 1) EVP_PKEY_generate(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    EVP_PKEY_free(params);
    return KeyPtr(key, &EVP_PKEY_free);
}

std::string result_line(const char *name, uint32_t status) {
    char buf[300];
    snprintf(buf, sizeof buf, "\n\t%s returned: 0x%02x %s%s\n", name, status,
             status == 0 ? ": " : "\n\n\t", Zym2ResultAsString(status));
    return buf;
}

class PublicKeys : public KeyShellSuite {
  protected:
    // Imports each file; the new handles in order.
    std::vector<uint64_t> import_all(const std::vector<std::string> &files,
                                     const std::string &extra = "") {
        std::string commands;
        for (size_t i = 0; i < files.size(); ++i)
            commands +=
                "importPubKey -l imported" + std::to_string(i) + " -f " + files[i] + extra + "\n";
        std::string out = run(commands);
        std::vector<uint64_t> handles = numbers_after(out, "\nPublic Key Handle: ([0-9]+) \n");
        EXPECT_EQ(handles.size(), files.size()) << out;
        return handles;
    }
    std::string export_key(uint64_t handle, const std::string &file, int exit_code = 0) {
        return run("exportPubKey -k " + std::to_string(handle) + " -out " + file + "\n", exit_code);
    }
};

TEST_F(PublicKeys, ImportThenExportGivesTheSamePem) {
    struct Case {
        const char *name;
        KeyPtr key;
    };
    std::vector<Case> cases;
    cases.push_back({"rsa2048-65537", rsa_key(2048, 65537)});
    cases.push_back({"rsa3072-3", rsa_key(3072, 3)});
    cases.push_back({"dsa2048", dsa_key(2048)});
    cases.push_back({"p256", ec_key("prime256v1")});
    cases.push_back({"p521", ec_key("secp521r1")});
    cases.push_back({"secp256k1", ec_key("secp256k1")});
    cases.push_back({"brainpool256", ec_key("brainpoolP256r1")});
    cases.push_back({"x25519", keygen("X25519")});
    cases.push_back({"x448", keygen("X448")});
    cases.push_back({"ed25519", keygen("ED25519")});
    std::vector<std::string> files;
    for (const Case &c : cases) {
        ASSERT_TRUE(c.key) << c.name;
        files.push_back(path(std::string(c.name) + ".pem"));
        write_file(files.back(), public_pem(c.key.get()));
    }
    const std::vector<uint64_t> handles = import_all(files);
    ASSERT_EQ(handles.size(), cases.size());
    std::string commands;
    for (size_t i = 0; i < cases.size(); ++i)
        commands +=
            "exportPubKey -k " + std::to_string(handles[i]) + " -out " + files[i] + ".out\n";
    const std::string out = run(commands);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(read_file(files[i] + ".out"), read_file(files[i])) << cases[i].name << out;
        EXPECT_NE(out.find("\nPEM formatted public key is written to " + files[i] + ".out\n" +
                           result_line("Zym3ExportPubKey", 0)),
                  std::string::npos)
            << out;
        EXPECT_EQ(nodes_holding(handles[i]), 3u) << cases[i].name;
    }
}

TEST_F(PublicKeys, ExportedPemParsesOnTheHostWithItsTypeAndCurve) {
    KeyPtr ec = ec_key("secp384r1");
    KeyPtr rsa = rsa_key(2048, 65537);
    write_file(path("ec.pem"), public_pem(ec.get()));
    write_file(path("rsa.pem"), public_pem(rsa.get()));
    std::vector<uint64_t> h = import_all({path("ec.pem"), path("rsa.pem")});
    ASSERT_EQ(h.size(), 2u);
    export_key(h[0], path("ec.out"));
    export_key(h[1], path("rsa.out"));
    const std::string ec_text = host_command(std::string(OPENSSL_PROGRAM) +
                                             " pkey -pubin -noout -text -in " + path("ec.out"));
    EXPECT_NE(ec_text.find("Public-Key: (384 bit)"), std::string::npos) << ec_text;
    EXPECT_NE(ec_text.find("NIST CURVE: P-384"), std::string::npos) << ec_text;
    const std::string rsa_text = host_command(std::string(OPENSSL_PROGRAM) +
                                              " pkey -pubin -noout -text -in " + path("rsa.out"));
    EXPECT_NE(rsa_text.find("Public-Key: (2048 bit)"), std::string::npos) << rsa_text;
    EXPECT_NE(rsa_text.find("Exponent: 65537 (0x10001)"), std::string::npos) << rsa_text;
}

// A reply longer than the first 1024 bytes is asked again once with the
// size the HSM gives; RSA-4096 (modulus and exponent field, 1024 bytes)
// just fits.
TEST_F(PublicKeys, LongRepliesTakeOneResize) {
    KeyPtr rsa = rsa_key(4096, 65537);
    KeyPtr dsa = dsa_key(3072);
    ASSERT_TRUE(rsa && dsa);
    write_file(path("rsa4096.pem"), public_pem(rsa.get()));
    write_file(path("dsa3072.pem"), public_pem(dsa.get()));
    std::vector<uint64_t> h = import_all({path("rsa4096.pem"), path("dsa3072.pem")});
    ASSERT_EQ(h.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const std::string file = i == 0 ? path("rsa4096.pem") : path("dsa3072.pem");
        const size_t before = requests(31);
        export_key(h[i], file + ".out");
        EXPECT_EQ(requests(31) - before, i == 0 ? 1u : 2u) << file;
        EXPECT_EQ(read_file(file + ".out"), read_file(file));
    }
}

TEST_F(PublicKeys, FrpPointsPassUnchanged) {
    // An X9.62 point as the file gives it; the host cannot check it.
    std::string point(1, '\x04');
    for (int i = 1; i < 65; ++i) point += static_cast<char>(i * 7);
    write_file(path("frp.bin"), point);
    std::vector<uint64_t> h = import_all({path("frp.bin")}, " -frp");
    ASSERT_EQ(h.size(), 1u);
    const std::string out = export_key(h[0], path("frp.out"));
    EXPECT_NE(out.find("\n\tCannot convert FRP public key from ANSI X9.62 form to DER/PEM,\n\tas "
                       "the openssl used by host software doesn't support it.\n\tWriting public "
                       "key in ANSI X9.62 format directly to output file\n\nANSIX9.62 formatted "
                       "public key is written to " +
                       path("frp.out") + "\n" + result_line("Zym3ExportPubKey", 0)),
              std::string::npos)
        << out;
    EXPECT_EQ(read_file(path("frp.out")), point);
}

TEST_F(PublicKeys, UnusableFilesAreRefusedBeforeAnythingIsSent) {
    KeyPtr rsa = rsa_key(2048, 65537);
    KeyPtr wide = rsa_key(2048, 4294967297ul);  // odd, one bit past 32
    KeyPtr ed448 = keygen("ED448");
    ASSERT_TRUE(rsa && wide && ed448);
    write_file(path("private.pem"), private_pem(rsa.get()));
    write_file(path("wide.pem"), public_pem(wide.get()));
    write_file(path("ed448.pem"), public_pem(ed448.get()));
    const std::string bad = result_line("Zym3CreatePublicKey", 0x4000021c);
    struct Case {
        std::string file, lines;
    };
    const Case cases[] = {
        {path("private.pem"),
         "\n\t Failed to read Public Key from file " + path("private.pem") + "\n"},
        {path("wide.pem"), "\n\tInvalid public exponent"},
        {path("ed448.pem"), "Error: Invalid Key Type -1\n"},
    };
    for (const Case &c : cases) {
        const size_t before = requests(15);
        const std::string out = run("importPubKey -l bad -f " + c.file + "\n", 1);
        // The library's error queue may come between, on the error stream.
        const size_t line = out.find(c.lines);
        EXPECT_NE(line, std::string::npos) << c.file << out;
        EXPECT_NE(out.find(bad, line), std::string::npos) << c.file << out;
        EXPECT_EQ(requests(15), before) << c.file;
    }
}

TEST_F(PublicKeys, AFailedExportLeavesTheOutputFileAlone) {
    KeyPtr ec = ec_key("prime256v1");
    write_file(path("ec.pem"), public_pem(ec.get()));
    std::vector<uint64_t> h = import_all({path("ec.pem")});
    ASSERT_EQ(h.size(), 1u);
    write_file(path("kept.pem"), "an earlier export\n");
    // The key type read fails on every node after the export went through.
    hsmsim::AnswerFault refuse;
    refuse.command = hsmsim::CommandKey{'V', 19};
    refuse.hsm_status = 0xA8;
    refuse.times = -1;
    for (uint32_t n = 0; n < 3; ++n)
        for (uint16_t opcode : {19, 20}) {
            refuse.command = hsmsim::CommandKey{'V', opcode};
            sim().node(n).faults().add(refuse);
        }
    const std::string out = export_key(h[0], path("kept.pem"), 1);
    clear_faults();
    EXPECT_NE(out.find("Zym3GetAttribute to get key type failed "), std::string::npos) << out;
    EXPECT_EQ(read_file(path("kept.pem")), "an earlier export\n");
    // A handle with no key: the export itself fails.
    const std::string none = export_key(999999, path("kept.pem"), 1);
    EXPECT_NE(none.find("\n\tZym3ExportPubKey returned: 0x"), std::string::npos) << none;
    EXPECT_EQ(read_file(path("kept.pem")), "an earlier export\n");
    // Nothing else is left in the folder.
    EXPECT_EQ(host_command("ls " + dir_.path() + " | grep -c '^kept.pem.'; true"), "0\n");
}

}  // namespace
}  // namespace keytest

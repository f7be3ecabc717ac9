// The generate-and-wrap commands through the daemon on three nodes, with a
// host RSA-2048 public key as the wrapping key: the host opens each output
// (OAEP with the "-ht" hash over the first modulus-length bytes, then RFC
// 5649) and finds the new key's value, or a private key whose public half
// is the one exportPubKey writes; the option refusals.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <regex>

#include "host_crypto.h"
#include "shell_crypto_fixture.h"

namespace keytest {
namespace {

using simtest::HostKey;

class ShellAtomicWrap : public ShellCryptoFixture {
  protected:
    void SetUp() override {
        ShellCryptoFixture::SetUp();
        host_.reset(simtest::host_rsa(2048).release());
        ASSERT_NE(host_, nullptr);
        wrapping_ = put("wrapping.der", simtest::host_public_der(host_.get()));
    }
    // The wrapped file opened on the host with the OAEP hash given.
    Bytes open_wrapped(const std::string &path, const EVP_MD *md) {
        const Bytes wrapped = get(path);
        if (wrapped.size() <= 256) return {};
        const Bytes aes = simtest::host_oaep_decrypt(host_.get(), md,
                                                     Bytes(wrapped.begin(), wrapped.begin() + 256));
        return simtest::host_kwp_unwrap(aes, Bytes(wrapped.begin() + 256, wrapped.end()));
    }
    Bytes value_of(uint64_t handle) {
        for (const hsmsim::ObjectListing &o : sim_.node(0).objects())
            if ((o.handle & 0x1FFFF) == (handle & 0x1FFFF)) return o.value;
        return {};
    }
    static std::vector<uint64_t> numbers(const std::string &text, const std::string &pattern) {
        std::vector<uint64_t> out;
        std::regex re(pattern);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re);
             it != std::sregex_iterator(); ++it)
            for (size_t i = 1; i < it->size(); ++i) out.push_back(std::stoull((*it)[i].str()));
        return out;
    }
    HostKey host_{nullptr, EVP_PKEY_free};
    std::string wrapping_;
};

TEST_F(ShellAtomicWrap, SymmetricKeyWithEachHashOpensOnTheHost) {
    struct Hash {
        int ht;
        const EVP_MD *(*md)();
    } hashes[] = {
        {2, EVP_sha1}, {3, EVP_sha256}, {4, EVP_sha384}, {5, EVP_sha512}, {6, EVP_sha224}};
    std::string script;
    for (const Hash &h : hashes)
        script += "atomicGenAndWrapSymKey -l a -t 31 -s 32 -in " + wrapping_ + " -out " +
                  dir_.file("w" + std::to_string(h.ht)) + " -ht " + std::to_string(h.ht) + "\n";
    const std::string screen = shell(script);
    const std::vector<uint64_t> keys =
        numbers(screen, "Atomic Symmetric Key Generated and Wrapped\\. Key Handle: ([0-9]+)\n");
    ASSERT_EQ(keys.size(), 5u) << screen;
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(hashes[i].ht);
        const Bytes value = value_of(keys[i]);
        ASSERT_EQ(value.size(), 32u);
        EXPECT_EQ(open_wrapped(dir_.file("w" + std::to_string(hashes[i].ht)), hashes[i].md()),
                  value);
    }
}

TEST_F(ShellAtomicWrap, PairsOpenToTheirPublicHalves) {
    struct Pair {
        std::string options;
    } pairs[] = {{"-t 1 -m 2048 -e 65537"}, {"-t 3 -i 2"}};
    for (const Pair &p : pairs) {
        SCOPED_TRACE(p.options);
        const std::string out = dir_.file("pair.wrapped"), pem = dir_.file("pub.pem");
        const std::string pub_attrs = dir_.file("pub.attrs"), priv_attrs = dir_.file("priv.attrs");
        std::remove(pem.c_str());
        const std::string screen =
            shell("atomicGenAndWrapASymKey " + p.options + " -l p -in " + wrapping_ + " -out " +
                  out + " -ht 3 -attr_file " + pub_attrs + " " + priv_attrs + "\n");
        const std::vector<uint64_t> handles =
            numbers(screen, "public key handle: ([0-9]+)    private key handle: ([0-9]+)\n");
        ASSERT_EQ(handles.size(), 2u) << screen;
        shell("exportPubKey -k " + std::to_string(handles[0]) + " -out " + pem + "\n");
        const Bytes der = open_wrapped(out, EVP_sha256());
        const uint8_t *q = der.data();
        PKCS8_PRIV_KEY_INFO *p8 =
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(der.size()));
        ASSERT_NE(p8, nullptr) << "the opened bytes are a PKCS#8 key";
        HostKey priv(EVP_PKCS82PKEY(p8), EVP_PKEY_free);
        PKCS8_PRIV_KEY_INFO_free(p8);
        ASSERT_NE(priv, nullptr);
        FILE *f = std::fopen(pem.c_str(), "r");
        ASSERT_NE(f, nullptr) << screen;
        HostKey pub(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
        std::fclose(f);
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(priv.get(), pub.get()), 1);
        EXPECT_FALSE(get(pub_attrs).empty());
        EXPECT_FALSE(get(priv_attrs).empty());
    }
}

TEST_F(ShellAtomicWrap, OptionRefusals) {
    const std::string big = put("big.der", Bytes(8193, 0x30));
    const std::string common = " -in " + wrapping_ + " -out " + dir_.file("never");
    const std::string screen = shell(
        "atomicGenAndWrapSymKey -l a -t 19 -s 8" + common + "\n" +
            "atomicGenAndWrapSymKey -l a -t 31 -s 16 -m_value 0" + common + "\n" +
            "atomicGenAndWrapSymKey -l a -t 31 -s 16 -m_value 3 -u 1" + common + "\n" +
            "atomicGenAndWrapSymKey -l a -t 31 -s 16 -in " + big + " -out " + dir_.file("never") +
            "\n" + "atomicGenAndWrapASymKey -t 3 -i 2 -l a -ht 7" + common + "\n" +
            "atomicGenAndWrapASymKey -t 1 -m 2048 -i 2 -l a" + common + "\n" +
            "atomicGenAndWrapASymKey -t 3 -i 2 -l a -attr_file " + dir_.file("one") + common + "\n",
        1);
    EXPECT_NE(screen.find("\n\tError: Invalid Key type.\n\nDescription"), std::string::npos)
        << screen;
    EXPECT_EQ(occurrences(screen, "\n\tError: Invalid shared user list\n\nDescription"), 2u)
        << screen;
    EXPECT_NE(screen.find("Failed to read wrapping key file "), std::string::npos) << screen;
    EXPECT_NE(screen.find("\nIncorrect Hash Type 7\n\nDescription"), std::string::npos) << screen;
    EXPECT_EQ(occurrences(screen, "\nGenerate Asymmetric key pair"), 3u) << screen;
    EXPECT_EQ(screen.find("ZymAtomicGenAndWrap"), std::string::npos) << "nothing was sent";
    EXPECT_TRUE(get(dir_.file("never")).empty());
}

}  // namespace
}  // namespace keytest

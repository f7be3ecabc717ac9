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
#include "zym2_attributes.h"

namespace keytest {
namespace {

using simtest::HostKey;

// Each test starts with a fresh host key pair: the public half goes into a file that the commands
// take with -in, and the private half stays in host_ to open what they write. A test runs command
// lines through shell(), takes the printed handles from the screen with numbers(), then compares
// the file opened by open_wrapped() with the value a node holds or with an exported public key.
class ShellAtomicWrap : public ShellCryptoFixture {
  protected:
    void SetUp() override {
        ShellCryptoFixture::SetUp();
        // release() hands the raw key to host_, whose deleter is EVP_PKEY_free, so there is one
        // owner and the key lives as long as the fixture.
        host_.reset(simtest::host_rsa(2048).release());
        ASSERT_NE(host_, nullptr);
        wrapping_ = put("wrapping.der", simtest::host_public_der(host_.get()));
    }
    // The wrapped file opened on the host with the OAEP hash given.
    Bytes open_wrapped(const std::string &path, const EVP_MD *md) {
        const Bytes wrapped = get(path);
        // An RSA-2048 modulus is 256 bytes. A file no longer than that has nothing after the OAEP
        // block, and the early return also keeps begin() + 256 from running past the end of a
        // short or absent file.
        if (wrapped.size() <= 256) return {};
        const Bytes aes = simtest::host_oaep_decrypt(host_.get(), md,
                                                     Bytes(wrapped.begin(), wrapped.begin() + 256));
        // The OAEP plaintext is the AES key for the rest of the file, so a wrong hash in the first
        // step spoils this one too.
        return simtest::host_kwp_unwrap(aes, Bytes(wrapped.begin() + 256, wrapped.end()));
    }
    Bytes value_of(uint64_t handle) {
        // Handles are matched on their low 17 bits only, so a printed handle and a listed one may
        // differ above bit 16. Only node 0 is searched, and a key it doesn't hold gives an empty
        // value.
        for (const hsmsim::ObjectListing &o : sim_.node(0).objects())
            if ((o.handle & 0x1FFFF) == (handle & 0x1FFFF)) return o.value;
        return {};
    }
    static std::vector<uint64_t> numbers(const std::string &text, const std::string &pattern) {
        std::vector<uint64_t> out;
        std::regex re(pattern);
        // The iterator keeps a pointer to the regex, so re has to be a named object that outlives
        // the loop. Group 0 is the whole match, which is why the inner loop starts at 1. A pattern
        // with two groups adds two numbers per match, in the order they stand in the text.
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re);
             it != std::sregex_iterator(); ++it)
            for (size_t i = 1; i < it->size(); ++i) out.push_back(std::stoull((*it)[i].str()));
        return out;
    }
    HostKey host_{nullptr, EVP_PKEY_free};
    std::string wrapping_;
};

TEST_F(ShellAtomicWrap, SymmetricKeyWithEachHashOpensOnTheHost) {
    // Ties the number given to -ht to the OpenSSL digest that must open the result.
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
    // The handles come out in script order, so with exactly five of them keys[i] belongs to
    // hashes[i].
    ASSERT_EQ(keys.size(), 5u) << screen;
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(hashes[i].ht);
        const Bytes value = value_of(keys[i]);
        // Both value_of() and open_wrapped() can return empty bytes. Without this size check a
        // missing key and an unopened file would compare equal and the test would pass.
        ASSERT_EQ(value.size(), 32u);
        EXPECT_EQ(open_wrapped(dir_.file("w" + std::to_string(hashes[i].ht)), hashes[i].md()),
                  value);
    }
}

TEST_F(ShellAtomicWrap, PairsOpenToTheirPublicHalves) {
    // One RSA pair and two pairs made by curve number; the last one also gets the attribute checks
    // at the end of the loop.
    struct Pair {
        std::string options;
    } pairs[] = {{"-t 1 -m 2048 -e 65537"}, {"-t 3 -i 2"}, {"-t 3 -i 28"}};
    for (const Pair &p : pairs) {
        SCOPED_TRACE(p.options);
        const std::string out = dir_.file("pair.wrapped"), pem = dir_.file("pub.pem");
        const std::string pub_attrs = dir_.file("pub.attrs"), priv_attrs = dir_.file("priv.attrs");
        // The rounds share their file names. Removing the PEM first makes a failed export show up
        // at fopen instead of comparing against the key of the round before.
        std::remove(pem.c_str());
        const std::string screen =
            shell("atomicGenAndWrapASymKey " + p.options + " -l p -in " + wrapping_ + " -out " +
                  out + " -ht 3 -attr_file " + pub_attrs + " " + priv_attrs + "\n");
        const std::vector<uint64_t> handles =
            numbers(screen, "public key handle: ([0-9]+)    private key handle: ([0-9]+)\n");
        // One match with two groups: handles[0] is the public key, which is exported next, and
        // handles[1] the private one.
        ASSERT_EQ(handles.size(), 2u) << screen;
        shell("exportPubKey -k " + std::to_string(handles[0]) + " -out " + pem + "\n");
        const Bytes der = open_wrapped(out, EVP_sha256());
        // d2i moves the pointer it is given past the bytes it has read, so it gets a copy and der
        // keeps its own.
        const uint8_t *q = der.data();
        PKCS8_PRIV_KEY_INFO *p8 =
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(der.size()));
        ASSERT_NE(p8, nullptr) << "the opened bytes are a PKCS#8 key";
        // The conversion builds a key of its own, so the PKCS#8 structure can be freed right away,
        // before the assertion that might leave the test.
        HostKey priv(EVP_PKCS82PKEY(p8), EVP_PKEY_free);
        PKCS8_PRIV_KEY_INFO_free(p8);
        ASSERT_NE(priv, nullptr);
        FILE *f = std::fopen(pem.c_str(), "r");
        ASSERT_NE(f, nullptr) << screen;
        HostKey pub(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
        std::fclose(f);
        ASSERT_NE(pub, nullptr);
        // EVP_PKEY_eq gives 0 for different keys and negative numbers when they can't be compared,
        // so only an exact 1 counts as a match.
        EXPECT_EQ(EVP_PKEY_eq(priv.get(), pub.get()), 1);
        EXPECT_FALSE(get(pub_attrs).empty());
        EXPECT_FALSE(get(priv_attrs).empty());
        if (p.options == "-t 3 -i 28") {
            // Ed25519: a signing key that unwraps and derives but cannot decrypt.
            const Bytes bytes = get(priv_attrs);
            const std::string dump(bytes.begin(), bytes.end());
            const struct {
                uint32_t id;
                const char *value;
            } flags[] = {{OBJ_ATTR_UNWRAP, "0x01"},
                         {OBJ_ATTR_SIGN, "0x01"},
                         {OBJ_ATTR_DERIVE, "0x01"},
                         {OBJ_ATTR_DECRYPT, "0x00"}};
            for (const auto &f : flags)
                EXPECT_NE(dump.find(std::string(attr_type_to_name(f.id)) + "\n" + f.value + "\n"),
                          std::string::npos)
                    << attr_type_to_name(f.id) << "\n"
                    << dump;
        }
    }
}

TEST_F(ShellAtomicWrap, OptionRefusals) {
    // One byte more than 8192; the fourth command passes this file as its wrapping key and must
    // stop at the read.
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
    // The two rows are M 0 with no user list and M 3 with a single user.
    EXPECT_EQ(occurrences(screen, "\n\tError: Invalid shared user list\n\nDescription"), 2u)
        << screen;
    EXPECT_NE(screen.find("Failed to read wrapping key file "), std::string::npos) << screen;
    EXPECT_NE(screen.find("\nIncorrect Hash Type 7\n\nDescription"), std::string::npos) << screen;
    // One help text for each pair command: hash 7, a curve number given with an RSA type, and
    // -attr_file followed by one file name where the command takes two.
    EXPECT_EQ(occurrences(screen, "\nGenerate Asymmetric key pair"), 3u) << screen;
    // The result line of the SDK call begins with this name, so its absence shows that no row got
    // as far as the call.
    EXPECT_EQ(screen.find("ZymAtomicGenAndWrap"), std::string::npos) << "nothing was sent";
    EXPECT_TRUE(get(dir_.file("never")).empty());
}

// Rows the checks let through: M 2 needs one user to share with besides
// the owner, and the symmetric command hands any hash number to the SDK.
TEST_F(ShellAtomicWrap, RowsPassedOn) {
    const std::string common = " -in " + wrapping_ + " -out " + dir_.file("passed");
    const std::string screen =
        shell("atomicGenAndWrapSymKey -l a -t 31 -s 16 -m_value 2 -u 2" + common + "\n" +
                  "atomicGenAndWrapSymKey -l a -t 31 -s 16 -ht 7" + common + "\n",
              1);
    EXPECT_EQ(screen.find("Invalid shared user list"), std::string::npos) << screen;
    // Two commands and one success: the M 2 row makes its key, while the hash 7 row ends in the
    // error checked below.
    EXPECT_EQ(occurrences(screen, "\n\tAtomic Symmetric Key Generated and Wrapped. Key Handle: "),
              1u)
        << screen;
    EXPECT_NE(screen.find("\n\tZymAtomicGenAndWrapSymKey returned: 0x11f : "), std::string::npos)
        << "hash 7 reached a node, which refused it\n"
        << screen;
    EXPECT_EQ(screen.find("Incorrect Hash Type"), std::string::npos) << screen;
}

// An M value out of range: the symmetric command asks for help, the pair
// command ends at once with its range line and no help.
TEST_F(ShellAtomicWrap, PairMValueOutOfRangeEndsWithTheRangeLine) {
    const std::string common = " -l a -in " + wrapping_ + " -out " + dir_.file("never");
    const std::string validator =
        "\n\tError: Invalid m_value.\n\tValid m_value range is 0 to 8 for MANAGE_KEY \n"
        "\n\tValid m_value range is 1 to 8 for USE_KEY \n";
    // 9 is one above the upper limit of 8 that the messages name.
    const std::string pair = shell("atomicGenAndWrapASymKey -t 3 -i 2 -m_value 9" + common + "\n");
    // Searching for both messages joined together also checks that the pair command's own line
    // follows the validator's directly, with nothing between them.
    EXPECT_NE(
        pair.find(validator + "\n\tError: Invalid m_value.\n\tValid m_value range is 1 to 8\n"),
        std::string::npos)
        << pair;
    EXPECT_EQ(pair.find("\nGenerate Asymmetric key pair"), std::string::npos) << pair;
    const std::string sym = shell("atomicGenAndWrapSymKey -t 31 -s 16 -m_value 9" + common + "\n");
    EXPECT_NE(sym.find(validator), std::string::npos) << sym;
    EXPECT_NE(sym.find("\nGenerate a Atomic Symmetric key and wrap."), std::string::npos) << sym;
    for (const std::string &screen : {pair, sym})
        EXPECT_EQ(screen.find("ZymAtomicGenAndWrap"), std::string::npos) << "nothing was sent";
}

// The wait after a generate-and-wrap: a minimum above the cluster keeps the
// key with the command's own "all servers" line; members that refuse a copy
// of the new key (241) and answer its finds with failures make the wait roll
// the key back. Two such members leave one holder, whichever made the key.
TEST_F(ShellAtomicWrap, TheWaitSpeaksForEachCommand) {
    const std::string common = " -l w -in " + wrapping_ + " -out " + dir_.file("waited");
    const std::string not_valid =
        "\n Not a valid min_srv count, please check the number of servers in cluster !!";
    // Five servers are asked for and the cluster has three, so the count can't be met.
    std::string screen = shell("atomicGenAndWrapSymKey -t 31 -s 16 -min_srv 5" + common + "\n" +
                               "atomicGenAndWrapASymKey -t 3 -i 2 -min_srv 5" + common + "\n");
    EXPECT_NE(screen.find(not_valid +
                          "\n Atomic Sym Key Gen and wrap succesful in all servers 3 present in "
                          "the cluster\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(
        screen.find(not_valid + "\n Atomic Asym Key generation and wrap succesful in all servers 3 "
                                "present in the cluster\n"),
        std::string::npos)
        << screen;
    // This is wording the two atomic commands must not use, since each has its own success line.
    EXPECT_EQ(screen.find("Key generation succesful"), std::string::npos) << screen;

    // Node 0 gets no fault, so it can still hold the key while nodes 1 and 2 refuse each of the
    // four opcodes.
    for (uint32_t node : {1u, 2u})
        for (uint16_t opcode : {241, 22, 191, 205}) {
            hsmsim::AnswerFault f;
            f.command = hsmsim::CommandKey{'V', opcode};
            f.hsm_status = 0xA8;
            f.times = -1;
            sim_.node(node).faults().add(f);
        }
    // A minimum of 3 needs every node, which the faults rule out. The timeout of 1 keeps the wait
    // short and is the number in the "(1 seconds)" lines below.
    screen = shell("atomicGenAndWrapSymKey -t 31 -s 16 -min_srv 3 -timeout 1" + common + "\n" +
                   "atomicGenAndWrapASymKey -t 3 -i 2 -min_srv 3 -timeout 1" + common + "\n");
    // The faults go before the first assertion on this screen, because a failed ASSERT returns
    // from the test at once.
    for (uint32_t node : {1u, 2u}) sim_.node(node).faults().clear();
    const std::vector<uint64_t> sym =
        numbers(screen, "Atomic Symmetric Key Generated and Wrapped\\. Key Handle: ([0-9]+)\n");
    const std::vector<uint64_t> pair =
        numbers(screen, "public key handle: ([0-9]+)    private key handle: ([0-9]+)\n");
    // The handles are printed even though the keys are rolled back later, so they are still
    // expected here.
    ASSERT_EQ(sym.size(), 1u) << screen;
    ASSERT_EQ(pair.size(), 2u) << screen;
    EXPECT_EQ(occurrences(screen, "\n\tChecking key status (1 seconds)..\n"), 1u) << screen;
    EXPECT_EQ(occurrences(screen, "\n\tChecking private key status (1 seconds)..\n"), 1u) << screen;
    EXPECT_EQ(occurrences(screen, "Couldn't verify key sync on 3 servers\nRolling back"), 2u)
        << screen;
    // This form has two spaces before "Key Handle", unlike the line matched above, and must not
    // appear.
    EXPECT_EQ(screen.find("Generated and Wrapped.  Key Handle"), std::string::npos) << screen;
    // One symmetric key and two halves of a pair give three deletions, though "Rolling back" is
    // printed once per command, so twice.
    EXPECT_EQ(occurrences(screen, "\n\tZym3DeleteKey returned: 0x00 : "), 3u)
        << "the symmetric key and both halves of the pair are deleted\n"
        << screen;
}

}  // namespace
}  // namespace keytest

// deriveSymKey through the daemon on three nodes: derived keys from a base
// key of known value and from an HSM EC key with a host peer, each equal to
// what OpenSSL on the host derives; the non-extractable form; attestation.
#include <openssl/pem.h>

#include <regex>

#include "crypto_host.h"
#include "host_kdfs.h"
#include "shell_crypto_fixture.h"
#include "zym2_attributes.h"
#include "zym2_keys.h"

namespace keytest {
namespace {

using hostkdf::host_hkdf;
using hostkdf::host_kbkdf;
using hostkdf::host_kdf;
using hostkdf::host_mac;

const char *const kDigests[] = {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};

class ShellDerive : public ShellCryptoFixture {
  protected:
    // A token secret key of known value that allows derivation.
    uint64_t known_base(uint32_t type, const Bytes &value) {
        simtest::Tmpl t = cryptotest::known_key_template(type, value.size());
        t.flag(hsmsim::attrid::kDerive, true);
        uint64_t h = 0;
        EXPECT_EQ(Zym2CreateObjectWithTemplateCommon(
                      s_, value.data(), static_cast<uint32_t>(value.size()),
                      static_cast<uint32_t>(t.bytes.size()), t.bytes.data(), t.count, &h, nullptr,
                      nullptr, nullptr),
                  0u);
        return h;
    }
    // The handles the script's derivations printed, in order.
    static std::vector<uint64_t> derived(const std::string &screen) {
        std::vector<uint64_t> out;
        std::regex re("Key is Derived successfully\\. Key Handle : ([0-9]+) \n");
        for (auto it = std::sregex_iterator(screen.begin(), screen.end(), re);
             it != std::sregex_iterator(); ++it)
            out.push_back(std::stoull((*it)[1].str()));
        return out;
    }
    // The value node 0 holds for a key.
    Bytes value_of(uint64_t handle) {
        for (const hsmsim::ObjectListing &o : sim_.node(0).objects())
            if ((o.handle & 0x1FFFF) == (handle & 0x1FFFF)) return o.value;
        return {};
    }
};

TEST_F(ShellDerive, KnownBaseKeyGivesOpenSslsKdfs) {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x40 + i);
    const uint64_t generic = known_base(KEY_TYPE_GENERIC_SECRET, key);
    const uint64_t aes = known_base(KEY_TYPE_AES, key);
    const Bytes label = {'l', 'a', 'b'}, context = {0x01, 0x02, 0x03, 0xFE},
                fixed = {0xDE, 0xAD, 0xBE, 0xEF};
    const std::string g = std::to_string(generic), a = std::to_string(aes);
    std::string script;
    std::vector<Bytes> want;
    for (int h = 0; h < 5; ++h) {
        script += "deriveSymKey -k " + g + " -t 16 -s 48 -dl h" + std::to_string(h) +
                  " -m 1 -hash_type " + std::to_string(h) + " -c 32 -dkmc 32 -pl 6c6162 -hex" +
                  " -pctx 010203fe\n";
        want.push_back(host_kbkdf("HMAC", key, label, context, {}, 48, kDigests[h]));
        script += "deriveSymKey -k " + g + " -t 16 -s 40 -dl k" + std::to_string(h) + " -m 3" +
                  " -hash_type " + std::to_string(h) + " -pl lab -pctx info\n";
        want.push_back(host_hkdf(kDigests[h], key, label, {'i', 'n', 'f', 'o'}, 40));
    }
    script += "deriveSymKey -k " + a +
              " -t 31 -s 32 -dl c1 -m 2 -c 32 -dkmc 32 -hex -pl 6c6162"
              " -pctx 010203fe\n";
    want.push_back(host_kbkdf("CMAC", key, label, context, {}, 32));
    script += "deriveSymKey -k " + g + " -t 31 -s 24 -dl f1 -c 32 -encinfo deadbeef\n";
    want.push_back(host_kbkdf("HMAC", key, {}, {}, fixed, 24, "SHA1"));
    const std::string screen = shell(script);
    const std::vector<uint64_t> handles = derived(screen);
    ASSERT_EQ(handles.size(), want.size()) << screen;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(value_of(handles[i]), want[i]) << i;
    EXPECT_EQ(occurrences(screen, "\n\tZym2DeriveKey returned: 0x00 : " +
                                      std::string(Zym2ResultAsString(0)) + "\n"),
              want.size());
}

TEST_F(ShellDerive, EcdhFormsGiveOpenSslsKdfs) {
    const Bytes label = {'l', 'a', 'b'}, context = {'c', 't', 'x'};
    const Bytes mac_key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int nid : {NID_X9_62_prime256v1, NID_X25519}) {
        SCOPED_TRACE(OBJ_nid2sn(nid));
        KeyGenArgs p = pair(s_, KEY_TYPE_EC, static_cast<uint32_t>(nid));
        p.private_attrs.derive = 1;
        auto [pub, priv] = generate_pair(p);
        ASSERT_NE(priv, 0u);
        EVP_PKEY *host =
            nid == NID_X25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519") : EVP_EC_gen("P-256");
        ASSERT_NE(host, nullptr);
        const std::string pem = dir_.file("peer.pem");
        FILE *f = std::fopen(pem.c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_PUBKEY(f, host);
        std::fclose(f);
        const Bytes z = hostkdf::host_shared_secret(host, value_of(pub));
        EVP_PKEY_free(host);
        ASSERT_EQ(z.size(), 32u);
        const std::string base =
            "deriveSymKey -k " + std::to_string(priv) + " -t 31 -s 24 -pk " + pem + " -dl e";
        std::string script = base + " -m 8\n";
        std::vector<Bytes> want = {Bytes(z.begin(), z.begin() + 24)};
        for (int h = 0; h < 5; ++h) {
            const std::string ht = " -hash_type " + std::to_string(h);
            script += base + " -m 9" + ht + " -c 32 -dkmc 32 -pl lab -pctx ctx\n";
            want.push_back(host_kbkdf("HMAC", z, label, context, {}, 24, kDigests[h]));
            script += base + " -m 11" + ht + " -pl lab -pctx ctx\n";
            want.push_back(host_hkdf(kDigests[h], z, label, context, 24));
            script += base + " -m 12" + ht + " -pl lab\n";
            want.push_back(host_kdf("X963KDF", kDigests[h], z, {}, label, 24));
            script +=
                base + " -m 13" + ht +
                " -c 32 -dkmc 32 -pl lab -pctx ctx -mackey 000102030405060708090a0b0c0d0e0f\n";
            want.push_back(host_kbkdf("HMAC", host_mac(kDigests[h], mac_key, z), label, context, {},
                                      24, kDigests[h]));
        }
        script += base +
                  " -m 14 -c 32 -dkmc 32 -pl lab -pctx ctx -mackey "
                  "000102030405060708090a0b0c0d0e0f\n";
        want.push_back(host_kbkdf("CMAC", host_mac("", mac_key, z), label, context, {}, 24));
        const std::string screen = shell(script);
        const std::vector<uint64_t> handles = derived(screen);
        ASSERT_EQ(handles.size(), want.size()) << screen;
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(value_of(handles[i]), want[i]) << i;
    }
}

TEST_F(ShellDerive, NonExtractableAndAttested) {
    const uint64_t base = known_base(KEY_TYPE_GENERIC_SECRET, Bytes(32, 7));
    const std::string b = std::to_string(base);
    const std::string screen =
        shell("deriveSymKey -k " + b + " -t 31 -s 16 -dl n -c 8 -ex 0\n" + "deriveSymKey -k " + b +
              " -t 31 -s 16 -dl x -c 8 -ex 1 -attest\n");
    const std::vector<uint64_t> handles = derived(screen);
    ASSERT_EQ(handles.size(), 2u) << screen;
    EXPECT_EQ(text_attribute(s_, handles[0], OBJ_ATTR_EXTRACTABLE), "0");
    EXPECT_EQ(text_attribute(s_, handles[1], OBJ_ATTR_EXTRACTABLE), "1");
    EXPECT_EQ(occurrences(screen, "Zym2DeriveKey returned: 0x00"), 2u) << screen;
    EXPECT_EQ(screen.find("Zym2DeriveKey returned: 0x44400119"), std::string::npos);
}

// A derive answer whose attested bytes were changed on the way fails the
// attestation check: the key is made, the status is 0x44400119.
TEST_F(ShellDerive, AttestationFailsOnAChangedAnswer) {
    const uint64_t base = known_base(KEY_TYPE_GENERIC_SECRET, Bytes(32, 9));
    hsmsim::AnswerFault flip;
    flip.command = hsmsim::CommandKey{'V', 69};
    flip.patches = {{30, {0xEE}}};
    flip.times = -1;
    for (uint32_t n = 0; n < 3; ++n) sim_.node(n).faults().add(flip);
    const std::string screen =
        shell("deriveSymKey -k " + std::to_string(base) + " -t 31 -s 16 -dl y -c 8 -attest\n", 1);
    for (uint32_t n = 0; n < 3; ++n) sim_.node(n).faults().clear();
    EXPECT_NE(screen.find("Key is Derived successfully"), std::string::npos) << screen;
    EXPECT_EQ(derived(screen).size(), 1u);
}

}  // namespace
}  // namespace keytest

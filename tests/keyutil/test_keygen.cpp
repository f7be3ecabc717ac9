// genSymKey, genPBEKey, splitKey and genParkingKey through the daemon and
// three simulated nodes: what the nodes store, checked against host
// crypto, and the key synchronisation wait with members that lag.
#include <openssl/evp.h>

#include <chrono>

#include "key_material.h"
#include "key_rig.h"
#include "zym2_attributes.h"
#include "zym2_status.h"

namespace keytest {
namespace {

std::vector<uint64_t> created(const std::string &out, const char *line) {
    return numbers_after(out, std::string(line) + "([0-9]+)\n");
}
constexpr const char *kSymCreated = "\n\tSymmetric Key Created.  Key Handle: ";

class KeyGeneration : public KeyShellSuite {
  protected:
    std::map<uint32_t, std::vector<uint8_t>> attrs(uint32_t node, uint64_t h) {
        auto o = object(node, h);
        return o ? listing_attributes(o->attributes) : std::map<uint32_t, std::vector<uint8_t>>{};
    }
    // A boolean attribute as stored (1 byte), or -1 when absent.
    int flag(uint64_t h, uint32_t id) {
        auto a = attrs(0, h);
        auto it = a.find(id);
        return it == a.end() || it->second.empty() ? -1 : it->second.back();
    }
};

TEST_F(KeyGeneration, SecretKeysOfEveryKind) {
    struct Case {
        const char *options;
        uint32_t type;
        size_t size;
        bool splittable;
    };
    const Case cases[] = {
        {"-t 31 -s 16", 31, 16, false}, {"-t 31 -s 24", 31, 24, false},
        {"-t 31 -s 32", 31, 32, false}, {"-t 21 -s 24", 21, 24, false},
        {"-t 16 -s 64", 16, 64, false}, {"-t 31 -s 32 -splittable", 31, 32, true},
    };
    std::string commands;
    for (const Case &c : cases) commands += std::string("genSymKey -l kind ") + c.options + "\n";
    const std::string out = run(commands);
    const std::vector<uint64_t> h = created(out, kSymCreated);
    ASSERT_EQ(h.size(), std::size(cases)) << out;
    for (size_t i = 0; i < h.size(); ++i) {
        SCOPED_TRACE(cases[i].options);
        for (uint32_t n = 0; n < 3; ++n) {
            auto o = object(n, h[i]);
            ASSERT_TRUE(o) << "node " << n;
            EXPECT_EQ(o->key_class, 4u);
            EXPECT_EQ(o->key_type, cases[i].type);
            EXPECT_EQ(o->value.size(), cases[i].size);
            EXPECT_TRUE(o->token);
        }
        // A generic secret takes no wrap or unwrap usage.
        const int usage = cases[i].splittable ? 0 : 1;
        const int wrapping = cases[i].type == 16 ? 0 : usage;
        for (uint32_t id :
             {OBJ_ATTR_ENCRYPT, OBJ_ATTR_DECRYPT, OBJ_ATTR_SIGN, OBJ_ATTR_VERIFY, OBJ_ATTR_DERIVE})
            EXPECT_EQ(flag(h[i], id), usage) << std::hex << id;
        for (uint32_t id : {OBJ_ATTR_WRAP, OBJ_ATTR_UNWRAP})
            EXPECT_EQ(flag(h[i], id), wrapping) << std::hex << id;
        EXPECT_EQ(flag(h[i], OBJ_ATTR_EXTRACTABLE), 1);
    }
}

TEST_F(KeyGeneration, PbeKeyEqualsHostPbkdf2) {
    const std::string out = run("genPBEKey -l pbe -p password1 -s saltvalue -c 10\n");
    const std::vector<uint64_t> h = created(out, "\n\tPBE Key Created.  Key Handle: ");
    ASSERT_EQ(h.size(), 1u) << out;
    auto o = object(0, h[0]);
    ASSERT_TRUE(o);
    std::vector<uint8_t> expected(24);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("password1", 9, reinterpret_cast<const uint8_t *>("saltvalue"), 9,
                                10, EVP_sha1(), 24, expected.data()),
              1);
    EXPECT_EQ(o->value, expected);
    EXPECT_EQ(o->key_type, 21u);
    EXPECT_EQ(nodes_holding(h[0]), 3u);
}

TEST_F(KeyGeneration, SplitSharesXorBackToTheKey) {
    const std::string made = run("genSymKey -l whole -t 31 -s 32\n");
    const std::vector<uint64_t> src = created(made, kSymCreated);
    ASSERT_EQ(src.size(), 1u) << made;
    const std::string out = run("splitKey -k " + std::to_string(src[0]) +
                                " -l share -t 31 -s 32 -attr " + path("split.attr") + "\n");
    const std::vector<uint64_t> shares = numbers_after(out, "\n\tKey Handle: ([0-9]+)\n");
    ASSERT_GE(shares.size(), 2u) << out;
    auto whole = object(0, src[0]);
    ASSERT_TRUE(whole);
    std::vector<uint8_t> x(32, 0);
    for (uint64_t s : shares) {
        auto o = object(0, s);
        ASSERT_TRUE(o) << s;
        ASSERT_EQ(o->value.size(), 32u);
        for (size_t i = 0; i < 32; ++i) x[i] ^= o->value[i];
    }
    EXPECT_EQ(x, whole->value);
    EXPECT_NE(out.find("Dumping the attributes for first split key"), std::string::npos);
    const std::string dump = read_file(path("split.attr"));
    EXPECT_NE(dump.find("OBJ_ATTR_LABEL"), std::string::npos) << dump;
    EXPECT_NE(dump.find("share"), std::string::npos) << dump;
}

TEST_F(KeyGeneration, ParkingKeyIsAFixedAes256) {
    const std::string out = run("genParkingKey -l parker -attr " + path("park.attr") + "\n");
    const std::vector<uint64_t> h =
        numbers_after(out, "\n\tParking key created.  Key handle: ([0-9]+)\n");
    ASSERT_EQ(h.size(), 1u) << out;
    auto o = object(0, h[0]);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->key_type, 31u);
    EXPECT_EQ(o->value.size(), 32u);
    EXPECT_EQ(flag(h[0], OBJ_ATTR_EXTRACTABLE), 0);
    EXPECT_EQ(nodes_holding(h[0]), 3u);
    EXPECT_FALSE(read_file(path("park.attr")).empty());
}

TEST_F(KeyGeneration, AttributeFileWithUsersMValuesAndTemplates) {
    write_file(path("attrs.txt"),
               "OBJ_ATTR_CLASS 4\nOBJ_ATTR_KEY_TYPE 31\nOBJ_ATTR_VALUE_LEN 32\n"
               "OBJ_ATTR_LABEL fromfile\nOBJ_ATTR_TOKEN 1\n");
    write_file(path("wrap.txt"), "OBJ_ATTR_KEY_TYPE 31\n");
    write_file(path("unwrap.txt"), "OBJ_ATTR_EXTRACTABLE 0\n");
    const std::string out = run("genSymKey -attr_file " + path("attrs.txt") + " -u 2 " +
                                "-manage_key_mvalue 1 -use_key_mvalue 1 -wrap_t " +
                                path("wrap.txt") + " -unwrap_t " + path("unwrap.txt") + "\n");
    EXPECT_NE(out.find("\nAttribute file is provided, will ignore the attributes provided in "
                       "commandline"),
              std::string::npos)
        << out;
    const std::vector<uint64_t> h =
        numbers_after(out, "\n\tZym2GenerateSymmetricKeyTemplate:    key handle: ([0-9]+)\n");
    ASSERT_EQ(h.size(), 1u) << out;
    auto o = object(0, h[0]);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->key_type, 31u);
    EXPECT_EQ(o->value.size(), 32u);
    EXPECT_EQ(o->users, std::vector<uint16_t>{2}) << "shared with user 2";
    auto a = attrs(0, h[0]);
    EXPECT_STREQ(reinterpret_cast<const char *>(a[OBJ_ATTR_LABEL].data()), "fromfile");
    EXPECT_TRUE(a.count(0x40000211)) << "wrap template";
    EXPECT_TRUE(a.count(0x40000212)) << "unwrap template";
    EXPECT_EQ(nodes_holding(h[0]), 3u);
}

}  // namespace
}  // namespace keytest

namespace keytest {
namespace {

// Each script's exit logs the cluster out, and the daemon then brings every
// node back on a fresh connection. The next login waits for the nodes only a
// few seconds (two per node) and then goes ahead with the ones back, so a node
// that is slower to come back, as on a loaded machine, must not be left out
// of the next script: here node 0 answers its partition information 7 s late.
TEST_F(KeyGeneration, ANodeSlowToComeBackAfterALogoutHoldsTheNextScriptsKey) {
    hsmsim::AnswerFault slow;
    slow.step = hsmsim::Step::PartitionInfo;
    slow.scope = hsmsim::Scope::Management;
    slow.delay = std::chrono::milliseconds(7000);
    sim().node(0).faults().add(slow);
    run("");
    const std::string out = run("genSymKey -l back -t 31 -s 32\n");
    const std::vector<uint64_t> h = created(out, kSymCreated);
    ASSERT_EQ(h.size(), 1u) << out;
    EXPECT_EQ(nodes_holding(h[0]), 3u) << out;
    EXPECT_FALSE(sim().node(0).faults().peek_answer(hsmsim::Step::PartitionInfo,
                                                    hsmsim::Role::Management, {'V', 162}))
        << "the slow answer went out";
}

// A member that lags: node 2 answers the copy of a new key (241) and the
// key's finds with failures (the finds `times` times; -1 until cleared),
// whatever it holds.
class KeyWait : public KeyShellSuite {
  protected:
    void lag_finds(int times) {
        for (uint16_t opcode : {241, 22, 191, 205}) {
            hsmsim::AnswerFault f;
            f.command = hsmsim::CommandKey{'V', opcode};
            f.hsm_status = 0xA8;
            f.times = opcode == 241 ? -1 : times;
            sim().node(2).faults().add(f);
        }
    }
};

TEST_F(KeyWait, AKeyShortOfTheMinimumIsRolledBack) {
    lag_finds(-1);
    const std::string out = run("genSymKey -l lag -t 31 -s 32 -min_srv 3 -timeout 2\n");
    const std::vector<uint64_t> h = created(out, kSymCreated);
    ASSERT_EQ(h.size(), 1u) << out;
    for (const char *poll :
         {"\n\tChecking key status (0 seconds)..\n", "\n\tChecking key status (1 seconds)..\n",
          "\n\tChecking key status (2 seconds)..\n"})
        EXPECT_EQ(count(out, poll), 1u) << poll << out;
    EXPECT_EQ(count(out, "Checking key status"), 3u) << out;
    EXPECT_NE(out.find("Couldn't verify key sync on 3 servers\nRolling back\n\tZym3DeleteKey "
                       "returned: 0x00 : "),
              std::string::npos)
        << out;
    EXPECT_EQ(nodes_holding(h[0]), 0u);
}

TEST_F(KeyWait, ALaggingCopyEndsTheWaitAtTheNextPoll) {
    lag_finds(1);
    const std::string out = run("genSymKey -l late -t 31 -s 32 -min_srv 3 -timeout 5\n");
    const std::vector<uint64_t> h = created(out, kSymCreated);
    ASSERT_EQ(h.size(), 2u) << "the creation and the wait's success line" << out;
    EXPECT_EQ(count(out, "Checking key status"), 2u) << out;
    EXPECT_EQ(out.find("Rolling back"), std::string::npos);
    EXPECT_EQ(nodes_holding(h[0]), 3u);
}

TEST_F(KeyWait, AMinimumAboveTheClusterKeepsTheKey) {
    const std::string out = run("genSymKey -l many -t 31 -s 32 -min_srv 4\n");
    const std::vector<uint64_t> h = created(out, kSymCreated);
    ASSERT_EQ(h.size(), 1u) << out;
    EXPECT_NE(out.find("\n Not a valid min_srv count, please check the number of servers in "
                       "cluster !!\n Key generation succesful in all servers 3 present in the "
                       "cluster\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(nodes_holding(h[0]), 3u);
}

}  // namespace
}  // namespace keytest

namespace keytest {
namespace {

class KeyPairs : public KeyGeneration {
  protected:
    // The nodes keep one DSA group per size, made on first use; made here,
    // before any node needs one, no node's loop stalls for it.
    static void SetUpTestSuite() {
        KeyGeneration::SetUpTestSuite();
        hsmsim::generate_dsa(2048);
        hsmsim::generate_dsa(3072);
    }
    static constexpr const char *kPair =
        "\n\tZym3GenerateKeyPair:    public key handle: ([0-9]+)    private key handle: ";
};

// Every pair kind the shell makes, exported and read by the host's openssl.
TEST_F(KeyPairs, PairsOfEveryKindExportAsTheirTypeAndCurve) {
    struct Case {
        std::string command, shows;
    };
    std::vector<Case> cases = {
        {"genRSAKeyPair -m 2048 -e 65537", "Public-Key: (2048 bit)"},
        {"genRSAKeyPair -m 3072 -e 3", "Exponent: 3 (0x3)"},
        {"genRSAKeyPair -m 2048 -e 3", "Exponent: 3 (0x3)"},
        {"rsaGenKeyPair -m 2048 -e 65537", "Exponent: 65537 (0x10001)"},
        {"genDSAKeyPair -m 2048", "Public-Key: (2048 bit)"},
        {"dsaGenKeyPair -m 3072", "Public-Key: (3072 bit)"},
    };
    const char *curves[] = {
        "prime192v1",      "prime256v1",        "sect163k1",       "sect163r2",
        "sect233k1",       "sect233r1",         "sect283k1",       "sect283r1",
        "sect409k1",       "sect409r1",         "sect571k1",       "sect571r1",
        "secp224r1",       "secp384r1",         "secp521r1",       "secp256k1",
        "secp192k1",       "brainpoolP160r1",   "brainpoolP192r1", "brainpoolP224r1",
        "brainpoolP256r1", "brainpoolP320r1",   "brainpoolP384r1", "brainpoolP512r1",
        nullptr,           "X25519 Public-Key", "X448 Public-Key", "ED25519 Public-Key",
        "secp224k1"};
    for (int i = 1; i <= 29; ++i)
        cases.push_back(
            {"genECCKeyPair -i " + std::to_string(i), curves[i - 1] ? curves[i - 1] : ""});
    std::string commands;
    for (size_t i = 0; i < cases.size(); ++i)
        commands += cases[i].command + " -l pair" + std::to_string(i) + "\n";
    const std::string out = run(commands);
    const std::vector<uint64_t> pub = numbers_after(out, kPair);
    ASSERT_EQ(pub.size(), cases.size()) << out;
    commands.clear();
    for (size_t i = 0; i < cases.size(); ++i)
        commands += "exportPubKey -k " + std::to_string(pub[i]) + " -out " +
                    path("pair" + std::to_string(i)) + "\n";
    const std::string exported = run(commands);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].command);
        EXPECT_EQ(nodes_holding(pub[i]), 3u);
        const std::string file = path("pair" + std::to_string(i));
        if (cases[i].shows.empty()) {
            // FRP256v1: the point octets themselves.
            const std::string point = read_file(file);
            EXPECT_EQ(point.size(), 65u);
            EXPECT_EQ(point[0], '\x04');
            continue;
        }
        const std::string text = host_command(std::string(OPENSSL_PROGRAM) +
                                              " pkey -pubin -noout -text -in " + file + " 2>&1");
        EXPECT_NE(text.find(cases[i].shows), std::string::npos) << text << exported;
    }
}

// A node whose engine takes longer over a pair than the daemon waits for a
// silent management connection still answers its pings meanwhile: it stays
// in the cluster, the pair is made everywhere, and the next command finds
// every node ready.
TEST_F(KeyPairs, SlowGenerationKeepsEveryNodeInTheCluster) {
    hsmsim::Liveness slow;
    slow.engine_time = std::chrono::milliseconds(6500);
    for (uint32_t n = 0; n < 3; ++n) sim().node(n).faults().set_liveness(slow);
    const std::string out =
        run("genRSAKeyPair -m 2048 -e 65537 -l slow\ngenECCKeyPair -i 2 -l after\n");
    const std::vector<uint64_t> pub = numbers_after(out, kPair);
    ASSERT_EQ(pub.size(), 2u) << out;
    EXPECT_EQ(out.find("Connection lost"), std::string::npos) << out;
    for (uint64_t h : pub) EXPECT_EQ(nodes_holding(h), 3u) << out;
}

TEST_F(KeyPairs, PrivateHalvesDeriveButEd25519) {
    const std::string out =
        run("genECCKeyPair -i 2 -l p256\ngenECCKeyPair -i 28 -l ed\ngenECCKeyPair -i 26 -l x\n");
    const std::vector<uint64_t> priv = numbers_after(out, "private key handle: ([0-9]+)\n");
    ASSERT_EQ(priv.size(), 3u) << out;
    EXPECT_EQ(flag(priv[0], OBJ_ATTR_DERIVE), 1);
    EXPECT_EQ(flag(priv[1], OBJ_ATTR_DERIVE), 0);
    EXPECT_EQ(flag(priv[2], OBJ_ATTR_DERIVE), 1);
    for (uint64_t h : priv) {
        auto o = object(0, h);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->key_class, 3u);
    }
}

TEST_F(KeyPairs, CreatePublicKeyFromTheHostsModulus) {
    const std::string key = path("host.pem");
    host_command(std::string(OPENSSL_PROGRAM) +
                 " genpkey -algorithm RSA -pkeyopt "
                 "rsa_keygen_bits:2048 -out " +
                 key + " 2>/dev/null");
    std::string modulus =
        host_command(std::string(OPENSSL_PROGRAM) + " rsa -in " + key + " -noout -modulus");
    ASSERT_EQ(modulus.rfind("Modulus=", 0), 0u) << modulus;
    modulus = modulus.substr(8, modulus.find('\n') - 8);
    const std::string out = run("createPublicKey -m 0x00" + modulus + " -e 65537 -l made\n");
    const std::vector<uint64_t> h =
        numbers_after(out, "\n\tPublic Key Created.  Key Handle: ([0-9]+)\n");
    ASSERT_EQ(h.size(), 1u) << out;
    EXPECT_NE(out.find("\n\tZym2CreatePublicKey4 returned: 0x00 : "), std::string::npos) << out;
    run("exportPubKey -k " + std::to_string(h[0]) + " -out " + path("made.pem") + "\n");
    EXPECT_EQ(read_file(path("made.pem")),
              host_command(std::string(OPENSSL_PROGRAM) + " pkey -in " + key + " -pubout"));
    EXPECT_EQ(nodes_holding(h[0]), 3u);
}

class PairWait : public KeyWait {};

TEST_F(PairWait, APairShortOfTheMinimumIsRolledBackPublicKeyFirst) {
    lag_finds(-1);
    const std::string out =
        run("genRSAKeyPair -m 2048 -e 65537 -l lagpair -min_srv 3 -timeout 1\n");
    const std::vector<uint64_t> pub =
        numbers_after(out, "\n\tZym3GenerateKeyPair:    public key handle: ([0-9]+)    private");
    const std::vector<uint64_t> priv = numbers_after(out, "private key handle: ([0-9]+)\n");
    ASSERT_EQ(pub.size(), 1u) << out;
    ASSERT_EQ(priv.size(), 1u) << out;
    EXPECT_NE(out.find("Couldn't verify key sync on 3 servers\nRolling back\n\tZym3DeleteKey "
                       "returned: 0x00 : "),
              std::string::npos)
        << out;
    EXPECT_EQ(count(out, "Zym3DeleteKey returned: 0x00"), 2u) << out;
    EXPECT_EQ(nodes_holding(pub[0]), 0u);
    EXPECT_EQ(nodes_holding(priv[0]), 0u);
}

}  // namespace
}  // namespace keytest

namespace keytest {
namespace {

// The waits of the commands that bring a key back: a copy a member never
// reports is rolled back.
TEST_F(KeyWait, InsertedAndUnparkedKeysWait) {
    const std::string made =
        run("genSymKey -l m -t 31 -s 32\ngenParkingKey -l pw\n"
            "genSymKey -l pp -t 31 -s 32 -parkable\n");
    const std::vector<uint64_t> keys = created(made, kSymCreated);
    const std::vector<uint64_t> pk =
        numbers_after(made, "\n\tParking key created.  Key handle: ([0-9]+)\n");
    ASSERT_EQ(keys.size(), 2u) << made;
    ASSERT_EQ(pk.size(), 1u) << made;
    const std::string saved = run("extractMaskedObject -o " + std::to_string(keys[0]) + " -out " +
                                  path("m.bin") + "\ndeleteKey -k " + std::to_string(keys[0]) +
                                  "\nparkObject -o " + std::to_string(keys[1]) + " -p " +
                                  std::to_string(pk[0]) + " -out " + path("p.park") + "\n");
    ASSERT_EQ(count(saved, "written to file"), 2u) << saved;
    lag_finds(-1);
    const std::string out =
        run("insertMaskedObject -f " + path("m.bin") + " -min_srv 3 -timeout 1\nunparkObject -f " +
            path("p.park") + " -p " + std::to_string(pk[0]) + " -min_srv 3 -timeout 1\n");
    const std::vector<uint64_t> back = numbers_after(out, "\tNew Key Handle: ([0-9]+) \n");
    ASSERT_EQ(back.size(), 2u) << out;
    EXPECT_EQ(count(out, "Couldn't verify key sync on 3 servers\nRolling back"), 2u) << out;
    for (uint64_t h : back) EXPECT_EQ(nodes_holding(h), 0u) << h;
}

}  // namespace
}  // namespace keytest

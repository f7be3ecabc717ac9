// deriveSymKey's option scan and checks, run in-process: every refusal
// ends with 0x4000021c (or 0x40000101) before anything is sent, with the
// help block where its line leads to it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "derive_args.h"

namespace keytest {
namespace {

struct DeriveRun {
    StatusCode status;
    std::string out;
};

DeriveRun derive(const std::string &options) {
    std::vector<std::string> words{"Zym3Util", "deriveSymKey"};
    std::istringstream in(options);
    for (std::string w; in >> w;) words.push_back(w);
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    testing::internal::CaptureStdout();
    DeriveRun r;
    r.status = keyutil::deriveSymKey(static_cast<int>(argv.size()), argv.data());
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

constexpr const char *kHelp = "\nDescription\n===========\nDerive a Symmetric  key\n";
const std::string kBase = "-k 5 -t 31 -s 16 -dl d ";

TEST(DeriveOptions, RefusalsBeforeSending) {
    struct Case {
        std::string options, line;
        bool help;
    } cases[] = {
        {"", "\n\tError: base key handle is missing.", true},
        {"-k 5", "\n\tError: Key type (-t) is missing.", true},
        {"-k 5 -t 31", "\n\tError: Key size (-s) is missing.", true},
        {"-k 5 -t 31 -s 16 -c 8", "\n\tError: Derived Key label (-dl) is missing.", true},
        {"-k x", "\n\tError: Invalid key (-k) value", true},
        {kBase + "-m 12 -pk p.pem",
         "\n\tError: Hash Type (-hash_type) is mandatory for ECDH + ANSIx9.63", true},
        {kBase + "-m 1", "\n\tError: Counterwidth (-c) is missing.", true},
        {kBase + "-m 1 -c 12", "\n\tError: invalid counter width(-c)", true},
        {kBase + "-c 8 -dkmc 24", "\n\tError: invalid DKM_lengthwidth(-dkmc)", true},
        {kBase + "-m 3 -c 8", "\n\tError: Counterwidth (-c) is not valid with the given mechanism.",
         true},
        {kBase + "-m 11 -pk p -co 1 -dkmw 8",
         "\n\tError: Counteroffset (-co) is not valid with the given mechanism.\n\tError: "
         "DKM_lengthwidth (-dkmc) is not valid with the given mechanism.",
         true},
        {kBase + "-m 9 -c 8", "\n\tError: Peer's pub key is required for ECDH derive", true},
        {kBase + "-m 1 -c 8 -pk p.pem", "\n\tError: Peer's pub key is not required for this derive",
         true},
        {kBase + "-m 8 -pk p -hash_type 1 -pl a -pctx b",
         "\n\tError: Hash Type (-hash_type) is not valid with the given mechanism.\n\tError: PRF "
         "label/salt/shared info (-pl) is not valid with the given mechanism.\n\tError: PRF "
         "ctx/info (-pctx) is not valid with the given mechanism.",
         true},
        {kBase + "-m 5", "\n\tError: mechanism type is invalid", true},
        {kBase + "-m 2 -c 8 -hash_type 2",
         "\n\tError: -hash_type is not valid with the given mechanism", true},
        {kBase + "-m 12 -pk p -hash_type 1 -encinfo 00",
         "\n\tError: -encinfo is not valid with the given mechanism", true},
        {kBase + "-c 8 -encinfo 00 -pl a",
         "\n\tError: -encinfo and (-pctx, -pl and -dkmc/dkmw) are mutually exclusive.", true},
        {kBase + "-c 8 -hash_type 7", "\n\tError: hash type is invalid", true},
        {kBase + "-c 8 -mackey 00", "\n\tError: Mac Key is not valid with the given mechanism.",
         true},
        {kBase + "-m 13 -c 8 -pk p", "\n\tError: Mac Key is mandatory for TWOSTEP mechanisms",
         true},
        {kBase + "-c 8 -ex 2", "\n\tError: Invalid argument to -ex option. Provide either 0 or 1 ",
         true},
        {kBase + "-c 8 -zz", "\n\tError: Invalid option -zz\n", true},
        {kBase + "-c 8 -c 8", "\n\tError: Invalid option -c\n", true},
        {kBase + "-c 8 -m_value 1 -use_key_mvalue 1",
         "\n\t Error: -m_value and -manage_key_mvalue, use_key_mvalue are mutually exclusive \r",
         true},
        // The scan stops at an odd "-encinfo" or a bad user list.
        {"-encinfo abc -k 5",
         "\n\tError: Invalid -encinfo, invalid number of characters for HEX "
         "input\n\nDescription",
         true},
        {kBase + "-u 1,x", "\n\tError: Invalid List of Users\n\nDescription", true},
        {kBase + "-encinfo zz", "\n\tError: encinfo hex to binary conversion failed", false},
        // M values and conversions end the parse without the help.
        {kBase + "-c 8 -m_value 9",
         "\n\tError: Invalid m_value.\n\tValid m_value range is 0 to 8 for MANAGE_KEY \n\n\tValid "
         "m_value range is 1 to 8 for USE_KEY \n\n\tm_value validation failed",
         false},
        {kBase + "-c 8 -use_key_mvalue 256", "\n\tInvalid value provided for use_key_mvalue",
         false},
        {kBase + "-c 8 -hex -pl abc",
         "\n\tError: Invalid label, invalid number of characters for HEX input", false},
        {kBase + "-c 8 -hex -pl ab -pctx 0g",
         "\n\tError: prf Context hex to binary conversion failed", false},
        {kBase + "-m 14 -c 8 -pk p -mackey 123",
         "\n\tError: Invalid Mac Key, invalid number of characters for HEX input", false},
    };
    for (const Case &c : cases) {
        DeriveRun r = derive(c.options);
        EXPECT_EQ(r.status, 0x4000021cu) << c.options << "\n" << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.options << "\n" << r.out;
        EXPECT_EQ(r.out.find(kHelp) != std::string::npos, c.help) << c.options << "\n" << r.out;
        EXPECT_EQ(r.out.find("Zym2DeriveKey returned"), std::string::npos) << c.options;
    }
}

TEST(DeriveOptions, Help) {
    DeriveRun r = derive("-h");
    EXPECT_EQ(r.status, 0x4000021cu);
    EXPECT_NE(r.out.find(kHelp), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n\t\t1  = HMAC (default), \n\t\t2  = CMAC, "), std::string::npos);
}

// The mechanism word: bit 31, the mechanism in bits 27 to 30, the hash
// code of the hash type in the low bits; the format field 1. (The ECDH
// words read the base key's curve first; the cluster tests cover them.)
TEST(DeriveOptions, MechanismWord) {
    struct Case {
        std::string options;
        uint32_t word;
    } cases[] = {
        {"-c 8", 0x88000002},
        {"-m 1 -hash_type 2 -c 8", 0x88000006},
        {"-m 2 -c 8", 0x90000000},
        {"-m 3 -hash_type 4", 0x98000008},
    };
    for (const Case &c : cases) {
        keyutil::DeriveScan s;
        std::vector<std::string> words{"Zym3Util", "deriveSymKey"};
        std::istringstream in(kBase + c.options);
        for (std::string w; in >> w;) words.push_back(w);
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        testing::internal::CaptureStdout();
        StatusCode st =
            keyutil::deriveSymKeyCommon(static_cast<int>(argv.size()), argv.data(), &s);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(st, 0u) << c.options << out;
        EXPECT_EQ(s.args.derive.derive_mechanism, c.word) << c.options;
        EXPECT_EQ(s.args.derive.kdf, 1u);
        keyutil::cleanup_deriveKeyArgs(&s);
    }
}

}  // namespace
}  // namespace keytest

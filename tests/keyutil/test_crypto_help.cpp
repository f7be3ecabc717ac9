// The help blocks of the token, sign and verify commands, written from
// their texts line by line: the frame of every help block ("\n",
// "\nDescription", "\n===========", the description, "\n", the syntax
// lines, "\n", the option lines, "\n"), run in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"

namespace keytest {
namespace {

std::string frame(const std::string &description, const std::string &syntax,
                  const std::string &options) {
    return "\n\nDescription\n===========" + description + "\n" + syntax + "\n" + options + "\n";
}

std::string mechanisms(const std::string &indent) {
    const char *names[][2] = {{"SHA1_RSA_PKCS       ", "0"},  {"SHA256_RSA_PKCS     ", "1"},
                              {"SHA384_RSA_PKCS     ", "2"},  {"SHA512_RSA_PKCS     ", "3"},
                              {"SHA224_RSA_PKCS     ", "4"},  {"SHA1_RSA_PKCS_PSS   ", "5"},
                              {"SHA256_RSA_PKCS_PSS ", "6"},  {"SHA384_RSA_PKCS_PSS ", "7"},
                              {"SHA512_RSA_PKCS_PSS ", "8"},  {"SHA224_RSA_PKCS_PSS ", "9"},
                              {"ECDSA_SHA1          ", "15"}, {"ECDSA_SHA224        ", "16"},
                              {"ECDSA_SHA256        ", "17"}, {"ECDSA_SHA384        ", "18"},
                              {"ECDSA_SHA512        ", "19"}};
    std::string out;
    for (auto &n : names) out += "\n" + indent + n[0] + "- " + n[1];
    return out;
}

TEST(CryptoHelp, Blocks) {
    struct Case {
        std::vector<std::string> words;
        std::string expected;
        uint32_t status;
    } cases[] = {
        {{"getToken", "-h"},
         frame("\nInitiates an MxN auth service and returns a token",
               "\nSyntax: getToken -n <ServiceNo> -k <Key> -u <user_name> -f "
               "<token_file_to_store> [-F flags]",
               "\nWhere: -h  displays this information   \n       -n  Service Number"
               "\n\t\t5 - USE_KEY\n\t\t6 - MANAGE_KEY\n       -k  Key to be approved"
               "\n       -u  user name\n       -f  File name to write the token\n       -F  "
               "flags\n           4 - Clean and create token if there are no free tokens"
               "\n           and existing tokens are timedout"),
         0},
        {{"approveToken", "-h"},
         frame("\nApproves an MxN protected service identified by Token",
               "\nSyntax: approveToken -h -af <approval-template-file> ",
               "\nWhere: -h   displays this information   \n       -af  approval blob file"),
         0},
        {{"listTokens", "x"},
         frame("\nGets all approved tokens", "\nSyntax: listTokens",
               "\nWhere: -h   displays this information   "),
         0xFFFFFFFFu},
        {{"delToken", "-h"},
         frame("\ndelete one or more  mofn token",
               "\nSyntax: delToken -tf <token file> || -f <delete flags> || -k <Key Handle>",
               "\nWhere: -h   displays this information   \n       -tf  token to be deleted"
               "\n       -f   Delete Flags \n            - 4 for all tokens of user"
               "\n       -k   delete all tokens of the user for the key"),
         0},
        {{"sign", "-h"},
         frame("\nGenerates signature on the given data with given Private Key",
               "\nSyntax: sign -h -f <msg file> -k <key handle> -m <signature mechanism> -out "
               "<signature file>\t\t\t[-slen <salt length>]",
               "\nWhere: -h   displays this information\n       -f   Message File"
               "\n       -k   Private key handle\n       -m   Signature Mechanism" +
                   mechanisms("             ") +
                   "\n       -out file name to write the signature"
                   "\n       -slen Salt length for the PSS signature schemes (Optional)"),
         0x40000089},
        {{"verify", "-h"},
         frame("\nVerifies signature on the given data with give Public Key",
               "\nSyntax: verify -h -f <msg file> -s <signature file> -k <key handle> -m "
               "<verify mechanism>",
               "\nWhere: -h  displays this information\n       -f  Message File"
               "\n       -s  Signature File\n       -k  Public key handle"
               "\n       -m  Verification Mechanism" +
                   mechanisms("            ") +
                   "\n       -slen Salt length for the PSS signature schemes (Optional)"),
         0x40000089},
    };
    for (Case &c : cases) {
        std::vector<std::string> words = {"Zym3Util"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        keyutil::CommandHandler handler = nullptr;
        if (c.words[0] == "getToken") handler = &keyutil::getToken;
        if (c.words[0] == "approveToken") handler = &keyutil::approveToken;
        if (c.words[0] == "listTokens") handler = &keyutil::listTokens;
        if (c.words[0] == "delToken") handler = &keyutil::delToken;
        if (c.words[0] == "sign") handler = &keyutil::sign;
        if (c.words[0] == "verify") handler = &keyutil::verify;
        testing::internal::CaptureStdout();
        EXPECT_EQ(handler(static_cast<int>(argv.size()), argv.data()), c.status) << c.words[0];
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.words[0];
    }
}

}  // namespace
}  // namespace keytest

// The quorum token commands through the daemon on three nodes: a token
// file of one token per node, its approval from a template with two
// approvers, the list on every node, and each form of deletion; files that
// are refused before anything is sent.
#include <set>

#include "shell_crypto_fixture.h"
#include "zym2_attributes.h"
#include "zym2_users.h"

namespace keytest {
namespace {

// Builds the command lines and input files that the tests below join into one script. Each test
// hands its script to shell() in a single call and then checks the captured screen text, the files
// left in dir_ and, for the refusals, the request counts.
class ShellTokens : public ShellCryptoFixture {
  protected:
    uint64_t key() { return generate(secret(s_, KEY_TYPE_AES, 32)); }
    // The line carries its own line feed, so a caller can append the next command straight after
    // it. Service 5 and user cu1 are fixed here, and the checks on the token file rely on both.
    std::string get_token(uint64_t k, const std::string &file) {
        return "getToken -n 5 -k " + std::to_string(k) + " -u cu1 -f " + file + "\n";
    }
    // The template of two approvers, cu1 (type 1) and co1 (type 2), with
    // approval files of 256 bytes (the nodes do not check signatures).
    std::string approval_template(const std::string &tokens) {
        const std::string a1 = put("cu1.approval", Bytes(256, 0x11));
        // This file is 300 bytes, unlike cu1's 256, and the approval is still expected to count
        // both approvers.
        const std::string a2 = put("co1.approval", Bytes(300, 0x22));
        std::string path = dir_.file("approval.template");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the shell can open the template. The single-token path is left empty because the
        // multi-token path is the one in use. One approver type is written in decimal and the
        // other in hex, so both forms must parse.
        std::ofstream(path) << "Token File Path = ;\n"
                            << "Multi Token File Path = " << tokens << ";\n"
                            << "Number of Approvals = 2;\n"
                            << "Approver Type = 1;\nApprover Name = cu1;\n"
                            << "Approval File = " << a1 << ";\n"
                            << "Approver Type = 0x2;\nApprover Name = co1;\n"
                            << "Approval File = " << a2 << ";\n";
        return path;
    }
};

TEST_F(ShellTokens, TokenApprovedListedAndDeleted) {
    const uint64_t k = key();
    const std::string tokens = dir_.file("tokens.bin");
    // approval_template() runs while the script text is being built, before getToken has created
    // the token file. That works because the template holds only the path, which is read later
    // when approveToken runs.
    const std::string screen =
        shell(get_token(k, tokens) + "approveToken -af " + approval_template(tokens) +
              "\nlistTokens\ndelToken -tf " + tokens + "\nlistTokens\n");
    // One token per node, in the file as the nodes issued them.
    const Bytes file = get(tokens);
    // Three nodes with one 80-byte token each give 240 bytes. The fatal check also protects the
    // fixed offsets read in the loop.
    ASSERT_EQ(file.size(), 240u);
    std::set<uint32_t> nodes;
    // Each step covers one token. The numbers in it are big-endian: service at bytes 2 and 3, node
    // at 4 to 7, key handle at 8 to 15. The user name starts at byte 32 and is read up to its zero
    // byte.
    for (size_t at = 0; at < 240; at += 80) {
        EXPECT_EQ((file[at + 2] << 8) | file[at + 3], 5) << "service";
        // The set drops duplicates, so a size of 3 after the loop means three different nodes
        // issued the tokens.
        nodes.insert(static_cast<uint32_t>(file[at + 4] << 24 | file[at + 5] << 16 |
                                           file[at + 6] << 8 | file[at + 7]));
        uint64_t handle = 0;
        for (int i = 0; i < 8; ++i) handle = handle << 8 | file[at + 8 + i];
        EXPECT_EQ(handle, k);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&file[at + 32])), "cu1");
    }
    EXPECT_EQ(nodes.size(), 3u);
    EXPECT_NE(screen.find(result_line("Zym3GetToken", 0) +
                          "Multi token print is not supported by Zym2PrintToken\n" + cluster_ok()),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find(result_line("Zym3ApproveToken", 0) + cluster_ok()), std::string::npos)
        << screen;
    // The count's cluster status, then the list of each node's token with
    // both approvers.
    const std::string list = between(screen, "Command String: listTokens", "Command String: del");
    EXPECT_NE(list.find("\n\tToken count request cluster status:" + cluster_ok()),
              std::string::npos)
        << list;
    EXPECT_NE(list.find(result_line("Zym3ListTokens", 0) + "\n Num of tokens : 3\n"),
              std::string::npos)
        << list;
    EXPECT_EQ(occurrences(list, "Current num of approvals : 2\n"), 3u) << list;
    // In each token cu1 appears twice, as user and as approver, and co1 once. Over three tokens
    // that is 6 against 3, hence the difference of 3.
    EXPECT_EQ(occurrences(list, "cu1"), occurrences(list, "co1") + 3)
        << "tokens' user and approver";
    EXPECT_NE(screen.find(result_line("Zym3DeleteToken", 0) + cluster_ok()), std::string::npos)
        << screen;
    const std::string after = between(screen, "Command String: delToken");
    EXPECT_NE(after.find("\n\tNo tokens found"), std::string::npos) << after;
}

// The second getToken is needed because the first deletion empties the list. Without it, delToken
// -f 4 would have nothing to delete.
TEST_F(ShellTokens, DeleteByKeyAndAllOfTheUser) {
    const uint64_t k = key();
    const std::string t1 = dir_.file("t1"), t2 = dir_.file("t2");
    const std::string screen =
        shell(get_token(k, t1) + "delToken -k " + std::to_string(k) + "\nlistTokens\n" +
              get_token(k, t2) + "delToken -f 4\nlistTokens\n");
    EXPECT_EQ(occurrences(screen, result_line("Zym3DeleteToken", 0) + cluster_ok()), 2u) << screen;
    EXPECT_EQ(occurrences(screen, "\n\tNo tokens found"), 2u) << screen;
    EXPECT_EQ(get(t2).size(), 240u);
}

TEST_F(ShellTokens, RefusedBeforeSending) {
    const std::string t100 = put("t100", Bytes(100, 1));
    const std::string t80 = put("t80", Bytes(80, 1));
    // Taken before the script runs, so the check at the end measures only what these commands
    // send.
    const size_t sent_before = requests(222) + requests(218);
    // Five commands, each wrong in one way: a token file that is not a whole number of 80-byte
    // tokens, -tf together with -k, flag 8, service 4, and a missing -k. The t80 file has a proper
    // length, so the second refusal comes from the options and not from the size.
    const std::string screen =
        shell("delToken -tf " + t100 + "\ndelToken -tf " + t80 +
              " -k 5\ndelToken -f 8\ngetToken -n 4 -k 5 -u cu1 -f " + dir_.file("x") +
              "\ngetToken -n 5 -u cu1 -f " + dir_.file("x") + "\n");
    EXPECT_NE(screen.find("Improper token passed\n\nDescription\n===========\ndelete one"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Error: Invalid option\n\nDescription"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Error: Invalid flag\n\nDescription"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Invalid service number\n\nDescription"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n\tError: Key Handle (-k) is missing.\n\nDescription"),
              std::string::npos)
        << screen;
    EXPECT_EQ(requests(222) + requests(218), sent_before) << "nothing was sent";
    // The refused getToken commands must not leave any token data in the output file either.
    EXPECT_TRUE(get(dir_.file("x")).empty());
}

}  // namespace
}  // namespace keytest

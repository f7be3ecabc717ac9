// The approval template reader over its line forms and limits, and
// approveToken's refusals before anything is sent, run in-process on
// files in a temporary folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "approval_template.h"
#include "commands.h"
#include "temp_dir.h"

namespace keytest {
namespace {

using namespace keyutil;

// Feeds template text to the header and approver block readers and checks the fields they fill,
// the number of lines they accept and what they print. For text in memory, read_template opens a
// stream over it, reads the header, then takes blocks from where the header stopped, with standard
// output captured because refusals are printed there. The fixture class works one level up: it
// writes files to a folder and calls approveToken on them, with one refusal aimed at per case.
// Under these limits a path of 256 characters or a name of 32 is already refused.
constexpr ApprovalTemplateLimits kLimits = {256, 32,
                                            "Field %s has incompatible value of size %zu\n"};

struct Read {
    TemplateHeader header;
    // Includes an incomplete block as its last entry, so that a test can look at what was filled
    // in before the text ended.
    std::vector<ApproverBlock> blocks;
    // Starts true, so that the loop over blocks can begin and a reading of no blocks counts as
    // complete.
    bool last_complete = true;
    std::string out;
};

// Reads the header and up to `blocks` approver blocks from the text.
Read read_template(const std::string &text, unsigned blocks) {
    Read r;
    // The stream reads straight from this buffer, so it must be writable and must live until
    // fclose.
    std::string copy = text;
    FILE *f = fmemopen(copy.data(), copy.size(), "r");
    testing::internal::CaptureStdout();
    // Comes before the blocks because both readers share the stream position: a block starts
    // wherever the header left off.
    read_template_header(f, kLimits, &r.header);
    // Ends after the first incomplete block: with two asked for and the text cut in the first,
    // `blocks` gets one entry.
    for (unsigned i = 0; i < blocks && r.last_complete; ++i) {
        ApproverBlock b;
        r.last_complete = read_approver_block(f, kLimits, &b);
        r.blocks.push_back(b);
    }
    r.out = testing::internal::GetCapturedStdout();
    std::fclose(f);
    return r;
}

// No blocks are asked for, so only the header reader runs. Together the rows show that the keys
// may come in any order, that other lines are passed over and that reading stops at the third
// accepted line.
TEST(ApprovalTemplate, HeaderLineForms) {
    // Declared outside the table because its row keeps only the pointer from c_str().
    const std::string long_path = "Token File Path = " + std::string(256, 'p') +
                                  ";\nToken File Path = short;\nMulti Token File Path = m;\n"
                                  "Number of Approvals = 1;\n";
    struct Case {
        const char *text;
        const char *token, *multi;
        uint32_t approvals;
        // Counts accepted lines, not distinct keys: two token lines and one multi-token line make
        // 3 and leave approvals at 0. A refused line does not count.
        unsigned accepted;
        const char *out;
    } cases[] = {
        // A colon without blanks, " = " without a semicolon, "=" with one.
        {"Token File Path:/t/one\nMulti Token File Path = /t/multi\nNumber of Approvals=2;\n",
         "/t/one", "/t/multi", 2, 3, ""},
        {"Token File Path = /t/one;\nMulti Token File Path:/t/multi;x\nNumber of Approvals : 0x3\n",
         "/t/one", "/t/multi", 3, 3, ""},
        // An empty single-token path and other lines in between.
        {"# comment\nToken File Path = ;\n\nMulti Token File Path = m\nNumber of Approvals = 1;\n",
         "", "m", 1, 3, ""},
        // A blank before a key: the line is not a key line.
        {" Token File Path = /a;\nMulti Token File Path = m;\nNumber of Approvals = 1;\n", "", "m",
         1, 2, ""},
        // A repeated key counts again: the header ends before the count.
        {"Token File Path = a;\nToken File Path = b;\nMulti Token File Path = m;\n"
         "Number of Approvals = 5;\n",
         "b", "m", 0, 3, ""},
        // No multi-token line: read to the end, the multi path stays empty.
        {"Token File Path = a;\nNumber of Approvals = 2;\nApprover Type = 1;\n", "a", "", 2, 2, ""},
        {"Number of Approvals = 9;\nToken File Path = ;\nMulti Token File Path = m;\n", "", "m", 9,
         3, ""},
        // A path of 256 characters is refused and another line looked for.
        {long_path.c_str(), "short", "m", 1, 3,
         "Field Token File Path has incompatible value of size 256\n"},
    };
    for (const Case &c : cases) {
        Read r = read_template(c.text, 0);
        EXPECT_STREQ(r.header.token_path, c.token) << c.text;
        EXPECT_STREQ(r.header.multi_path, c.multi) << c.text;
        EXPECT_EQ(r.header.approvals, c.approvals) << c.text;
        EXPECT_EQ(r.header.accepted, c.accepted) << c.text;
        // An exact match, so the rows with an empty text also check that nothing was printed.
        EXPECT_EQ(r.out, c.out) << c.text;
    }
}

TEST(ApprovalTemplate, LongLinesAreReadInPiecesOf511) {
    const std::string path255(255, 'q');
    // The key after 511 characters starts a piece of its own.
    const std::string text = std::string(511, 'x') + "Number of Approvals = 4;\n" +
                             "Token File Path = " + path255 + ";\nMulti Token File Path = m;\n";
    // The 511 filler characters are the whole first piece, so the approvals line is found although
    // no newline stands before it. With the two path lines that makes 3, and the path of 255
    // characters is kept whole.
    Read r = read_template(text, 0);
    EXPECT_EQ(r.header.approvals, 4u);
    EXPECT_EQ(std::string(r.header.token_path), path255);
    EXPECT_EQ(r.header.accepted, 3u);
    // A value running past its piece ends there.
    const std::string cut = "Multi Token File Path = " + std::string(600, 'm') + "\n";
    // The key and its " = " take 24 characters, which leaves 511 - 24 = 487 for the value, over
    // the limit of 256. The remaining 113 characters form a piece without a key, so nothing is
    // accepted.
    r = read_template(cut, 0);
    EXPECT_EQ(r.header.accepted, 0u);
    EXPECT_EQ(r.out, "Field Multi Token File Path has incompatible value of size 487\n");
}

// The two blocks give their keys in different orders. A block is complete at its third accepted
// line, which keeps the second block's lines out of the first.
TEST(ApprovalTemplate, ApproverBlocks) {
    const std::string head =
        "Token File Path = ;\nMulti Token File Path = m;\nNumber of Approvals = 2;\n";
    // The second block opens with a name of 32 characters. It is refused with a message, and the
    // block goes on to take cu1 from the next line.
    Read r =
        read_template(head +
                          "Approval File = /a/one;\nApprover Type = 0x2;\nApprover Name = co1;\n"
                          "Approver Name = " +
                          std::string(32, 'n') +
                          ";\n"
                          "Approver Name = cu1\nApprover Type=257\nApproval File:/a/two\n",
                      2);
    // Fatal, because the checks below index both blocks.
    ASSERT_EQ(r.blocks.size(), 2u);
    EXPECT_TRUE(r.last_complete);
    EXPECT_EQ(r.blocks[0].type, 2u);
    EXPECT_STREQ(r.blocks[0].name, "co1");
    EXPECT_STREQ(r.blocks[0].approval_path, "/a/one");
    // Cut to a byte, 257 (0x101) would become 1 and pass for another type.
    EXPECT_EQ(r.blocks[1].type, 257u) << "kept whole, not cut to a byte";
    EXPECT_STREQ(r.blocks[1].name, "cu1");
    EXPECT_EQ(r.out, "Field Approver Name has incompatible value of size 32\n");
    // A block cut by the end of the file.
    r = read_template(head + "Approver Type = 1;\nApprover Name = co1;\n", 2);
    // Two of the three lines came before the end of the text, so the count stays at 2.
    EXPECT_FALSE(r.last_complete);
    EXPECT_EQ(r.blocks.back().accepted, 2u);
}

TEST(ApprovalTemplate, ValueHelpers) {
    EXPECT_EQ(atox('0'), 0);
    EXPECT_EQ(atox('f'), 15);
    EXPECT_EQ(atox('F'), 15);
    EXPECT_EQ(atox('g'), -1);
    EXPECT_EQ(template_number("12"), 12u);
    EXPECT_EQ(template_number("0x1f"), 31u);
    // Without the 0x prefix letters are not taken as hex digits, which would give 2748 here.
    EXPECT_EQ(template_number("abc"), 0u);
    // The blanks, colon and equals sign in front are skipped, and the semicolon ends the value.
    char v1[] = " := value;rest";
    EXPECT_STREQ(retString(v1), "value");
    char v2[] = ";x";
    EXPECT_STREQ(retString(v2), "");
    char v3[] = "\n";
    EXPECT_STREQ(retString(v3), "");
}

// approveToken with files of its own: every refusal before a request.
class ApproveTokenFiles : public ::testing::Test {
  protected:
    // Writes the bytes unchanged and returns the full path, which a case can use both in its
    // template and in the expected message. A second call with the same name replaces the content.
    std::string put(const std::string &name, const std::string &bytes) {
        std::string path = dir_.file(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Writes the template, runs the command on it and returns what it printed. These refusals
    // still return 0, so the printed text is what tells them apart.
    std::string run(const std::string &template_text) {
        std::string path = put("template.txt", template_text);
        std::vector<std::string> words{"Zym3Util", "approveToken", "-af", path};
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        testing::internal::CaptureStdout();
        EXPECT_EQ(approveToken(static_cast<int>(argv.size()), argv.data()), 0u);
        return testing::internal::GetCapturedStdout();
    }
    aw::TempDir dir_{"aw-approval"};
};

// A token takes 80 bytes and an approval 256: 160 bytes are two whole tokens, 100 are no whole
// number of them and 40 are half of one. A row need not be valid beyond the check it aims at, so
// those on token files and approval counts carry no approver block.
TEST_F(ApproveTokenFiles, RefusalsBeforeSending) {
    const std::string tokens160 = put("two.tok", std::string(160, 't'));
    const std::string tokens100 = put("bad.tok", std::string(100, 't'));
    const std::string empty = put("empty.tok", "");
    const std::string token40 = put("short.tok", std::string(40, 't'));
    const std::string approval = put("approval.bin", std::string(256, 'a'));
    const std::string short_approval = put("short.bin", std::string(100, 'a'));
    // With `single` empty the command skips the single token and goes on to the multi-token file.
    auto header = [](const std::string &single, const std::string &multi, const std::string &m) {
        return "Token File Path = " + single + ";\nMulti Token File Path = " + multi +
               ";\nNumber of Approvals = " + m + ";\n";
    };
    // Takes the type as text, so that a row can give numbers outside the accepted types or too
    // large for a byte.
    auto block = [](const std::string &type, const std::string &name, const std::string &file) {
        return "Approver Type = " + type + ";\nApprover Name = " + name +
               ";\nApproval File = " + file + ";\n";
    };
    // The expected texts are whole outputs. The row with 0x2 approvals has one block, hence 1/2;
    // the row without a multi-token line has an empty path, hence nothing after "failed to open".
    struct Case {
        std::string text, out;
    } cases[] = {
        {header("", tokens100, "1"), "approveToken(): Invalid Token Size: 100\n"},
        {header(token40, tokens160, "1"), "failed to read token from " + token40 + "\n"},
        {header("", empty, "1"), "number of tokens in the file should be between 1 to 32"},
        {header("", tokens160, "9"), "number of approvals in the file should be between 1 to 8"},
        {header("", tokens160, "0"), "number of approvals in the file should be between 1 to 8"},
        {"Token File Path = ;\nNumber of Approvals = 1;\n", "failed to open \n"},
        {header("", tokens160, "0x2") + block("1", "co1", approval),
         "Failed to read Approver DetailsCould only read 1/2 approvers info\n"},
        {header("", tokens160, "1") + block("3", "co1", approval), "Invalid User Type for co1\n"},
        {header("", tokens160, "1") + block("257", "cu1", approval), "Invalid User Type for cu1\n"},
        {header("", tokens160, "1") + block("0", "cu1", approval), "Invalid User Type for cu1\n"},
        {header("", tokens160, "1") + block("2", "cu1", short_approval),
         "failed to read approval from " + short_approval + "\n"},
        {header("", tokens160, "1") + block("2", "cu1", dir_.file("none")),
         "failed to open " + dir_.file("none") + "\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(run(c.text), c.out) << c.text;
}

// Calls the command directly, since run() would first write the template and expects status 0.
// Here the status has all its bits set.
TEST_F(ApproveTokenFiles, MissingTemplate) {
    std::vector<std::string> words{"Zym3Util", "approveToken", "-af", dir_.file("none")};
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    testing::internal::CaptureStdout();
    EXPECT_EQ(approveToken(4, argv.data()), 0xFFFFFFFFu);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to open file: " + dir_.file("none") + "\n");
}

// The shared fixtures: the template reads whole, and its token file holds
// three whole tokens.
TEST(ApprovalTemplate, SharedFixtures) {
    // The file names inside the template are relative, so this folder is put in front of them
    // before they are opened.
    const std::string dir = AW_QUORUM_FIXTURES;
    FILE *f = std::fopen((dir + "/approval.template").c_str(), "r");
    ASSERT_NE(f, nullptr);
    TemplateHeader h;
    read_template_header(f, kLimits, &h);
    EXPECT_EQ(h.accepted, 3u);
    EXPECT_STREQ(h.multi_path, "tokens.bin");
    EXPECT_EQ(h.approvals, 2u);
    // The names stand in the order of the blocks in the file, as both are read from the same
    // stream.
    for (const char *name : {"cu1", "co1"}) {
        ApproverBlock b;
        EXPECT_TRUE(read_approver_block(f, kLimits, &b));
        EXPECT_STREQ(b.name, name);
        // Opened at its end, the file's position is its size. A file that did not open gives -1,
        // so a missing one fails the check too.
        std::ifstream approval(dir + "/" + b.approval_path, std::ios::binary | std::ios::ate);
        EXPECT_EQ(approval.tellg(), 256);
    }
    std::fclose(f);
    std::ifstream tokens(dir + "/tokens.bin", std::ios::binary | std::ios::ate);
    EXPECT_EQ(tokens.tellg(), 240);
}

// The management shell's limits: a long path is cut to 255 characters and
// accepted; a long approver name ends the block at once, so a later
// block's lines are not taken for this one.
TEST(ApprovalTemplate, CutPathsAndEndOnLongName) {
    // Same sizes as kLimits, but with its own message wording, which has to come back in the
    // output exactly as given here.
    ApprovalTemplateLimits limits = {256, 32, "Filed %s has incompatible value of size %zu\n"};
    limits.cut_paths = true;
    limits.end_on_long_name = true;
    std::string text = "Multi Token File Path = " + std::string(300, 'm') +
                       ";\nToken File Path = ;\nNumber of Approvals = 1;\n"
                       "Approver Type = 2;\nApprover Name = " +
                       std::string(32, 'n') +
                       ";\nApprover Name = short;\nApproval File = " + std::string(256, 'f') +
                       ";\n";
    FILE *f = fmemopen(text.data(), text.size(), "r");
    TemplateHeader h;
    ApproverBlock b;
    testing::internal::CaptureStdout();
    read_template_header(f, limits, &h);
    const bool complete = read_approver_block(f, limits, &b);
    const std::string out = testing::internal::GetCapturedStdout();
    std::fclose(f);
    // The cut path counts as an accepted line, so the header ends at 3 and leaves the stream at
    // the first approver line.
    EXPECT_EQ(h.accepted, 3u);
    EXPECT_EQ(std::string(h.multi_path), std::string(255, 'm'));
    EXPECT_FALSE(complete);
    EXPECT_TRUE(b.name_refused);
    // Only the type line was accepted; the refused name ended the block before "short" and the
    // approval path were looked at.
    EXPECT_EQ(b.accepted, 1u);
    // The name's message is the only one: cutting the path of 300 characters prints nothing.
    EXPECT_EQ(out, "Filed Approver Name has incompatible value of size 32\n");
}

}  // namespace
}  // namespace keytest

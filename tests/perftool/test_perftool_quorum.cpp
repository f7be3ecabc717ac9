// approveToken and the flow's file rules on templates, token and approval
// files in a temporary folder: every refusal here stops before anything
// is sent, so no HSM is needed. Texts are the tool's own, written out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "output_capture.h"
#include "quorum_flow.h"
#include "temp_dir.h"
#include "request_capture.h"
#include "transport_fixture.h"
#include "zym2_users.h"

using namespace perftool;
using aw::TempDir;
using perftest::OutputCapture;

namespace {

const char kDescription[] =
    "\nDescription\n===========\nApproves an MxN protected service identified by Token\n"
    "Syntax: approveToken -h -af <approval-template-file> \n"
    "Where: -h   displays this information   \n       -af  approval blob file\n";

class ApproveToken : public testing::Test {
  protected:
    void write(const std::string &name, const std::string &bytes) {
        std::ofstream(dir_.file(name), std::ios::binary) << bytes;
    }
    // A template over the folder's files with `approvals` and the blocks.
    std::string make_template(const std::string &approvals, const std::string &blocks,
                              const std::string &multi = "tokens.bin",
                              const std::string &single = "") {
        std::string t = "Token File Path = " + (single.empty() ? "" : dir_.file(single)) + ";\n";
        if (!multi.empty()) t += "Multi Token File Path = " + dir_.file(multi) + ";\n";
        t += "Number of Approvals = " + approvals + ";\n" + blocks;
        write("t.t", t);
        return dir_.file("t.t");
    }
    std::string block(int type, const std::string &name, const std::string &file) {
        return "Approver Type = " + std::to_string(type) + ";\nApprover Name = " + name +
               ";\nApproval File = " + dir_.file(file) + ";\n";
    }
    // approveToken on `args` after "pacerate approveToken": result and text;
    // the shared template reader's own lines go to standard output.
    std::pair<int32_t, std::string> run(std::vector<std::string> args) {
        std::vector<const char *> argv{"pacerate", "approveToken"};
        for (const std::string &a : args) argv.push_back(a.c_str());
        OutputCapture capture;
        testing::internal::CaptureStdout();
        int32_t rc = approveToken(static_cast<int>(argv.size()), argv.data(), 0);
        std::fflush(stdout);
        reader_text_ = testing::internal::GetCapturedStdout();
        return {rc, capture.text()};
    }
    std::string reader_text_;
    TempDir dir_{"aw-quorum"};
};

TEST_F(ApproveToken, ArgumentRows) {
    const std::string long_path(256, 'a');
    struct Row {
        std::vector<std::string> args;
        std::string text;
    } rows[] = {
        {{"-h"}, kDescription},
        {{}, kDescription},
        {{"-x"}, kDescription},
        {{"-af", long_path},
         std::string("-af argument is too large, expecting max 255 char\n") + kDescription},
    };
    for (const Row &r : rows) {
        auto [rc, text] = run(r.args);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(text, r.text);
    }
    // One character shorter is a path: the template is looked for.
    const std::string longest(255, 'a');
    auto [rc, text] = run({"-af", longest});
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(text, "Failed to open file: " + longest + "\n");
}

TEST_F(ApproveToken, TemplateRefusals) {
    write("tokens.bin", std::string(80, '\x01'));
    write("a1", std::string(256, 'x'));
    const std::string good = make_template("1", block(1, "cu1", "a1"));
    // A planted link to a good template, another user's file (not
    // testable without privileges) and no file all read as absent.
    ASSERT_EQ(symlink(good.c_str(), dir_.file("link.t").c_str()), 0);
    for (const std::string &path : {dir_.file("link.t"), dir_.file("none.t"), dir_.path()}) {
        auto [rc, text] = run({"-af", path});
        EXPECT_EQ(rc, -1) << path;
        EXPECT_EQ(text, "Failed to open file: " + path + "\n");
    }
}

TEST_F(ApproveToken, FileAndLimitRowsReturnNonZero) {
    write("a1", std::string(256, 'x'));
    write("short", std::string(100, 'x'));
    write("one.tok", std::string(80, '\x02'));
    const std::string name32(32, 'n');
    struct Row {
        const char *what;
        size_t token_bytes;
        std::string approvals, blocks, multi, single;
        int32_t rc;
        std::string text;  // with "@" standing for the folder
    } rows[] = {
        {"2600 token bytes", 2600, "1", block(1, "cu1", "a1"), "tokens.bin", "", -1,
         "approveToken(): Invalid Token Size: 2600\n"},
        {"21 approvals", 160, "21", block(1, "cu1", "a1"), "tokens.bin", "", -1,
         " number of approvals in the file is more than 20\n"},
        {"33 tokens", 33 * 80, "1", block(1, "cu1", "a1"), "tokens.bin", "", -1,
         " number of tokens in the file is more than 32\n"},
        {"no multi-token path", 80, "1", block(1, "cu1", "a1"), "", "one.tok", 0x44400115,
         "failed to open \n"},
        {"single token missing", 80, "1", block(1, "cu1", "a1"), "tokens.bin", "gone.tok", -1,
         "failed to open @/gone.tok\n"},
        {"approver type 3", 80, "1", block(3, "cu1", "a1"), "tokens.bin", "", -1,
         "Invalid User Type 3 for cu1\n"},
        {"short approval", 80, "1", block(1, "cu1", "short"), "tokens.bin", "", -1,
         "failed to read approval from @/short\n"},
        {"missing approval", 80, "1", block(2, "co1", "nofile"), "tokens.bin", "", -1,
         "failed to open @/nofile\n"},
        {"32-character name", 80, "1", block(1, name32, "a1"), "tokens.bin", "", -1,
         "Failed to read Approver Details\nCould only read 2/3 fields for tok 1/1"},
        {"0x2 approvals, one block", 80, "0x2", block(1, "cu1", "a1"), "tokens.bin", "", -1,
         "Failed to read Approver Details\nCould only read 1/2 approvers info\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        write("tokens.bin", std::string(r.token_bytes, '\x01'));
        const std::string path = make_template(r.approvals, r.blocks, r.multi, r.single);
        auto [rc, text] = run({"-af", path});
        std::string want = r.text;
        for (size_t at; (at = want.find('@')) != std::string::npos;)
            want.replace(at, 1, dir_.path());
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(text, want);
        EXPECT_EQ(reader_text_, r.what == std::string("32-character name")
                                    ? "Field Approver Name has incompatible value of size 32\n"
                                    : "");
    }
}

TEST(OwnedFile, OnlyThisUsersRegularFiles) {
    TempDir dir("aw-owned");
    const std::string key = dir.file("k");
    std::ofstream(key) << "x";
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    ASSERT_EQ(symlink(key.c_str(), dir.file("l").c_str()), 0);
    struct Row {
        std::string path;
        mode_t mode;
        bool private_only, opens;
    } rows[] = {
        {key, 0600, true, true},
        {key, 0644, true, false},
        {key, 0640, true, false},
        {key, 0644, false, true},
        {dir.file("l"), 0600, true, false},
        {dir.path(), 0700, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path + " " + std::to_string(r.mode));
        if (r.path == key) ASSERT_EQ(chmod(key.c_str(), r.mode), 0);
        FILE *f = open_owned_file(r.path.c_str(), r.private_only);
        EXPECT_EQ(f != nullptr, r.opens);
        if (f) std::fclose(f);
    }
}

// A page call that answers 183 reports the size the whole list needs, which
// may exceed the page just allocated (tokens made between the size probe
// and the fetch): only the bytes the page holds are printed.
class ListTokensPages : public TransportTest {};

TEST_F(ListTokensPages, PageGrownSinceTheProbeIsReadWithinItsBuffer) {
    start();
    // Reply word, then bytes 12-15 the size and 16-19 the count of the
    // reply fields (the word counts as their first four bytes).
    auto answer = [](uint32_t word, uint32_t size, uint32_t count, Bytes page) {
        Bytes b = Layout(20).be32(0, word).be32(12, size).be32(16, count);
        b.insert(b.end(), page.begin(), page.end());
        fake::Action a;
        a.payload = b;
        return a;
    };
    Bytes entry(ZYM2_TOKEN_INFO_HEAD, 0);  // one token, no approvals yet
    entry[0] = 0x01;
    daemon().script({}, answer(183, ZYM2_TOKEN_INFO_HEAD, 1, {}));
    daemon().script({}, answer(183, 40 * ZYM2_TOKEN_INFO_HEAD, 40, entry));
    daemon().script({}, answer(0, 0, 0, {}));
    const char *args[] = {"pacerate", "listTokens"};
    OutputCapture capture;
    testing::internal::CaptureStdout();
    const int32_t pages = listTokens(2, args, 0);
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(printed.find("-------- Token - 2 "), std::string::npos) << printed;
    EXPECT_NE(printed.find("-------- Token - 1 "), std::string::npos) << printed;
}

}  // namespace

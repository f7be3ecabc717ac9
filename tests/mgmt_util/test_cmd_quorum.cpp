// The quorum commands of the shell against three simulated nodes with an
// officer logged in everywhere: getToken, approveToken with its template,
// delToken, listTokens, the key registrations, the time-outs and M values.
// Argument and file errors must leave the nodes without a request.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "server_table.h"
#include "shell_commands_fixture.h"
#include "zym2_msg.h"

namespace mgmttest {

namespace {

constexpr uint16_t kGetToken = 218, kApprove = 219, kList = 220, kDelete = 222, kRegister = 9,
                   kTimeouts = 224;
constexpr size_t kToken = 80;

class QuorumCommands : public ShellCommands {
  protected:
    void SetUp() override {
        ShellCommands::SetUp();
        for (int id = 0; id < 3; ++id) run_line_quiet(id, "delToken 2");
    }
    void run_line_quiet(int id, const std::string &line) {
        run("server " + std::to_string(id));
        run(line);
        run("exit");
    }
    // Requests of one opcode over the three nodes.
    uint64_t sent(uint16_t opcode) {
        uint64_t n = 0;
        for (uint32_t id = 0; id < 3; ++id) n += requests(id, MSG_CLASS_MGMT, opcode);
        return n;
    }
    size_t tokens_on(size_t node) {
        size_t n = 0;
        sim_->node(node).edit_state(
            [&](hsmsim::HsmState &s) { n = s.partition(s.own_partition()).quorum.tokens.size(); });
        return n;
    }
    std::string path(const std::string &name) { return dir_->file(name); }

    // An approval template over the files the test wrote.
    std::string write_template(const std::string &name, const std::string &single,
                               const std::string &multi, const std::string &approvals,
                               const std::vector<std::string> &blocks) {
        std::string text = "Token File Path = " + single + ";\nMulti Token File Path = " + multi +
                           ";\nNumber of Approvals = " + approvals + ";\n";
        for (const std::string &b : blocks) text += b;
        write_bytes(path(name), text);
        return path(name);
    }
    static std::string block(const std::string &type, const std::string &name,
                             const std::string &file) {
        return "Approver Type = " + type + ";\nApprover Name = " + name +
               ";\nApproval File = " + file + ";\n";
    }
};

uint32_t be32(const std::string &bytes, size_t at) {
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + at);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Argument rows: the line, in server mode or not, and what it prints;
// none of them sends a token request.
TEST_F(QuorumCommands, GetTokenArgumentRowsSendNothing) {
    struct Row {
        bool server;
        std::string line, printed;
    } rows[] = {
        {false, "getToken 5 co_admin T", "Specify Key for CU services\n"},
        {true, "getToken 6 co_admin T", "Specify Key for CU services\n"},
        {false, "getToken 3 co_admin T 7", "\nKey is not required for CO services\n"},
        {false, "getToken 11 co_admin T", "Invalid MxN Service\n"},
        {true, "getToken 3 co_admin T -flags 2",
         "Invalid Flag\n4 - Clean timed out tokens if there are no free tokens\n"},
        {false, "getToken 1 co_admin T",
         "Cannot getToken for service 1 in global mode\nGlobal mode does not support "
         "BACKUP_BY_CO and CLONING services\n"},
        {false, "getToken 3 co_admin /no/such/dir/t",
         "getToken on 3 nodes\nUnable to open file "
         "/no/such/dir/t\n"},
        {true, "getToken 3 co_admin /no/such/dir/t", "Unable to open file /no/such/dir/t\n"},
    };
    const uint64_t before = sent(kGetToken);
    for (const Row &r : rows) {
        if (r.server) run("server 1");
        EXPECT_EQ(run(r.line), r.printed) << r.line;
        if (r.server) run("exit");
    }
    EXPECT_EQ(sent(kGetToken), before);
}

// Service 1 is refused in global mode only; in server mode the token
// replaces what the file held and the flag 4 is sent as given.
TEST_F(QuorumCommands, ServerModeGetTokenWritesTheFile) {
    const std::string file = path("server.tok");
    write_bytes(file, std::string(500, 'x'));
    run("server 2");
    std::string out = run("getToken 1 co_admin " + file + " -flags 4");
    EXPECT_EQ(out.rfind("getToken success\n", 0), 0u) << out;
    const std::string bytes = read_bytes(file);
    ASSERT_EQ(bytes.size(), kToken);
    EXPECT_EQ(be32(bytes, 4), 2u) << "the token names node 2";
    EXPECT_EQ(tokens_on(2), 1u);
}

// With server 0 absent, the first server written (1) truncates the file
// and server 2 appends: exactly their two tokens, whatever it held.
TEST_F(QuorumCommands, GlobalGetTokenWithoutServer0) {
    amberw::ServerConn *s0 = server(0);
    amberw::disconnect_server(s0);
    amberw::kst_servers[0] = nullptr;
    amberw::free_server_conn(s0);
    const std::string file = path("global.tok");
    write_bytes(file, std::string(1000, 'x'));
    std::string out = run("getToken 3 co_admin " + file);
    EXPECT_EQ(out.rfind("getToken on 2 nodes\ngetToken success on server 1(127.0.0.1)\n", 0), 0u)
        << out;
    EXPECT_TRUE(has(out, "getToken success on server 2(127.0.0.1)\n")) << out;
    const std::string bytes = read_bytes(file);
    ASSERT_EQ(bytes.size(), 2 * kToken);
    EXPECT_EQ(be32(bytes, 4), 1u);
    EXPECT_EQ(be32(bytes, kToken + 4), 2u);
}

// Template rows: each is refused with its message before anything is sent.
TEST_F(QuorumCommands, ApprovalTemplateRowsSendNothing) {
    const std::string approval = path("approval.sig");
    write_bytes(approval, std::string(256, 's'));
    const std::string one = path("one.tok"), two = path("two.tok");
    write_bytes(one, std::string(kToken, 't'));
    write_bytes(two, std::string(2 * kToken, 't'));
    const std::string tok33 = path("33.tok"), tok100 = path("100.tok"), tok81 = path("81.tok");
    write_bytes(tok33, std::string(33 * kToken, 't'));
    write_bytes(tok100, std::string(100, 't'));
    write_bytes(tok81, std::string(81, 't'));
    const std::string ok = block("2", "co_admin", approval);
    struct Row {
        bool server;
        std::string single, multi, approvals;
        std::vector<std::string> blocks;
        std::string printed;
    } rows[] = {
        {true, "", two, "9", {ok}, "number of approvals in the file should be between 1 to 8\n"},
        {true, "", tok33, "1", {ok}, "number of tokens in the file should be between 1 to 32\n"},
        {true, "", tok100, "1", {ok}, "approvetoken_cmd_end_func(): Invalid Token Size: 100\n"},
        {true, "", two, "0", {ok}, "approveToken failed: invalid inputs\n"},
        {true, "", "", "1", {ok}, "approveToken failed: invalid inputs\n"},
        {true,
         "",
         two,
         "1",
         {block("2", std::string(32, 'n'), approval)},
         "Filed Approver Name has incompatible value of size 32\n"},
        {true, "", two, "0x3", {ok, ok}, "Failed to read approver details\n"},
        {true,
         "",
         two,
         "1",
         {block("3", "co_admin", approval)},
         "Invalid User Type for co_admin\n"},
        {true,
         "",
         two,
         "1",
         {block("1", "cu_user", path("missing.sig"))},
         "failed to open " + path("missing.sig") + "\n"},
        {false, one, two, "1", {ok}, "Token File Input not required for Global mode\n"},
        {true,
         path("none.tok"),
         two,
         "1",
         {ok},
         "approveToken failed: unable to open '" + path("none.tok") + "'\n"},
    };
    const uint64_t before = sent(kApprove);
    int n = 0;
    for (const Row &r : rows) {
        const std::string t =
            write_template("t" + std::to_string(n++), r.single, r.multi, r.approvals, r.blocks);
        if (r.server) run("server 0");
        EXPECT_EQ(run("approveToken " + t), r.printed) << t << "\n" << read_bytes(t);
        if (r.server) run("exit");
    }
    EXPECT_EQ(sent(kApprove), before);
}

// A single-token file of 81 bytes is not one token: the multi-token file's
// token is approved instead. With an 80-byte single file and one token in
// the multi file, the single token is used and named.
TEST_F(QuorumCommands, SingleTokenFileInServerMode) {
    const std::string real = path("real.tok");
    run("server 0");
    ASSERT_EQ(run("getToken 3 co_admin " + real).rfind("getToken success", 0), 0u);
    const std::string approval = path("a.sig");
    write_bytes(approval, std::string(256, 's'));
    const std::string single81 = path("single81.tok");
    write_bytes(single81, read_bytes(real) + "x");
    const std::string t81 =
        write_template("t81", single81, real, "1", {block("2", "co_admin", approval)});
    EXPECT_EQ(run("approveToken " + t81), "approveToken success\n");
    const std::string other = path("other.tok");
    write_bytes(other, std::string(kToken, 'z'));
    const std::string t80 =
        write_template("t80", real, other, "1", {block("1", "cu_user", approval)});
    EXPECT_EQ(run("approveToken " + t80), "using the token " + real + "\napproveToken success\n");
    std::string listed = run("listTokens");
    EXPECT_TRUE(has(listed, "co_admin")) << listed;
    EXPECT_TRUE(has(listed, "cu_user")) << listed;
    EXPECT_TRUE(has(listed, "\nlistTokens success\n")) << listed;
}

// The whole cycle: the officer's quorum key registered on every node, one
// token per node in one file, an approval per node's token signed on the
// host with OpenSSL, approved on all nodes, and every list names the
// approver.
TEST_F(QuorumCommands, MOfNCycleOnAllNodes) {
    const std::string key = path("q.key"), pub = path("q.pub"), text = path("q.txt"),
                      text_sig = path("q.sig");
    write_rsa_key(key, pub);
    const std::string phrase = "quorum key of co_admin";
    write_bytes(text, phrase);
    auto sig = sign_sha256(key, reinterpret_cast<const uint8_t *>(phrase.data()), phrase.size());
    write_bytes(text_sig, std::string(sig.begin(), sig.end()));
    answer("y\n");
    std::string out = run("registerQuorumPubKey CO co_admin " + text + " " + text_sig + " " + pub);
    EXPECT_TRUE(has(out, "registerQuorumPubKey on 3 nodes\n")) << out;
    for (int id = 0; id < 3; ++id)
        EXPECT_TRUE(has(out, "registerQuorumPubKey success on server " + std::to_string(id) + "("))
            << out;

    const std::string tokens = path("all.tok");
    out = run("getToken 3 co_admin " + tokens);
    const std::string bytes = read_bytes(tokens);
    ASSERT_EQ(bytes.size(), 3 * kToken) << out;
    std::vector<std::string> blocks;
    for (int i = 0; i < 3; ++i) {
        auto s =
            sign_sha256(key, reinterpret_cast<const uint8_t *>(bytes.data() + i * kToken), kToken);
        const std::string f = path("approval" + std::to_string(i));
        write_bytes(f, std::string(s.begin(), s.end()));
        blocks.push_back(block("2", "co_admin", f));
    }
    const std::string t = write_template("cycle", "", tokens, "3", blocks);
    out = run("approveToken " + t);
    EXPECT_EQ(out,
              "Approve token on 3 nodes\napproveToken success on server 0(127.0.0.1)\n"
              "approveToken success on server 1(127.0.0.1)\n"
              "approveToken success on server 2(127.0.0.1)\n");
    for (size_t node = 0; node < 3; ++node) {
        sim_->node(node).edit_state([&](hsmsim::HsmState &s) {
            const auto &toks = s.partition(s.own_partition()).quorum.tokens;
            ASSERT_EQ(toks.size(), 1u);
            ASSERT_EQ(toks[0].approvers.size(), 1u) << "only the node's own signature counts";
            EXPECT_EQ(toks[0].approvers[0].second, "co_admin");
        });
    }
    out = run("listTokens");
    for (int id = 0; id < 3; ++id)
        EXPECT_TRUE(has(out, "    Server " + std::to_string(id) + "(127.0.0.1)\n")) << out;
    EXPECT_TRUE(has(out, "co_admin")) << out;
    EXPECT_TRUE(has(out, "\nlistTokens success\n")) << out;
}

// A node that says more tokens follow but hands over none gives the list
// no way forward: asking again from the same index would never end, so
// the page is a failure and nothing further is asked.
TEST_F(QuorumCommands, ListPageWithoutEntriesEndsTheList) {
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{MSG_CLASS_MGMT, kList};
    f.hsm_status = 183;
    f.patches = {{16, {0, 0, 0, 0}}};  // the page's entry count
    f.times = 3;
    sim_->node(0).faults().add(f);
    const uint64_t before = requests(0, MSG_CLASS_MGMT, kList);
    run("server 0");
    const std::string out = run("listTokens");
    sim_->node(0).faults().clear();
    EXPECT_EQ(requests(0, MSG_CLASS_MGMT, kList), before + 1) << out;
    EXPECT_TRUE(has(out, "Error message: ")) << out;
    EXPECT_FALSE(has(out, "listTokens success")) << out;
    EXPECT_FALSE(has(out, "Num of tokens")) << out;
}

// A page saying more follow reports the length still needed, which may be
// far beyond the page: only the page itself is read back.
TEST_F(QuorumCommands, ListPageLengthBeyondThePage) {
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{MSG_CLASS_MGMT, kList};
    f.hsm_status = 183;
    f.patches = {{12, {0, 1, 0, 0}}, {16, {0, 0, 0, 255}}};  // 65536 bytes, 255 entries
    sim_->node(0).faults().add(f);
    run("server 0");
    const std::string out = run("listTokens");
    sim_->node(0).faults().clear();
    EXPECT_TRUE(has(out, "\nlistTokens success\n")) << out;
}

// delToken: a token file goes to each node as that node's own token; -k 0
// sends a type-0 delete in server mode and nothing in global mode.
TEST_F(QuorumCommands, DeleteTokenForms) {
    const std::string tokens = path("del.tok");
    run("getToken 3 co_admin " + tokens);
    ASSERT_EQ(read_bytes(tokens).size(), 3 * kToken);
    for (size_t node = 0; node < 3; ++node) ASSERT_EQ(tokens_on(node), 1u);
    EXPECT_EQ(run("delToken " + tokens),
              "Delete token on 3 nodes\ndelToken success on server 0(127.0.0.1)\n"
              "delToken success on server 1(127.0.0.1)\n"
              "delToken success on server 2(127.0.0.1)\n");
    for (size_t node = 0; node < 3; ++node) EXPECT_EQ(tokens_on(node), 0u);

    // A file holding only node 0's token: node 1 has none, the command ends.
    run("getToken 3 co_admin " + tokens);
    write_bytes(tokens, read_bytes(tokens).substr(0, kToken));
    EXPECT_EQ(run("delToken " + tokens),
              "Delete token on 3 nodes\ndelToken success on server 0(127.0.0.1)\nImproper token\n");
    EXPECT_EQ(tokens_on(0), 0u);
    EXPECT_EQ(tokens_on(1), 1u);

    uint64_t before = sent(kDelete);
    const std::string f81 = path("81.tok");
    write_bytes(f81, std::string(81, 't'));
    EXPECT_EQ(run("delToken " + f81), "Improper token\n");
    EXPECT_EQ(run("delToken -k 0"), "Delete token on 3 nodes\nImproper token\n");
    EXPECT_EQ(sent(kDelete), before);
    run("server 1");
    // Sent as a type-0 delete without tokens: the node finds none to delete.
    EXPECT_EQ(run("delToken -k 0"),
              "delToken failed: HSM Error: Key/Token not found or Invalid key-handle/token is "
              "passed to this operation\n");
    EXPECT_EQ(run("delToken 2"), "delToken success\n");
    EXPECT_EQ(sent(kDelete), before + 2);
    EXPECT_EQ(tokens_on(1), 0u);
}

// The registrations' refusals: user types, key sizes, signature and text
// lengths; a CAUTION answered "n" sends nothing.
TEST_F(QuorumCommands, KeyRegistrationRows) {
    const std::string key = path("r.key"), pub = path("r.pub");
    write_rsa_key(key, pub);
    const std::string small = path("small.key");
    {
        EVP_PKEY *k = EVP_RSA_gen(1024);
        FILE *f = std::fopen(small.c_str(), "w");
        PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        EVP_PKEY_free(k);
    }
    const std::string text = path("t.txt"), t246 = path("t246.txt"), sig = path("s.sig"),
                      sig255 = path("s255.sig");
    write_bytes(text, "verify me");
    write_bytes(t246, std::string(246, 'v'));
    write_bytes(sig, std::string(256, 's'));
    write_bytes(sig255, std::string(255, 's'));
    const std::string caution = amberw::warning;
    const std::string ask = "\nDo you want to continue(y/n)?";
    struct Row {
        std::string line, answers, printed;
    } rows[] = {
        {"registerMofnPubKey co tag co_admin " + key, "",
         "registerMofnPubKey failed: invalid user type, supported user types are CO/CU\n"},
        {"registerQuorumPubKey Co co_admin " + text + " " + sig + " " + pub, "",
         "registerQuorumPubKey failed: invalid user type, supported user types are CO/CU\n"},
        {"registerMofnPubKey CO tag co_admin " + key, "n\n",
         caution + ask + "Operation cancelled.\n"},
        {"registerMofnPubKey CO tag co_admin " + small, "y\n",
         caution + ask + "\n\tInvalid modulus length\n"},
        {"registerMofnPubKey CU tag cu_user " + pub, "y\n",
         caution + ask + "\n\t NULL/Invalid key in " + pub + "\n"},
        {"registerQuorumPubKey CO co_admin " + text + " " + sig255 + " " + pub, "y\n",
         caution + ask + "\nregisterQuorumPubKey failed: Invalid signature length\n"},
        {"registerQuorumPubKey CO co_admin " + t246 + " " + sig + " " + pub, "y\n",
         caution + ask + "\nregisterQuorumPubKey failed: Error in " + t246 + "\n"},
    };
    const uint64_t before = sent(kRegister);
    for (const Row &r : rows) {
        answer(r.answers);
        EXPECT_EQ(run(r.line), r.printed) << r.line;
    }
    EXPECT_EQ(sent(kRegister), before);
}

// registerMofnPubKey signs the tag with the key file: the node checks the
// signature against the key block, so a success proves both.
TEST_F(QuorumCommands, MofnKeyRegistersInServerMode) {
    const std::string key = path("m.key"), pub = path("m.pub");
    write_rsa_key(key, pub);
    run("server 0");
    answer("y\n");
    std::string out = run("registerMofnPubKey CU tag-of-cu cu_user " + key);
    EXPECT_EQ(out, std::string(amberw::warning) +
                       "\nDo you want to continue(y/n)?registerMofnPubKey success for cu_user\n");
}

// The time-out rows: what is refused before sending, and the flags sent.
TEST_F(QuorumCommands, TokenTimeoutRows) {
    const uint64_t before = sent(kTimeouts);
    EXPECT_EQ(run("setTokenTimeout"),
              "setTokenTimeout [CreationTimeout] [-a ApprovalTimeout]\nSpecify atleast one "
              "parameter\n");
    EXPECT_EQ(run("setTokenTimeout -a 0"), "\n Invalid timeout value\n");
    EXPECT_EQ(run("setTokenTimeout 4294967295"), "\n Invalid timeout value\n");
    EXPECT_EQ(sent(kTimeouts), before);
    run("server 0");
    EXPECT_EQ(run("setTokenTimeout 30 -a 40"), "setTokenTimeout success\n");
    EXPECT_EQ(run("setTokenTimeout 50"), "setTokenTimeout success\n");
    EXPECT_EQ(run("getTokenTimeout"),
              "Token Creation Timeout: 50 sec\nToken Approval Timeout: 40 sec\n"
              "getTokenTimeout success\n");
}

// Settings in both modes against hand-written transcript: a CAUTION
// answered "n" then "y", and a node failing answered R, then I, then A.
TEST_F(QuorumCommands, SettingsTranscript) {
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{MSG_CLASS_MGMT, 163};
    f.hsm_status = 0x9B;
    f.times = 3;
    sim_->node(1).faults().add(f);
    answer("n\ny\nR\nI\nA\n");
    EXPECT_EQ(transcript({"setMValue 3 1", "setMValue 3 1", "getMValue 3", "getMValue 3",
                          "getMValue 5", "setTokenTimeout 300 -a 600", "getTokenTimeout",
                          "server 1", "getMValue 3", "getTokenTimeout", "exit"}),
              golden("quorum_settings.txt"));
}

// Key tokens: "-k" with a handle deletes the key's tokens on every node.
TEST_F(QuorumCommands, KeyTokensDeletedByKeyHandle) {
    const std::string tokens = path("key.tok");
    std::string out = run("getToken 5 co_admin " + tokens + " 77");
    const std::string bytes = read_bytes(tokens);
    ASSERT_EQ(bytes.size(), 3 * kToken) << out;
    EXPECT_EQ(be32(bytes, 12), 77u) << "the key handle at byte 8, big-endian";
    EXPECT_EQ(run("delToken -k 77"),
              "Delete token on 3 nodes\ndelToken success on server 0(127.0.0.1)\n"
              "delToken success on server 1(127.0.0.1)\n"
              "delToken success on server 2(127.0.0.1)\n");
    for (size_t node = 0; node < 3; ++node) EXPECT_EQ(tokens_on(node), 0u);
}

// After a failing node the drivers ask: Ignore leaves its tokens out of
// the file; a node found disconnected is named and skipped; Abort stops.
TEST_F(QuorumCommands, DriversAfterAFailure) {
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{MSG_CLASS_MGMT, kGetToken};
    f.hsm_status = 0x9B;
    sim_->node(1).faults().add(f);
    answer("I\nA\n");
    const std::string tokens = path("drivers.tok");
    std::string out = run("getToken 4 co_admin " + tokens);
    EXPECT_TRUE(has(out,
                    "Failed to get tokens on Server 1(127.0.0.1)\n\nRetry/Ignore/Abort?(R/I/A):"
                    "getToken success on server 2(127.0.0.1)\n"))
        << out;
    const std::string bytes = read_bytes(tokens);
    ASSERT_EQ(bytes.size(), 2 * kToken) << out;
    EXPECT_EQ(be32(bytes, 4), 0u);
    EXPECT_EQ(be32(bytes, kToken + 4), 2u);

    const std::string approval = path("d.sig");
    write_bytes(approval, std::string(256, 's'));
    const std::string t =
        write_template("drivers", "", tokens, "1", {block("2", "co_admin", approval)});
    hsmsim::AnswerFault g = f;
    g.command = hsmsim::CommandKey{MSG_CLASS_MGMT, kApprove};
    sim_->node(0).faults().add(g);
    const uint64_t before = requests(1, MSG_CLASS_MGMT, kApprove);
    out = run("approveToken " + t);
    EXPECT_EQ(out.rfind("Approve token on 3 nodes\napproveToken failed: ", 0), 0u) << out;
    EXPECT_TRUE(has(out,
                    "\napproveToken failed on server 0(127.0.0.1)\nError message: HSM Error: "
                    "Wrong user credentials are passed\n\nRetry/Ignore/Abort?(R/I/A):"))
        << out;
    EXPECT_FALSE(has(out, "server 1(")) << "aborted before server 1: " << out;
    EXPECT_EQ(requests(1, MSG_CLASS_MGMT, kApprove), before);

    amberw::disconnect_server(server(2));
    out = run("listTokens");
    EXPECT_TRUE(has(out, "    Server 1(127.0.0.1)\n")) << out;
    // Node 1 issued its token though its answer was made to fail.
    EXPECT_TRUE(has(out,
                    "\nNum of tokens = 1\nServer 2(127.0.0.1) is disconnected\n"
                    "\nlistTokens success\n"))
        << out;
}

// The answers of a Retry/Ignore/Abort question, read only after `drop`
// lost its connection: the server goes away while the question waits.
struct DropThenAnswer {
    amberw::ServerConn *drop;
    std::string text;
    size_t at = 0;
};

ssize_t drop_then_answer(void *cookie, char *buf, size_t size) {
    auto *d = static_cast<DropThenAnswer *>(cookie);
    if (d->drop) amberw::disconnect_server(d->drop);
    d->drop = nullptr;
    const size_t n = std::min(size, d->text.size() - d->at);
    std::memcpy(buf, d->text.data() + d->at, n);
    d->at += n;
    return static_cast<ssize_t>(n);
}

// The quorum drivers retry on the same server without testing its
// connection again: a server dropped while the question waited is asked
// once more (and fails again) rather than skipped as disconnected.
TEST_F(QuorumCommands, RetryDoesNotRecheckTheConnection) {
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{MSG_CLASS_MGMT, kGetToken};
    f.hsm_status = 0x9B;
    sim_->node(1).faults().add(f);
    DropThenAnswer d{server(1), "R\nI\n"};
    cookie_io_functions_t io{drop_then_answer, nullptr, nullptr, nullptr};
    FILE *in = fopencookie(&d, "r", io);
    ASSERT_NE(in, nullptr);
    amberw::set_prompt_input(in);
    const std::string out = run("getToken 4 co_admin " + path("retry.tok"));
    amberw::set_prompt_input(nullptr);
    std::fclose(in);
    sim_->node(1).faults().clear();
    const std::string failed = "Failed to get tokens on Server 1(127.0.0.1)\n";
    const size_t first = out.find(failed);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(failed, first + failed.size()), std::string::npos) << out;
    EXPECT_FALSE(has(out, "Server 1(127.0.0.1) is disconnected")) << out;
    EXPECT_TRUE(has(out, "getToken success on server 2(127.0.0.1)\n")) << out;
}

// setMValue: services 1 and 2 are refused in global mode after the
// question; in server mode any service goes to the node, which decides.
TEST_F(QuorumCommands, SetMValueServices) {
    const uint64_t before = sent(164);
    answer("y\ny\n");
    EXPECT_EQ(run("setMValue 2 1"), std::string(amberw::warning) +
                                        "\nDo you want to continue(y/n)?Cannot set m_value for "
                                        "service 2 in global mode\nGlobal mode does not support "
                                        "BACKUP_BY_CO and CLONING services\n");
    EXPECT_EQ(sent(164), before);
    run("server 0");
    run("setMValue 5 2");
    EXPECT_EQ(sent(164), before + 1);
}

}  // namespace

}  // namespace mgmttest

// The key commands of the management shell as a user types them, against
// three simulated nodes (one cluster for the suite): what each prints,
// what the nodes then hold, and what was sent (nothing, for a refused
// argument). Hand-written transcripts cover the CAUTION question and the
// fixed key's Retry/Ignore/Abort driver.
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "caution_texts.h"
#include "child_process.h"
#include "hook_tap.h"
#include "ops_common.h"
#include "ops_fixture.h"
#include "shell_lines.h"

namespace mgmttest {

namespace {

// These are the opcodes the tests count or make fail. A tap or a fault matches on them, so each
// must equal the number the commands really send.
constexpr uint16_t kKeyInfoOp = 16, kGetAttributeOp = 19, kStoreKbkOp = 217;
constexpr uint32_t kNotAuthorized = 0xA7;
// 100 fits in one byte, so provision() gives this key the value of 32 bytes 0x64.
// ModifyKeyOwnerWithTheCheckValue rebuilds that value from kKey.
constexpr uint32_t kKey = 100;

// Reads in binary so that a byte-exact comparison holds. A file that cannot be opened gives the
// same empty string as an empty file.
std::string file_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string golden(const std::string &name) {
    return file_text(std::string(AW_MGMT_GOLDEN) + "/" + name);
}

// The expected messages take their wording from the library itself, so the tests pin which status
// is reported and not how it is phrased.
std::string text_of(uint32_t status) {
    return amberw::result_to_string(static_cast<int>(status));
}

// What a confirmed command prints first. The answer is not echoed, so in the expected outputs the
// next text follows directly after the question mark.
std::string question() {
    return std::string(amberw::warning) + "\nDo you want to continue(y/n)?";
}

// Makes a node answer the next `times` requests of one management opcode with kNotAuthorized. Once
// they are used up the node answers normally again, which is why a repeated command can succeed.
hsmsim::AnswerFault failing(uint16_t opcode, int times) {
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{MSG_CLASS_MGMT, opcode};
    f.scope = hsmsim::Scope::Utility;
    f.hsm_status = kNotAuthorized;
    f.times = times;
    return f;
}

// The nodes outlive a single test, so SetUp brings them back to a known state instead of relying
// on what the previous test left: no keys, and the extra users present exactly once.
class KeyCommands : public OpsCluster {
  protected:
    void SetUp() override {
        OpsCluster::SetUp();
        // Crypto users 3..11 beside the officer (1) and cu_user (2), so a
        // key can be shared with nine.
        for (size_t i = 0; i < sim_->size(); ++i)
            sim_->node(i).edit_state([](hsmsim::HsmState &st) {
                hsmsim::Partition &p = st.partition("PARTITION_1");
                // Keys of an earlier test would change the listings and key counts, and would
                // collide with the handles provisioned again here.
                p.objects.clear();
                // The ids 3 to 11 make nine users, one more than the eight that a share request
                // keeps. The find() guard matters from the second test on, when the users already
                // exist.
                for (uint16_t id = 3; id <= 11; ++id)
                    if (!p.find(id)) {
                        hsmsim::User u;
                        u.spec = {"cu" + std::to_string(id), hsmsim::kUserCU, "cu-password1", false,
                                  id};
                        p.users.push_back(u);
                    }
            });
        connect_all();
    }

    // Puts a key straight on one simulated node, without the shell. The value is the low byte of
    // the number repeated 32 times, so key 200 holds 32 bytes of 200. A failed ASSERT leaves only
    // this helper, and the calling test runs on.
    void provision(size_t node, uint32_t number) {
        hsmsim::KeyProvision k;
        k.handle = number;
        k.key_class = 4;
        k.key_type = 31;
        k.value.assign(32, static_cast<uint8_t>(number));
        k.owner = kCuName;
        ASSERT_EQ(sim_->node(node).provision_key(k), 0u) << number;
    }
    // Gives the nodes the same handle with the same value, so the global commands find equal
    // copies everywhere.
    void provision_everywhere(uint32_t number) {
        for (size_t node = 0; node < sim_->size(); ++node) provision(node, number);
    }
    // Logs in on all three nodes, because a global command visits each of them. Only the exact
    // text "CO" selects the officer's name and password; another type gets those of cu_user.
    void login_everywhere(const char *type) {
        for (int id = 0; id < 3; ++id) {
            bool co = std::strcmp(type, "CO") == 0;
            ASSERT_EQ(login(id, type, co ? kCoName : kCuName, co ? kCoPassword : kCuPassword), 0)
                << last_out_;
        }
    }
    // Each call starts a new shell at the global prompt, so server mode does not carry over, while
    // the logins made beforehand do. Command lines and answers to questions are passed separately:
    // a command that asks nothing uses up no answer.
    std::string run(const std::vector<std::string> &lines, const std::string &answers = "") {
        ShellLines shell;
        return shell.run(lines, answers);
    }
    // The count runs on over the whole log, including earlier tests, so a caller takes a value
    // before its command and compares against that.
    uint64_t requests(uint32_t node, uint16_t opcode) {
        return sim_->log().count(node, MSG_CLASS_MGMT, opcode).requests;
    }
    // Finds a key by the low 17 bits of its handle and returns null when the node has none. The
    // listing sits in a static vector that the next call overwrites, so a returned pointer must be
    // looked up again after each change and never kept across two calls.
    const hsmsim::ObjectListing *object(size_t node, uint32_t number) {
        static std::vector<hsmsim::ObjectListing> kept;
        kept = sim_->node(node).objects();
        for (const auto &o : kept)
            if ((o.handle & 0x1FFFF) == number) return &o;
        return nullptr;
    }
};

// Refused arguments end the command before anything is sent; a CAUTION is
// asked only where the refusal comes after it.
TEST_F(KeyCommands, RefusedArgumentsSendNothing) {
    // A login and an existing key remove the other reasons to fail, so a refusal in the rows below
    // can only come from the argument.
    login_everywhere("CU");
    provision_everywhere(kKey);
    const std::string key_file = dir_->file("fixed.key");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a command reads it.
    std::ofstream(key_file) << "0123456789abcdef0123456789abcdef";
    const std::string usage = "\nstoreFixedKey failed: Invalid params\nCommand Usage:\n";
    // One character more than the longest label that SetAttributeValuesReachTheNode sets with
    // success.
    const std::string label128(128, 'L');
    // Many rows sit just past a limit: 9 where 8 is the highest M value, 65536 for a 16-bit user
    // id. In "3,9" only the second number is bad, so both must be checked. Server 40 is out of
    // range while 7 is in range but absent, and the two get different messages. "-ab" and "0x-1"
    // carry a sign, which the C number parsers would accept, so the check value has to be tested
    // digit by digit.
    struct Row {
        std::string line;
        // Empty where the refusal comes before the question, so a row also shows on which side of
        // the CAUTION its check is made.
        std::string answers;
        std::string expected;  // the whole output of the command
    } rows[] = {
        {"findAllKeys 2 2", "", "findAllKeys failed: Invalid GetKeyHash value\n"},
        {"setAttribute 100 354 1", "y\n",
         question() + "OBJ_ATTR_EXTRACTABLE can only be modified to 0.\nsetAttribute failed: " +
             text_of(170) + "\n"},
        {"setAttribute 100 4026531853 9", "y\n",
         question() + "ERROR: M_Value should be set between 1 and 8\nsetAttribute failed: " +
             text_of(0x4000021c) + "\n"},
        {"setAttribute 100 4026531856 3,9", "y\n",
         question() + "ERROR: M_Value should be set between 1 and 8\nsetAttribute failed: " +
             text_of(0x4000021c) + "\n"},
        {"setAttribute 100 3 " + label128, "y\n",
         question() + "setAttribute failed: " + text_of(0x4000020f) + "\n"},
        {"setAttribute 100 260 2", "y\n",
         question() +
             "This attribute is defined as a boolean value.\nEnter the boolean attribute value "
             "(0 or 1)\nsetAttribute failed: " +
             text_of(0x40000206) + "\n"},
        {"setAttribute 100 2147483652 4", "y\n",
         question() + "\n\tERROR: Auth factor value should be set between 1 and 3 \n" +
             "setAttribute failed: " + text_of(0x4000021c) + "\n"},
        {"setAttribute 100 2 1", "y\n",
         question() + "This attribute is either not modifiable or unknown\nsetAttribute failed: " +
             text_of(0x40000206) + "\n"},
        {"setAttribute 100 3 fine", "n\n", question() + "Operation cancelled.\n"},
        {"shareKey 100 3,4 2", "", "shareKey failed: Share/Unshare value should be boolean 1/0\n"},
        {"shareKey 100 1,x 1", "", "shareKey failed: Invalid user id 'x'\n"},
        {"shareKey 100 3,,4 1", "", "shareKey failed: Invalid user id ''\n"},
        {"shareKey 100 65536 1", "", "shareKey failed: Invalid user id '65536'\n"},
        {"shareKey 100 -3 1", "", "shareKey failed: Invalid user id '-3'\n"},
        {"syncKey 100 40", "", "Invalid server id: server id should be in between 0 and 31.\n"},
        {"syncKey 100 7", "", "syncKey failed: no server/node with the given id 7\n"},
        {"modifyKeyOwner 100 3 0xzz", "y\n",
         question() + "modifyKeyOwner failed: KCV should be hexadecimal\n"},
        {"modifyKeyOwner 100 3 0x", "y\n",
         question() + "modifyKeyOwner failed: KCV should be hexadecimal\n"},
        {"modifyKeyOwner 100 3 -ab", "y\n",
         question() + "modifyKeyOwner failed: KCV should be hexadecimal\n"},
        {"modifyKeyOwner 100 3 0x-1", "y\n",
         question() + "modifyKeyOwner failed: KCV should be hexadecimal\n"},
        {"storeFixedKey " + key_file + " encrypted", "",
         "storeFixedKey failed: Partition owner signature file is missing\n"},
        {"storeFixedKey " + key_file + " primary encrypted", "",
         "storeFixedKey failed: Partition owner signature file is missing\n"},
        {"storeFixedKey " + key_file + " encrypted " + key_file + " more", "",
         "more Invalid Command\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        // Taken anew for each row, so the logins and the rows before it are not counted as traffic
        // of this command.
        const size_t mark = log_mark(*sim_);
        std::string out = run({"server 0", r.line, "exit"}, r.answers);
        // The whole output is compared, prompts included, so an unexpected question or a second
        // error line also fails the row.
        EXPECT_EQ(out,
                  "orvmgmt>Server is in 'E2E' mode...\nserver0>" + r.expected + "server0>orvmgmt>");
        // The log covers all the nodes, so this also rules out a request to a node other than
        // server 0.
        EXPECT_EQ(received_since(*sim_, mark), std::vector<std::string>{});
    }
    // The words after the file that are not its grammar print the usage.
    for (const std::string &words :
         {std::string(" primary foo"), std::string(" foo"), " encrypted " + dir_->path(),
          std::string(" encrypted /no/such/file")}) {
        SCOPED_TRACE(words);
        const size_t mark = log_mark(*sim_);
        std::string out = run({"server 0", "storeFixedKey " + key_file + words, "exit"});
        // Only the head of the usage text is matched. The directory path and the missing file both
        // end here, so a signature path that is not a readable file counts as a grammar error and
        // not as a missing signature.
        EXPECT_TRUE(has(out, usage + "storeFixedKey <File> [primary] [encrypted] "
                                     "[SignatureFilePath]"))
            << out;
        EXPECT_EQ(received_since(*sim_, mark), std::vector<std::string>{});
    }
}

// Hand-written transcript: a CAUTION answered "n" then "y" in server mode,
// then the same change on every node.
TEST_F(KeyCommands, CautionTranscript) {
    login_everywhere("CU");
    provision_everywhere(kKey);
    // The answers are used in order: "n" cancels the first change, "y" accepts the same line given
    // again, and the last "y" goes to the change in global mode. shareKey with the value 2 is
    // refused before it asks, and findAllKeys 2 2 asks nothing, so neither takes one.
    std::string out =
        run({"server 0", "setAttribute 100 3 first", "setAttribute 100 3 first",
             "shareKey 100 3,4 2", "exit", "setAttribute 100 3 second", "findAllKeys 2 2"},
            "n\ny\ny\n");
    EXPECT_EQ(out, golden("keys_caution.txt"));
    // Reads the label back from the nodes, since the transcript alone shows only what the commands
    // claimed.
    out = run({"getAttribute 100 3"});
    for (int id = 0; id < 3; ++id)
        EXPECT_TRUE(has(out, "getAttribute Value on server " + std::to_string(id) +
                                 "(127.0.0.1):\nOBJ_ATTR_LABEL"))
            << out;
    EXPECT_TRUE(has(out, "second")) << out;
}

// Hand-written transcript: the fixed key on every node with node 1
// failing, answered R, then I; then A, after which node 2 is not asked.
TEST_F(KeyCommands, FixedKeyDriverTranscript) {
    // The fixed key is stored by the officer, so this test logs in as CO where the key tests use
    // CU.
    login_everywhere("CO");
    const std::string key_file = dir_->file("fixed.key");
    std::ofstream(key_file) << "0123456789abcdef0123456789abcdef";
    // Three failures cover exactly the first two commands. The first command fails on node 1,
    // fails again after R, and moves on after I; the second fails once and stops at A. The third
    // runs on server 0 alone and never meets the fault.
    sim_->node(1).faults().add(failing(kStoreKbkOp, 3));
    const uint64_t on2 = requests(2, kStoreKbkOp);
    std::string out = run({"storeFixedKey " + key_file, "storeFixedKey " + key_file, "server 0",
                           "storeFixedKey " + key_file + " primary", "exit"},
                          "R\nI\nA\n");
    EXPECT_EQ(out, golden("keys_driver.txt"));
    // The one request comes from the first command, where Ignore let the loop go on to node 2.
    // Abort in the second command and server mode in the third add none.
    EXPECT_EQ(requests(2, kStoreKbkOp), on2 + 1);
}

// A retry runs again even when the server went away meanwhile: the
// operation, not the driver, reports the lost connection.
TEST_F(KeyCommands, FixedKeyRetryIsNotCheckedAgainstTheConnection) {
    login_everywhere("CO");
    const std::string key_file = dir_->file("fixed.key");
    std::ofstream(key_file) << "0123456789abcdef0123456789abcdef";
    sim_->node(1).faults().add(failing(kStoreKbkOp, 1));
    // The tap sees each request with its status and passes the status on. It clears the connected
    // flag as soon as the failure arrives, which is before the driver reads the R, so the retry
    // begins with a server marked as lost.
    HookTap tap([this](ApiRequest *req, uint32_t rc) {
        if (req->opcode == kStoreKbkOp && rc == kNotAuthorized) server(1)->connected = 0;
        return rc;
    });
    std::string out = run({"storeFixedKey " + key_file}, "R\nI\n");
    // Only the flag was changed, so it is set back by hand here; the cluster is shared with the
    // tests that follow.
    server(1)->connected = 1;
    const std::string failed_on_1 = "storeFixedKey failed on server 1(127.0.0.1)\n";
    size_t first = out.find(failed_on_1);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(failed_on_1, first + 1), std::string::npos) << out;
    // This wording would mean that the connection had been tested before the operation ran again.
    EXPECT_FALSE(has(out, "Server 1(127.0.0.1) is disconnected")) << out;
}

// The report of the key of the example: three sessions, owner 5 and two
// more users, manage M value 4: unusable, so global mode asks no further
// node. A use M value of 5 with three users asks for two more.
TEST_F(KeyCommands, KeyInfoReports) {
    login_everywhere("CU");
    provision_everywhere(kKey);
    // What the tap writes into the next answers. It is captured by reference, so assigning `reply`
    // between two runs changes the report without a new tap.
    struct Reply {
        uint8_t sessions, users, manage, use;
    } reply{};
    HookTap tap([&reply](ApiRequest *req, uint32_t rc) {
        // Other commands and failed requests pass through untouched; only a successful answer is
        // overwritten.
        if (req->opcode != kKeyInfoOp || rc != 0) return rc;
        auto *r = static_cast<uint8_t *>(req->out_ptr[0]);
        // The answer holds the session count at byte 16, two 4-bit counts at 17, session handles
        // of four bytes from 20, user ids of two bytes from 52 and the use value at 68. The gaps
        // leave room for eight sessions and eight users, which the counts set here must not
        // exceed.
        r[16] = reply.sessions;
        // The user count is the high half and the manage value the low half: 3 and 4 give 0x34.
        // Each must stay below 16.
        r[17] = static_cast<uint8_t>(reply.users << 4 | reply.manage);
        for (uint8_t i = 0; i < reply.sessions; ++i)
            amberw::put_be32(r + 20 + 4 * i, 0x11u * (i + 1));
        // The ids run from 5 upwards. The first is reported as the owner and the rest as the users
        // shared to, so three users print as owner 5 with 6 and 7.
        for (uint8_t i = 0; i < reply.users; ++i) amberw::put_be16(r + 52 + 2 * i, 5 + i);
        r[68] = reply.use;
        return rc;
    });
    // A manage value of 4 exceeds the 3 users, so the approval can never be reached. The use value
    // 0 prints no line at all.
    reply = {3, 3, 4, 0};
    const uint64_t on1 = requests(1, kKeyInfoOp), on2 = requests(2, kKeyInfoOp);
    std::string out = run({"getKeyInfo 100"});
    EXPECT_EQ(out,
              "orvmgmt>Key Info on server 0(127.0.0.1):\n"
              "\n\tSession Key, shared by following 3 session(s):\n"
              "\n\t\t 0x11\n\t\t 0x22\n\t\t 0x33\n"
              "\n\tOwned by user 5\n"
              "\n\talso, shared to following 2 user(s):\n"
              "\n\t\t 6\n\t\t 7"
              "\n\t 4 Users need to approve to manage this key"
              "\n\t This key is unusable as manage key M value is greater than the key shared "
              "user count. Better delete this.\n"
              "getKeyInfo success on server 0(127.0.0.1)\norvmgmt>");
    // Unchanged counts show that the loop ended after node 0, although the command itself reported
    // success there.
    EXPECT_EQ(requests(1, kKeyInfoOp), on1);
    EXPECT_EQ(requests(2, kKeyInfoOp), on2);

    // No sessions makes it a token key. A use value of 5 less the 3 users leaves the 2 that are
    // asked for, and a manage value of 1 prints no approval line.
    reply = {0, 3, 1, 5};
    const std::string dump = dir_->file("info.txt");
    // With a file name the report goes to the file alone, and the screen keeps only the success
    // line.
    out = run({"server 0", "getKeyInfo 100 " + dump, "exit"});
    EXPECT_EQ(out,
              "orvmgmt>Server is in 'E2E' mode...\nserver0>getKeyInfo success\nserver0>orvmgmt>");
    EXPECT_EQ(file_text(dump),
              "Key Info on server 0(127.0.0.1):\n"
              "\n\tToken/Flash Key,\n"
              "\n\tOwned by user 5\n"
              "\n\talso, shared to following 2 user(s):\n"
              "\n\t\t 6\n\t\t 7"
              "\n\t 5 Users need to approve to use this key"
              "\n\t key needs to be shared with 2 other users to use it, as use key M value is "
              "greater than the key shared user count.\n");
}

// The key as a node really reports it: a token key of cu_user alone; the
// report goes on to every node.
TEST_F(KeyCommands, KeyInfoOfAProvisionedKeyOnEveryNode) {
    login_everywhere("CU");
    provision_everywhere(kKey);
    // No tap is set, so this checks the parsing of the node's own answer. With the owner as the
    // only user, the section on shared users must be missing entirely.
    std::string out = run({"getKeyInfo 100"});
    for (int id = 0; id < 3; ++id) {
        const std::string host = std::to_string(id) + "(127.0.0.1)";
        EXPECT_TRUE(has(out, "Key Info on server " + host +
                                 ":\n\n\tToken/Flash Key,\n\n\tOwned by user 2\n\n"
                                 "getKeyInfo success on server " +
                                 host + "\n"))
            << out;
    }
}

// The dump file is replaced, then holds every node's listing.
TEST_F(KeyCommands, FindAllKeysReplacesTheDumpFile) {
    login_everywhere("CU");
    provision_everywhere(kKey);
    const std::string dump = dir_->file("keys.txt");
    // Gives the file something to lose, so that appending to it would show.
    std::ofstream(dump) << "old content\n";
    // The second argument 1 asks for the key hashes, which the last check looks for in the dump.
    std::string out = run({"findAllKeys 2 1 " + dump});
    EXPECT_EQ(out,
              "orvmgmt>findAllKeys success on server 0(127.0.0.1)\nfindAllKeys success on server "
              "1(127.0.0.1)\nfindAllKeys success on server 2(127.0.0.1)\norvmgmt>");
    const std::string text = file_text(dump);
    // rfind with position 0 matches only at the very start of the text, so nothing may stand
    // before the first heading.
    EXPECT_EQ(text.rfind("findAllKeys on server 0(127.0.0.1):\nNumber of keys found ", 0), 0u)
        << text;
    // Together with the heading of server 2 below, this shows that the file is emptied once for
    // the command and not again for each node.
    EXPECT_FALSE(has(text, "old content")) << text;
    EXPECT_TRUE(has(text, "findAllKeys on server 2(127.0.0.1):")) << text;
    EXPECT_TRUE(has(text, "Key Hash:\n0x")) << text;
}

// Global getAttribute into a file: every node's value, and the closing
// lines only when the last node asked succeeded.
TEST_F(KeyCommands, GetAttributeClosingLinesFollowTheLastNode) {
    login_everywhere("CU");
    provision_everywhere(kKey);
    const std::string path = dir_->file("attr.txt");
    std::string out = run({"getAttribute 100 3 " + path});
    EXPECT_EQ(out, "orvmgmt>\n\n\ngetAttribute success\noutput has been dumped into '" + path +
                       "'\norvmgmt>");
    EXPECT_TRUE(has(file_text(path), "getAttribute Value on server 2(127.0.0.1):\n"));

    // The fault is on the last node on purpose: the nodes before it succeed, yet the closing lines
    // must be left out.
    sim_->node(2).faults().add(failing(kGetAttributeOp, 1));
    out = run({"getAttribute 100 3 " + path});
    EXPECT_FALSE(has(out, "getAttribute success")) << out;
    EXPECT_TRUE(has(out, "getAttribute failed: " + text_of(kNotAuthorized))) << out;
    const std::string text = file_text(path);
    EXPECT_TRUE(has(text, "getAttribute Value on server 1(127.0.0.1):\n")) << text;
    // In global mode the heading is written even for the node whose read failed, unlike in server
    // mode.
    EXPECT_TRUE(has(text, "getAttribute Value on server 2(127.0.0.1):\n")) << text;

    // A file that cannot be opened ends the command with the system's error text, and no value is
    // printed on the screen instead.
    out = run({"getAttribute 100 3 /no/such/dir/attr.txt"});
    EXPECT_EQ(out,
              "orvmgmt>getAttribute: Failed to open file '/no/such/dir/attr.txt':No such file or "
              "directory\norvmgmt>");
}

// In server mode the heading belongs to a value read: a failed read
// leaves the output file empty.
TEST_F(KeyCommands, ServerModeGetAttributeFailureWritesNoHeading) {
    login_everywhere("CU");
    provision(0, kKey);
    const std::string path = dir_->file("one.txt");
    // The fault covers one read only, so the same command given again below succeeds and writes
    // its heading.
    sim_->node(0).faults().add(failing(kGetAttributeOp, 1));
    std::string out = run({"server 0", "getAttribute 100 3 " + path, "exit"});
    EXPECT_TRUE(has(out, "getAttribute failed: " + text_of(kNotAuthorized))) << out;
    EXPECT_FALSE(has(out, "getAttribute success")) << out;
    EXPECT_EQ(file_text(path), "");
    out = run({"server 0", "getAttribute 100 3 " + path, "exit"});
    EXPECT_EQ(file_text(path).rfind("getAttribute Value on server 0(127.0.0.1):\n", 0), 0u);
}

// A label of 127 characters and EXTRACTABLE 0 are set on the node and
// read back.
TEST_F(KeyCommands, SetAttributeValuesReachTheNode) {
    login_everywhere("CU");
    provision(0, kKey);
    const std::string label127(127, 'L');
    // The two answers belong to the two setAttribute lines, as reading asks nothing. EXTRACTABLE
    // goes to 0 here, the one direction that is allowed; setting it to 1 is among the refused
    // arguments.
    std::string out = run({"server 0", "setAttribute 100 3 " + label127, "getAttribute 100 3",
                           "setAttribute 100 354 0", "getAttribute 100 354", "exit"},
                          "y\ny\n");
    size_t n = 0;
    // Each round searches from one character past the last match, which counts every success line
    // and ends when find() returns npos.
    for (size_t at = 0; (at = out.find("setAttribute success\n", at)) != std::string::npos; ++at)
        ++n;
    EXPECT_EQ(n, 2u) << out;
    EXPECT_TRUE(has(out, label127)) << out;
}

// Each kind of value as the set-attribute request carries it: {id; length;
// value}, big-endian.
TEST_F(KeyCommands, SetAttributeValuesAsSent) {
    login_everywhere("CU");
    provision(0, kKey);
    const std::string tmpl = dir_->file("wrap.tmpl");
    std::ofstream(tmpl) << "OBJ_ATTR_ENCRYPT 1\n";
    // Builds the four bytes of a number, highest first: be(0x108) is 00 00 01 08.
    auto be = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // M values and booleans travel as their text with the closing NUL, so "8" has length 2. A pair
    // such as "3,2" becomes the two raw bytes 3 and 2, and a label goes without a NUL, so "abc"
    // has length 3. The explicit length in std::string("8\0", 2) keeps the NUL, which would
    // otherwise be cut off.
    struct Row {
        std::string words;
        std::string entry;  // the start of the entry sent
    } rows[] = {
        {"4026531853 8", be(0xF000000D) + be(2) + std::string("8\0", 2)},
        {"4026531855 1", be(0xF000000F) + be(2) + std::string("1\0", 2)},
        {"4026531856 3,2", be(0xF0000010) + be(2) + std::string("\x03\x02", 2)},
        {"2147483652 2", be(0x80000004) + be(2) + std::string("2\0", 2)},
        {"264 0", be(0x108) + be(2) + std::string("0\0", 2)},
        {"3 abc", be(3) + be(3) + "abc"},
        {"1073742353 " + tmpl, be(0x40000211)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.words);
        std::string sent;
        // Joins all the input parts of the request into one string, so the entry is found whether
        // or not its fields were passed in separate buffers.
        HookTap tap([&sent](ApiRequest *req, uint32_t rc) {
            if (req->opcode == 21)
                for (uint16_t i = 0; i < req->n_in; ++i)
                    sent.append(static_cast<const char *>(req->in_ptr[i]), req->in_size[i]);
            return rc;
        });
        run({"server 0", "setAttribute 100 " + r.words, "exit"}, "y\n");
        size_t at = sent.find(r.entry);
        ASSERT_NE(at, std::string::npos);
        // Only the template row gives the bare id, because its length and value depend on the
        // template's contents. The other rows are already matched in full.
        if (r.entry.size() == 4) {
            // The template: its head {0; count; length with the head}, then
            // the file's one entry.
            const std::string rest = sent.substr(at + 4);
            ASSERT_GE(rest.size(), 16u);
            const std::string len = rest.substr(0, 4);
            // The length inside the head must repeat the length of the entry that carries the
            // template, since it counts the head as well.
            EXPECT_EQ(rest.substr(4, 12), be(0) + be(1) + len);
            // 0x104 is the id of OBJ_ATTR_ENCRYPT, the attribute named in the template file.
            EXPECT_EQ(rest.substr(16, 4), be(0x104));
        }
    }
}

// Nine ids share with the first eight; unshare takes them back.
TEST_F(KeyCommands, ShareKeyKeepsTheFirstEightIds) {
    login_everywhere("CU");
    provision(0, kKey);
    // The ninth id, 11, is dropped without an error and the command still reports success, so only
    // the node's own listing can show it.
    std::string out = run({"server 0", "shareKey 100 3,4,5,6,7,8,9,10,11 1", "exit"}, "y\n");
    EXPECT_TRUE(has(out, "shareKey success\n")) << out;
    const hsmsim::ObjectListing *o = object(0, kKey);
    ASSERT_NE(o, nullptr);
    // The owner is not part of this list, so all eight places go to the ids given.
    EXPECT_EQ(o->users, (std::vector<uint16_t>{3, 4, 5, 6, 7, 8, 9, 10}));
    out = run({"server 0", "shareKey 100 3,4 0", "exit"}, "y\n");
    EXPECT_TRUE(has(out, "shareKey success\n")) << out;
    // Looked up again because the first pointer refers to the listing from before the unshare.
    o = object(0, kKey);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->users, (std::vector<uint16_t>{5, 6, 7, 8, 9, 10}));
}

// A key of node 0 copied to node 1 with its owner; a second copy is
// refused by the target and said to be the insert's failure.
TEST_F(KeyCommands, SyncKeyCopiesBetweenNodes) {
    login_everywhere("CU");
    provision(0, 200);
    // Makes sure that the key found on node 1 later was put there by the command.
    ASSERT_EQ(object(1, 200), nullptr);
    // syncKey asks no question, so no answers are given.
    std::string out = run({"server 0", "syncKey 200 1", "syncKey 200 1", "exit"});
    EXPECT_TRUE(has(out, "server0>syncKey success\nserver0>")) << out;
    EXPECT_TRUE(has(out, "syncKey failed: unable to insert Key Object\n")) << out;
    const hsmsim::ObjectListing *o = object(1, 200);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->owner, 2);
    // The value matters as much as the handle: 32 bytes of 200 are what provision() put on node 0.
    EXPECT_EQ(o->value, std::vector<uint8_t>(32, 200));
    // Key 201 exists on no node, so the copy already fails at the source and names the extract
    // step, not the insert.
    out = run({"server 0", "syncKey 201 1", "exit"});
    EXPECT_TRUE(has(out, "syncKey failed: unable to extract Key Object\n")) << out;
}

// The owner changes with the key's check value, read as hexadecimal.
TEST_F(KeyCommands, ModifyKeyOwnerWithTheCheckValue) {
    login_everywhere("CU");
    provision(0, kKey);
    // The check value is the start of a block of zeros encrypted under the key. The output has
    // room for two blocks, as the cipher calls may need one block more than the input.
    uint8_t zero[16] = {}, block[32] = {};
    int n = 0;
    // Must match the value that provision() gives the key, or the check value would belong to
    // another key.
    std::vector<uint8_t> value(32, static_cast<uint8_t>(kKey));
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, value.data(), nullptr), 1);
    // The input is exactly one block, so no padding is wanted.
    EVP_CIPHER_CTX_set_padding(c, 0);
    ASSERT_EQ(EVP_EncryptUpdate(c, block, &n, zero, sizeof zero), 1);
    EVP_CIPHER_CTX_free(c);
    char kcv[16];
    // Three bytes are used, with the prefix and one of the bytes in capitals, so that both cases
    // of hexadecimal have to be read.
    std::snprintf(kcv, sizeof kcv, "0X%02x%02X%02x", block[0], block[1], block[2]);
    // The first value is well formed but wrong, so it passes the argument check and is refused
    // later, with a different message prefix. The second one changes the owner.
    std::string out = run({"server 0", "modifyKeyOwner 100 3 0x010203",
                           std::string("modifyKeyOwner 100 3 ") + kcv, "exit"},
                          "y\ny\n");
    EXPECT_TRUE(has(out, "Zym2ModifyKeyOwner failed: ")) << out;
    EXPECT_TRUE(has(out, "modifyKeyOwner success\n")) << out;
    const hsmsim::ObjectListing *o = object(0, kKey);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->owner, 3);
}

// Both forms ask for an officer on every node first; the global form names
// the node to ask.
TEST_F(KeyCommands, KeyDiffMapBothForms) {
    provision_everywhere(kKey);
    login_everywhere("CU");
    const std::string refused =
        "getKeyDiffMap failed: CO user not logged in all HSMs\nPlease login as CO user in all "
        "HSMs to perform this operation\n";
    // In server mode the command takes its node from the prompt; in global mode the first number
    // names it, hence the extra argument.
    std::string out = run({"server 0", "getKeyDiffMap 0 0", "exit", "getKeyDiffMap 1 0 0"});
    EXPECT_EQ(out, "orvmgmt>Server is in 'E2E' mode...\nserver0>" + refused + "server0>orvmgmt>" +
                       refused + "orvmgmt>");
    // Still logged in as a crypto user, so these answers show that the server id is looked up
    // before the login check. Here 40 is simply an id that does not exist, without the range
    // message of syncKey.
    out = run({"getKeyDiffMap 7 0 0", "getKeyDiffMap 40 0 0"});
    EXPECT_EQ(out,
              "orvmgmt>Server with given Id 7 doesn't exist\norvmgmt>Server with given Id 40 "
              "doesn't exist\norvmgmt>");

    // The crypto user has to leave each connection before the officer can log in on it. The output
    // is captured to keep it out of the test's own.
    for (int id = 0; id < 3; ++id) captured([&] { amberw::logoutHSMCommand(server(id)); });
    login_everywhere("CO");
    const std::string dump = dir_->file("diff.txt");
    std::remove(dump.c_str());
    // The first form writes the table to a file and the second prints it, so both outputs are
    // covered under one login.
    out = run({"server 0", "getKeyDiffMap 0 0 " + dump, "exit", "getKeyDiffMap 1 0 100"});
    EXPECT_TRUE(has(out, "server0>Number of keys found 1\ngetKeyDiffMap success\nserver0>")) << out;
    EXPECT_TRUE(has(out, "getKeyDiffMap success on server 1(127.0.0.1)\norvmgmt>")) << out;
    EXPECT_TRUE(has(file_text(dump), "Key Handle\tSynced On\n100\t\t")) << file_text(dump);
}

// A disconnected server is named and passed over by the global loops;
// the key-diff map's global form refuses it before the login check.
TEST_F(KeyCommands, DisconnectedServerInTheGlobalLoops) {
    login_everywhere("CU");
    provision_everywhere(kKey);
    // Node 2 is the last one visited, so the lines for node 1 must come first and the notice
    // directly after them.
    captured([&] { amberw::disconnect_server(server(2)); });
    ASSERT_FALSE(server(2)->connected);
    // The notices differ: getAttribute puts its own name in front, the other loops say "is not
    // connected", and the key-diff map says "is disconnected" and stops there.
    std::string out = run({"findAllKeys 2 0", "getKeyInfo 100", "getAttribute 100 3",
                           "setAttribute 100 3 other", "shareKey 100 3 1", "getKeyDiffMap 2 0 0"},
                          "y\ny\ny\ny\n");
    for (const char *line :
         {"findAllKeys success on server 1(127.0.0.1)\nServer 2(127.0.0.1) is not connected\n",
          "getKeyInfo success on server 1(127.0.0.1)\nServer 2(127.0.0.1) is not connected\n",
          "getAttribute: Server 2(127.0.0.1) is not connected\n",
          "setAttribute success on server 1(127.0.0.1)\nServer 2(127.0.0.1) is not connected\n",
          "shareKey success on server 1(127.0.0.1)\nServer 2(127.0.0.1) is not connected\n",
          "orvmgmt>Server 2(127.0.0.1) is disconnected\norvmgmt>"})
        EXPECT_TRUE(has(out, line)) << line << "\n" << out;
}

// The installed program from a pipe: the refusals that need no login,
// against a hand-written transcript.
TEST_F(KeyCommands, ProgramFromAPipe) {
    const std::string key_file = dir_->file("fixed.key");
    std::ofstream(key_file) << "0123456789abcdef0123456789abcdef";
    aw::ChildProcess p;
    ASSERT_TRUE(p.start(AMBERW_MGMT_UTIL, {write_conf({{}})}));
    // Commands and answers share one stream here, so the "n" must stand directly after
    // setAttribute to be read as its answer. In server mode the shell needs "exit" before "quit"
    // is given at the global prompt.
    p.say(
        "server 0\nfindAllKeys 2 2\nsyncKey 100 40\nsyncKey 100 7\nshareKey 100 1,x 1\n"
        "storeFixedKey " +
        key_file + " encrypted\nexit\nsetAttribute 100 3 label\nn\nquit\n");
    p.close_input();
    // The exit code must be 0 even though every command was refused or cancelled. The time limit
    // keeps a program that waits for more input from blocking the suite.
    EXPECT_EQ(p.wait(nullptr, std::chrono::milliseconds(60000)), 0);
    std::string out = p.rest();
    // Startup messages before the first prompt are cut off, so the transcript covers only the
    // dialogue.
    size_t first = out.find("orvmgmt>");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.substr(first), golden("keys_program.txt"));
}

TEST_F(KeyCommands, ListAttributes) {
    std::string out = run({"listAttributes"});
    // Only the heading and one attribute name are checked, so attributes can be added to the list
    // without changing this test.
    EXPECT_EQ(
        out.rfind("orvmgmt>\nFollowing are the possible attribute values for getAttributes:", 0),
        0u)
        << out;
    EXPECT_TRUE(has(out, "OBJ_ATTR_LABEL")) << out;
}

}  // namespace

}  // namespace mgmttest

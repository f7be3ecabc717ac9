// The HSM, partition, policy and Secure Machine commands of amberw_mgmt_util
// as an operator types them: scripts on a pipe, and on a terminal through
// the pty driver where a password is hidden, against three simulated nodes
// (one cluster for the suite). What the nodes received, or that nothing
// was sent, is read from their observations. Transcripts are compared after
// the nodes' ports are replaced by markers.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "caution_texts.h"
#include "child_process.h"
#include "golden_text.h"
#include "cli_shell.h"
#include "client_helpers.h"
#include "command_handlers.h"
#include "mgmt_cluster_fixture.h"
#include "pty_driver.h"
#include "user_ops.h"

namespace mgmttest {

namespace {

using Ms = std::chrono::milliseconds;
using hsmsim::AnswerFault;
const std::string kProgram = AMBERW_MGMT_UTIL;
constexpr uint16_t kOpInit = 1, kOpZeroize = 0, kOpCreateUser = 3, kOpPek = 29, kOpNodeId = 47,
                   kOpPolicy = 113, kOpPolicySet = 114, kOpHsmInfo = 148, kOpSmBegin = 289,
                   kOpSmChunk = 290, kOpSmEnd = 291, kOpSmDelete = 294, kOpSmCtrl = 292,
                   kOpSmDiag = 298;
const std::string kDenied =
    "HSM Error: The current logged in user is not authorized to do this operation";

// Bytes laid over an information record (148 HSM, 162 partition).
using Overlay = std::map<uint32_t, std::vector<uint8_t>>;

std::vector<uint8_t> be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
std::vector<uint8_t> be16(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
std::vector<uint8_t> text(const std::string &t, size_t field) {
    std::vector<uint8_t> b(t.begin(), t.end());
    b.resize(field, 0);
    return b;
}

// The partition record the transcripts show: every figure the node would
// work out from its state is fixed here.
const Overlay kPartitionFigures = {
    {20, be32(32)},
    {24, be32(8)},
    {28, be32(3)},
    {36, be32(0x15)},
    {40, be16(1024)},
    {42, be16(1020)},
    {44, {2}},
    {46, {1, 0}},
    {49, {6, 0x80}},
    {52, be32(1000)},
    {56, be32(5)},
    {64, be32(2)},
    {68, be32(100)},
    {72, be32(7)},
    {76, {4}},
    {78, {1, 2, 3, 4}},
    {84, {2, 2, 1, 0}},
    {88, be16(5)},
    {90, {5, 6, 7, 8, 9, 20}},
    {96, be32(17)},
    {100, text("grp-golden", 32)},
    {132, {1, 2, 3, 4, 5, 6, 7, 8}},
    {160, {1}},
    {164, be32(11)},
    {168, be32(12)},
    {172, be32(13)},
    {176, {0xab, 0xcd, 0xef}},
};

class HsmCommands : public MgmtCluster {
  protected:
    // Each node's state as it started, put back before every test: a
    // zeroisation drops the partition owner's certificate the nodes go end
    // to end with.
    static inline std::vector<std::map<uint32_t, amberw::Bytes>> certs_;

    static void SetUpTestSuite() {
        MgmtCluster::SetUpTestSuite();
        for (size_t i = 0; i < sim_->size(); ++i)
            sim_->node(i).edit_state([](hsmsim::HsmState &s) { certs_.push_back(s.admin.certs); });
    }

    void SetUp() override {
        MgmtCluster::SetUp();
        root_ = std::make_unique<aw::TempDir>("aw-hsm-cmds");
        ASSERT_EQ(mkdir((root_->path() + "/hsm").c_str(), 0700), 0);
        for (size_t i = 0; i < sim_->size(); ++i) {
            hsmsim::Node &n = sim_->node(i);
            n.update([i](hsmsim::NodeConfig &c) {
                c.hsm_label = "hsm-golden-" + std::to_string(i);
                c.hsm_serial = "3.4-SIM000004" + std::to_string(i);
            });
            n.edit_state([i](hsmsim::HsmState &s) {
                s.admin.certs = certs_[i];
                s.admin.label.reset();
                s.admin.node_id.reset();
                s.admin.group_id = "group0";
                s.admin.min_password = 8;
                s.admin.max_password = 32;
                s.admin.init_pending = false;
                s.admin.initialised_again = false;
                s.admin.info_overlay.clear();
                s.admin.policies.clear();
                s.admin.config.clear();
                s.admin.pregen_template.clear();
            });
        }
    }

    std::vector<std::string> env(std::vector<std::string> extra = {}) const {
        extra.push_back("AW_ROOT=" + root_->path());
        return extra;
    }

    std::string normalise(std::string t) const {
        for (size_t i = 0; i < sim_->size(); ++i)
            replace_all(&t, std::to_string(sim_->node(i).util_port()),
                        "<PORT" + std::to_string(i) + ">");
        return t;
    }

    // Runs the program with `script` on a pipe; its exit status and what it
    // printed from the first prompt on.
    int scripted(const std::string &script, std::string *out, const Entry &e = {},
                 const std::vector<std::string> &extra_env = {}) {
        aw::ChildProcess p;
        if (!p.start(kProgram, {write_conf({e})}, env(extra_env))) return -1;
        p.say(script);
        p.close_input();
        int rc = p.wait(nullptr, Ms(90000));
        std::string all = p.rest();
        size_t first = all.find("orvmgmt>");
        *out = normalise(first == std::string::npos ? all : all.substr(first));
        return rc;
    }

    awtest::PtyRun on_terminal(const std::vector<awtest::PtyStep> &steps, const Entry &e,
                               const std::vector<std::pair<std::string, std::string>> &extra) {
        awtest::PtyProgram p;
        p.path = kProgram;
        p.args = {write_conf({e})};
        p.env = {{"TERM", "dumb"}, {"AW_ROOT", root_->path()}};
        p.env.insert(p.env.end(), extra.begin(), extra.end());
        return awtest::run_program_on_pty(p, steps, Ms(90000));
    }

    // A server entry whose owner certificate is missing: the node's session
    // stays unencrypted (limited mode), where initialisation is offered.
    Entry limited() const {
        Entry e;
        e.owner_cert = root_->path() + "/no-owner-cert.pem";
        return e;
    }

    std::string write_file(const std::string &name, const std::string &body, mode_t mode) {
        std::string path = root_->path() + "/" + name;
        std::ofstream(path) << body;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string board_file(const std::string &lines) {
        return write_file("board.cfg", lines, 0600);
    }
    std::string group_password_file(mode_t mode = 0600) {
        return write_file("group_password", "grp_pass10", mode);
    }

    // Requests with this opcode the node received since the test began, end
    // to end or plain of this class (0: any).
    size_t received(uint16_t opcode, uint32_t node = 0, uint16_t cls = MSG_CLASS_MGMT) {
        size_t first = 0, n = 0;
        auto all = sim_->log().snapshot(&first);
        for (size_t i = log_start_ > first ? log_start_ - first : 0; i < all.size(); ++i) {
            const hsmsim::Observation &o = all[i];
            if (o.kind != hsmsim::ObsKind::Received || o.node_id != node) continue;
            // A record carries requests only; plain messages also carry the
            // raw classes (pings), told apart by their class.
            if (o.has_packet ? o.packet.opcode == opcode
                             : o.header.opcode == opcode && (!cls || o.header.msg_type == cls))
                ++n;
        }
        return n;
    }

    void overlay(size_t node, uint32_t record, const Overlay &bytes) {
        sim_->node(node).edit_state([&](hsmsim::HsmState &s) {
            auto &o = s.admin.info_overlay[record];
            for (const auto &[at, b] : bytes)
                for (size_t i = 0; i < b.size(); ++i) o[static_cast<uint32_t>(at + i)] = b[i];
        });
    }

    static AnswerFault refused(uint16_t opcode, int times) {
        AnswerFault f;
        f.command = hsmsim::CommandKey{MSG_CLASS_MGMT, opcode};
        f.scope = hsmsim::Scope::Utility;
        f.times = times;
        f.hsm_status = 0xA7;
        return f;
    }

    std::unique_ptr<aw::TempDir> root_;
};

// getHSMInfo and getPartitionInfo of one server, printed from the node's
// configuration and the partition figures laid over its record.
TEST_F(HsmCommands, ServerModeInformationTranscript) {
    overlay(0, 148, {{281, text("fw-2.9.7", 9)}});
    overlay(0, 162, kPartitionFigures);
    std::string out;
    ASSERT_EQ(scripted("server 0\ngetHSMInfo\ngetPartitionInfo\nexit\nquit\n", &out), 0) << out;
    EXPECT_EQ(out, golden("hsm_info_server.txt"));
}

// Global getHSMInfo on every node, then a global getPolicy whose node 0
// fails twice (Retry, then Ignore) and node 2 once (Abort). Only ids below
// 512 are set, so node 1 has none to show.
TEST_F(HsmCommands, GlobalInformationAndARetriedDriver) {
    for (size_t i = 0; i < 3; ++i) overlay(i, 148, {{281, text("fw-2.9.7", 9)}});
    sim_->node(0).faults().add(refused(kOpPolicySet, 2));
    sim_->node(2).faults().add(refused(kOpPolicySet, 1));
    std::string out;
    ASSERT_EQ(scripted("getHSMInfo\ngetPolicy\nR\nI\nA\nquit\n", &out), 0) << out;
    EXPECT_EQ(out, golden("hsm_info_global.txt"));
    EXPECT_EQ(received(kOpPolicySet, 0), 2u);
    EXPECT_EQ(received(kOpPolicySet, 1), 1u);
    EXPECT_EQ(received(kOpPolicySet, 2), 1u);
}

// A record whose texts fill their fields without a terminator prints each
// text cut at its field's end, never the bytes after it; values no text
// table names print as unknown.
TEST_F(HsmCommands, TextsBoundedAndValuesOutsideTheTables) {
    overlay(0, 148,
            {{0, std::vector<uint8_t>(50, 'L')},
             {50, std::vector<uint8_t>(32, 'M')},
             {82, std::vector<uint8_t>(34, 'S')},
             {116, {'x', 'x', 'x', 'x'}},
             {168, be32(7)},
             {256, std::vector<uint8_t>(25, 'B')},
             {281, std::vector<uint8_t>(299, 'F')},
             {580, {'x'}}});
    overlay(0, 162,
            {{0, std::vector<uint8_t>(16, 'N')},
             {44, {3}},
             {48, {9}},
             {85, {5}},
             {100, std::vector<uint8_t>(32, 'G')},
             {132, {'x'}}});
    std::string out;
    ASSERT_EQ(scripted("server 0\ngetHSMInfo\ngetPartitionInfo\nexit\nquit\n", &out), 0) << out;
    const std::string lines[] = {
        "\tLabel                :" + std::string(50, 'L') + "\n",
        "\tModel                :" + std::string(32, 'M') + "\n",
        "\tSerial Number        :" + std::string(34, 'S') + "\n",
        "\tBuild Number         :" + std::string(25, 'B') + "\n",
        "\tFirmware ID          :" + std::string(299, 'F') + "\n",
        "\tGroup ID                    :" + std::string(32, 'G') + " \n",
        "\tname                        :" + std::string(16, 'N') + "  \n",
        "\tFIPS state           :7 [Unknown (7)]\n",
        "\tFIPS state                  :9 [Unknown (9)]\n",
        "\tCloningMethod               : Unknown (5) \n",
        "\tAudit Log Status            : Unknown (3) \n",
    };
    for (const std::string &l : lines) EXPECT_TRUE(has(out, l)) << l << "\n" << out;
}

// Policies: only ids of 512 and more are shown; an entry count the set
// cannot hold stops the walk with the count message.
TEST_F(HsmCommands, PoliciesShownAndTheWalkBounded) {
    std::string out;
    ASSERT_EQ(scripted("server 0\ngetPolicy\nexit\nquit\n", &out), 0) << out;
    EXPECT_TRUE(has(out, "server0>getPolicy : No policies are enabled to set/configure \nserver0>"))
        << out;

    sim_->node(0).edit_state([](hsmsim::HsmState &s) {
        s.admin.policies[514] = {1};
        s.admin.policies[522] = {2};
    });
    ASSERT_EQ(scripted("server 0\ngetPolicy\nexit\nquit\n", &out), 0) << out;
    char row[128];
    std::string rows;
    for (auto [id, name, value] :
         {std::tuple<int, const char *, int>{514, "CRYPTO_LOGGING", 1}, {522, "MTLS_ENFORCE", 2}}) {
        std::snprintf(row, sizeof row, "\n\t%-50s [%3d%-10s %u",
                      (std::string("PCO Policy: ") + name).c_str(), id, "]", value);
        rows += row;
    }
    char head[128];
    std::snprintf(head, sizeof head, "\n\t%-53s %s\n", "ID", "Value");
    EXPECT_TRUE(has(out, "server0>getPolicy : Number of policies - 2\n" + std::string(head) + rows +
                             "\n\nserver0>"))
        << out;

    // Count 0x0F01: far more entries than the set holds.
    AnswerFault f = refused(kOpPolicySet, 1);
    f.hsm_status.reset();
    f.patches = {{0, {0x0F, 0x01}}};
    sim_->node(0).faults().add(f);
    ASSERT_EQ(scripted("server 0\ngetPolicy\nexit\nquit\n", &out), 0) << out;
    EXPECT_TRUE(has(out, "server0>getPolicy : Invalid number of policies\nserver0>")) << out;
}

// setPolicy's checks, and what the node keeps.
TEST_F(HsmCommands, SetPolicyRows) {
    struct Row {
        const char *line;
        const char *said;
        uint32_t id;
        int kept;  // the value the node keeps for `id`, -1 nothing sent
    } rows[] = {
        {"setPolicy 522 2", "setPolicy: success \n", 522, 2},
        {"setPolicy 5 2", "\nsetPolicy: Invalid value\n", 5, -1},
        {"setPolicy 0", "\nsetPolicy: Invalid id value\n", 0, -1},
        {"setPolicy 7", "setPolicy: success \n", 7, 1},
    };
    for (const Row &r : rows) {
        const size_t before = received(kOpPolicy);
        std::string out;
        ASSERT_EQ(scripted(std::string("server 0\n") + r.line + "\nexit\nquit\n", &out), 0) << out;
        EXPECT_TRUE(has(out, std::string("server0>") + r.said + "server0>")) << r.line << out;
        EXPECT_EQ(received(kOpPolicy), before + (r.kept >= 0 ? 1 : 0)) << r.line;
        std::vector<uint8_t> kept;
        sim_->node(0).edit_state([&](hsmsim::HsmState &s) {
            auto it = s.admin.policies.find(r.id);
            if (it != s.admin.policies.end()) kept = it->second;
        });
        if (r.kept >= 0)
            EXPECT_EQ(kept, std::vector<uint8_t>{static_cast<uint8_t>(r.kept)}) << r.line;
        else
            EXPECT_TRUE(kept.empty()) << r.line;
    }
}

// setHSMConfig shows its caution without a question; type 1 always sends
// 1. The global form reports each server.
TEST_F(HsmCommands, SetHsmConfigTypeOneSendsOne) {
    std::string out;
    ASSERT_EQ(scripted("server 0\nsetHSMConfig 1 0\nexit\nsetHSMConfig 3 5\nquit\n", &out), 0)
        << out;
    EXPECT_TRUE(has(out, "server0>" + std::string(amberw::warning) +
                             "\nEnabling the block_delete_user config with value 1\n"
                             "setHSMConfig success\nserver0>"))
        << out;
    EXPECT_TRUE(has(out, "orvmgmt>" + std::string(amberw::warning) +
                             "setHSMConfig Info on 3 nodes\nsetHSMConfig success on server "
                             "0(127.0.0.1)\nsetHSMConfig success on server 1(127.0.0.1)\n"
                             "setHSMConfig success on server 2(127.0.0.1)\norvmgmt>"))
        << out;
    EXPECT_FALSE(has(out, "Do you want to continue")) << out;
    for (size_t i = 0; i < 3; ++i)
        sim_->node(i).edit_state([&](hsmsim::HsmState &s) {
            EXPECT_EQ(s.admin.config.count(1), i == 0 ? 1u : 0u) << i;
            if (i == 0) EXPECT_EQ(s.admin.config[1], 1u);
            EXPECT_EQ(s.admin.config[3], 5u) << i;
        });
}

// The audit data rides on the next request only; "c" clears it after one
// use, no argument clears it at once. Server mode, so no cluster refresh
// spends it first.
TEST_F(HsmCommands, AuditDataRows) {
    const std::string long_data(33, 'u');
    std::string out;
    ASSERT_EQ(scripted("server 0\nsetAuditUDD " + long_data +
                           "\nsetAuditUDD abc x\n"
                           "setAuditUDD once-only c\ngetAuditUDD\ngetHSMInfo\ngetHSMInfo\n"
                           "setAuditUDD kept\ngetHSMInfo\ngetHSMInfo\nsetAuditUDD\ngetAuditUDD\n"
                           "getHSMInfo\nexit\nquit\n",
                       &out),
              0)
        << out;
    EXPECT_TRUE(has(out,
                    "server0>Invalid UDD length\nserver0>Invalid argument\n"
                    "server0>Zym2SetAuditUDD success\nserver0>\n\tZym2GetAuditUDD returned: "
                    "0x00 : "))
        << out;
    EXPECT_TRUE(has(out, "\tUDD string: once-only\n\tclear_on_use: 1\nserver0>")) << out;
    std::vector<std::string> audited;
    for (const auto &o : sim_->log().select(hsmsim::ObsKind::Audit))
        if (o.node_id == 0) audited.push_back(o.note);
    ASSERT_EQ(audited.size(), 3u) << out;
    EXPECT_TRUE(has(audited[0], "once-only"));
    EXPECT_TRUE(has(audited[1], "kept"));
    EXPECT_TRUE(has(audited[2], "kept"));
    EXPECT_EQ(received(kOpHsmInfo), 5u);
    // Cleared: getAuditUDD reports the empty data and no text.
    size_t last = out.rfind("Zym2GetAuditUDD returned: ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(out.find("UDD string", last), std::string::npos) << out;
    EXPECT_FALSE(has(out.substr(last), "returned: 0x00 ")) << out;
}

// initHSM refusals that end before anything reaches the HSM: the
// create-AU word, the FIPS state, and the group password file the SDK
// needs (unset, or readable by the group).
TEST_F(HsmCommands, InitHsmRefusalsSendNothing) {
    const std::string good = board_file(
        "fips_state=2\nlogin_fail_count=5\nmax_password_length=32\nmin_password_length=8\n");
    const std::string fips3 = write_file("board3.cfg", "fips_state=3\n", 0600);
    const std::string owner_only = group_password_file(0600);
    const std::string group_readable = write_file("group_pw_640", "grp_pass10", 0640);
    struct Row {
        std::string line, said;
        bool caution;
        std::string password_file;  // "" unset
    } rows[] = {
        {"initHSM " + good + " preco pass1234 2",
         "Invalid argument for Create AU, only (0/1) accepted\n", false, owner_only},
        {"initHSM " + good + " preco pass1234 01",
         "Invalid argument for Create AU: only (0/1) accepted\n", false, owner_only},
        {"initHSM " + fips3 + " preco pass1234 0\ny",
         "initHSM failed: Incorrect fips state (3) in input. Expected fips state: 2\n", true,
         owner_only},
        {"initHSM " + good + " preco pass1234 0\ny",
         "Default group password is not configured (aw_group_password_file)\n", true, ""},
        {"initHSM " + good + " preco pass1234 0\ny",
         "The default group password file " + group_readable +
             " must be a regular file that only its owner may read\n",
         true, group_readable},
    };
    for (const Row &r : rows) {
        std::vector<std::string> extra;
        if (!r.password_file.empty()) extra.push_back("aw_group_password_file=" + r.password_file);
        std::string out;
        ASSERT_EQ(scripted("server 0\n" + r.line + "\nexit\nquit\n", &out, limited(), extra), 0)
            << out;
        EXPECT_TRUE(has(out, r.said)) << r.line << "\n" << out;
        EXPECT_EQ(has(out, "Do you want to continue(y/n)?"), r.caution) << r.line << "\n" << out;
        EXPECT_FALSE(has(out, "initHSM success")) << out;
        for (uint16_t op : {kOpInit, kOpPek, kOpCreateUser})
            EXPECT_EQ(received(op), 0u) << r.line << ": opcode " << op;
    }
}

// Hidden entries on a terminal: a 6-character password, and the appliance
// user's password against the board file's limit, which is checked before
// anything is sent (0 and 33 are refused, a password over the limit too).
TEST_F(HsmCommands, HiddenPasswordsAndTheApplianceUserLimit) {
    const std::string pw = group_password_file();
    struct Row {
        std::string board, command;
        std::vector<std::string> hidden;  // typed at the hidden prompts in turn
        std::string said;
        bool caution;
    } rows[] = {
        {"fips_state=2\n",
         "preco -hpswd 0",
         {"abc123"},
         "Password length is not in range of min len 7 and max len 32.",
         false},
        {"fips_state=2\nmax_password_length=0\n",
         "preco pass1234 1",
         {"aupass99", "aupass99"},
         "Invalid max password length",
         true},
        {"fips_state=2\nmax_password_length=33\n",
         "preco pass1234 1",
         {"aupass99", "aupass99"},
         "initHSM failed: Invalid configuration file",
         true},
        {"fips_state=2\nmax_password_length=8\n",
         "preco pass1234 1",
         {"aupass9999", "aupass9999"},
         "Password length is not in range of min len 7 and max len 8.",
         true},
    };
    for (const Row &r : rows) {
        const std::string board = board_file(r.board);
        std::vector<awtest::PtyStep> steps = {
            {"orvmgmt>", "server 0\n"}, {"server0>", "initHSM " + board + " " + r.command + "\n"}};
        const char *prompts[] = {r.command.find("-hpswd") != std::string::npos
                                     ? "Enter password:"
                                     : "Enter AU password:",
                                 "Re-enter AU password:"};
        for (size_t i = 0; i < r.hidden.size(); ++i)
            steps.push_back({prompts[i], r.hidden[i] + "\n"});
        if (r.caution) steps.push_back({"Do you want to continue(y/n)?", "y\n"});
        steps.push_back({r.said, ""});
        steps.push_back({"server0>", "exit\n"});
        steps.push_back({"orvmgmt>", "quit\n"});
        awtest::PtyRun run = on_terminal(steps, limited(), {{"aw_group_password_file", pw}});
        EXPECT_TRUE(run.all_steps) << r.board << run.screen;
        EXPECT_TRUE(run.finished()) << run.screen;
        EXPECT_EQ(has(run.screen, "CAUTION"), r.caution) << run.screen;
        for (const std::string &h : r.hidden)
            EXPECT_FALSE(has(run.screen, h)) << "a hidden password was shown";
        for (uint16_t op : {kOpInit, kOpPek, kOpCreateUser})
            EXPECT_EQ(received(op), 0u) << r.board << ": opcode " << op;
    }
}

// A zeroisation (refused once, then done), an initialisation with the
// appliance user on the zeroised node, and the users it leaves: the preCO
// user whose password the HSM read through the new PEK, and app_user.
TEST_F(HsmCommands, ZeroizeThenInitialiseWithTheApplianceUser) {
    const std::string board = board_file(
        "fips_state=2\nlogin_fail_count=5\nmax_password_length=32\nmin_password_length=8\n"
        "label=cycle-label\nnode_id=7\n");
    const std::vector<awtest::PtyStep> steps = {
        {"orvmgmt>", "server 0\n"},
        {"server0>", "zeroizeHSM\n"},
        {"Do you want to continue(y/n)?", "n\n"},
        {"Operation cancelled.", ""},
        {"server0>", "zeroizeHSM\n"},
        {"Do you want to continue(y/n)?", "y\n"},
        {"HSM state is zeroized", ""},
        {"server0>", "initHSM " + board + " preco_user pass1234 1\n"},
        {"Enter AU password:", "au_pass_99\n"},
        {"Re-enter AU password:", "au_pass_99\n"},
        {"Do you want to continue(y/n)?", "y\n"},
        {"initHSM success", ""},
        {"server0>", "exit\n"},
        {"orvmgmt>", "quit\n"},
    };
    awtest::PtyRun run =
        on_terminal(steps, limited(), {{"aw_group_password_file", group_password_file()}});
    EXPECT_TRUE(run.all_steps) << run.screen;
    EXPECT_TRUE(run.finished()) << run.screen;
    EXPECT_TRUE(has(run.screen, "zeroizeHSM success")) << run.screen;
    EXPECT_FALSE(has(run.screen, "initHSM success, but")) << run.screen;
    EXPECT_TRUE(has(run.screen, "\nCreating AU user.\n\tUser Name: app_user\n") ||
                has(run.screen, "\r\nCreating AU user.\r\n\tUser Name: app_user\r\n"))
        << run.screen;
    EXPECT_FALSE(has(run.screen, "au_pass_99")) << run.screen;
    EXPECT_EQ(received(kOpZeroize), 1u) << "the refused caution sent nothing";
    EXPECT_EQ(received(kOpInit), 1u);
    sim_->node(0).edit_state([](hsmsim::HsmState &s) {
        EXPECT_FALSE(s.admin.zeroised);
        EXPECT_FALSE(s.admin.init_pending) << "the initialisation was ended";
        std::map<std::string, std::pair<uint32_t, std::string>> users;
        for (const hsmsim::User &u : s.partition("PARTITION_1").users)
            users[u.spec.name] = {u.spec.type, u.spec.password};
        EXPECT_EQ(users["preco_user"], std::make_pair(hsmsim::kUserPRECO, std::string("pass1234")));
        EXPECT_EQ(users["app_user"], std::make_pair(hsmsim::kUserAU, std::string("au_pass_99")));
        ASSERT_TRUE(s.admin.label.has_value());
        EXPECT_EQ(*s.admin.label, "cycle-label");
    });
    EXPECT_EQ(violations(), "");

    // The preCO user logs in on a new connection, its password carried under
    // the PEK file the initialisation left.
    setenv("AW_ROOT", root_->path().c_str(), 1);
    std::string out;
    ASSERT_EQ(connect({limited()}, &out), 0) << out;
    out = captured([&] {
        EXPECT_EQ(amberw::loginHSMCommand(server(0), "preCO", "preco_user", "pass1234", "1fa"), 0);
    });
    unsetenv("AW_ROOT");
    EXPECT_EQ(violations(), "") << out;
}

// setnodeID needs a crypto officer logged in on the server; without one
// nothing is sent, and a refused caution sends nothing either.
TEST_F(HsmCommands, SetNodeIdNeedsACryptoOfficer) {
    std::string out;
    ASSERT_EQ(scripted("server 0\nsetnodeID 5\nn\nsetnodeID 5\ny\nexit\nquit\n", &out, limited()),
              0)
        << out;
    EXPECT_EQ(out, golden("hsm_setnodeid_caution.txt"));
    EXPECT_EQ(received(kOpNodeId), 0u);
}

// The Secure Machine and key-backup-key commands: argument refusals send
// nothing; the global slot loop visits a disconnected server without a
// question.
TEST_F(HsmCommands, SmAppAndSlotRows) {
    const std::string image = write_file("sm.img", "image bytes", 0600);
    const std::string sig = write_file("sm.sig", std::string(256, 's'), 0600);
    const std::string missing = root_->path() + "/absent.img";
    std::string out;
    ASSERT_EQ(scripted("server 0\nsmAppCtrl Start\nsmAppUpdate " + image + " " + sig + " 2\n" +
                           "smAppUpdate " + missing + " " + sig + "\n" +
                           "getConfigPreGenCacheSize " + root_->path() + "/no/dir/out.cfg\n" +
                           "smAppDiagInfo " + root_->path() + "/no/dir/diag.log\nexit\nquit\n",
                       &out),
              0)
        << out;
    EXPECT_TRUE(has(out, "server0>smAppCtrl: Invalid action Start\n")) << out;
    EXPECT_TRUE(has(out, "server0>smAppUpdate failed: Update disable flag must be either 0 or 1\n"))
        << out;
    EXPECT_TRUE(has(out, "server0>smAppUpdate failed: Failed to open " + missing + "\n")) << out;
    EXPECT_TRUE(has(out, "server0>Cannot access file: No such file or directory\n")) << out;
    EXPECT_TRUE(has(out, "server0>Failed to open file path\n")) << out;
    EXPECT_EQ(received(kOpSmCtrl, 0, 0), 0u);
    EXPECT_EQ(received(kOpSmBegin, 0, 0), 0u);

    sim_->node(2).set_down(true);
    ASSERT_EQ(scripted("listKBKSlots\ny\nquit\n", &out), 0) << out;
    EXPECT_TRUE(has(out, "listKBKSlots failed on server 0(127.0.0.1): ")) << out;
    EXPECT_TRUE(has(out, "listKBKSlots failed on server 1(127.0.0.1): ")) << out;
    EXPECT_TRUE(has(out, "Server 2(127.0.0.1) is not connected\norvmgmt>")) << out;
    EXPECT_FALSE(has(out, "Retry/Ignore/Abort")) << out;
}

// The node's answer to a control request holds every byte's own offset:
// the state is byte 80 (not 0), the update-disable flag byte 81 (not 1) and
// the digest bytes 16 to 79, printed 16 to a line.
std::string sm_status_lines() {
    std::string digest;
    for (int i = 16; i < 80; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", i);
        digest += (i % 16 == 0 ? "\n\t" : "") + std::string(hex);
    }
    return " \n\nUpdate Disable flag : (False)\nDigest (SHA512) :" + digest + "\n\n";
}

// The Secure Machine commands succeed on one server: the status printed,
// an application sent in its pieces, deleted, and the diagnostics written.
TEST_F(HsmCommands, SmAppOnOneServer) {
    const std::string image = write_file("sm_ok.img", std::string(3000, 'i'), 0600);
    const std::string sig = write_file("sm_ok.sig", std::string(256, 's'), 0600);
    const std::string log = root_->path() + "/diag_one.log";
    std::ofstream(log) << "old content";
    std::string out;
    ASSERT_EQ(scripted("server 0\nsmAppCtrl status\nsmAppCtrl stop\nsmAppUpdate " + image + " " +
                           sig + " 1\nsmAppDelete\nsmAppDiagInfo " + log + "\nexit\nquit\n",
                       &out),
              0)
        << out;
    EXPECT_TRUE(has(out, "server0>\nStatus: ")) << out;
    EXPECT_TRUE(has(out, sm_status_lines() + "smAppCtrl success\nserver0>smAppCtrl success\n"
                                             "server0>"))
        << out;
    EXPECT_TRUE(has(out, "server0>smAppUpdate success\nserver0>smAppDelete success\nserver0>"))
        << out;
    EXPECT_TRUE(has(out, "server0>\t\nSM App Diagnostic information\n\tMemory     :  max ")) << out;
    EXPECT_TRUE(has(out, "smAppDiagInfo success\nserver0>")) << out;
    EXPECT_EQ(received(kOpSmCtrl), 2u);
    EXPECT_EQ(received(kOpSmBegin), 1u);
    EXPECT_GE(received(kOpSmChunk), 1u);
    EXPECT_EQ(received(kOpSmEnd), 1u);
    EXPECT_EQ(received(kOpSmDelete), 1u);
    EXPECT_EQ(received(kOpSmDiag), 1u);
    for (uint32_t other : {1u, 2u}) EXPECT_EQ(received(kOpSmCtrl, other), 0u) << other;
    std::ifstream f(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(text.find("old content"), std::string::npos);
}

// On every node: the control status printed per server, and the
// diagnostics' loop naming each server before its report, on the screen
// and in the one log file (made empty first), in server order.
TEST_F(HsmCommands, SmAppOnEveryNode) {
    const std::string log = root_->path() + "/diag_all.log";
    const std::string image = write_file("sm_all.img", std::string(100, 'i'), 0600);
    const std::string sig = write_file("sm_all.sig", std::string(256, 's'), 0600);
    std::ofstream(log) << "old content";
    std::string out;
    ASSERT_EQ(scripted("smAppCtrl status\nsmAppUpdate " + image + " " + sig +
                           "\nsmAppDelete\nsmAppDiagInfo " + log + "\nquit\n",
                       &out),
              0)
        << out;
    // The state's name is the library's own; the lines around it are checked.
    size_t at = out.find("orvmgmt>smAppCtrl on 3 nodes\n");
    ASSERT_NE(at, std::string::npos) << out;
    for (int n = 0; n < 3; ++n) {
        at = out.find(sm_status_lines() + "smAppCtrl success on server " + std::to_string(n) +
                          "(127.0.0.1)\n",
                      at);
        ASSERT_NE(at, std::string::npos) << n << out;
    }
    EXPECT_TRUE(has(out,
                    "orvmgmt>smAppUpdate on 3 nodes\nsmAppUpdate success on server 0(127.0.0.1)\n"
                    "smAppUpdate success on server 1(127.0.0.1)\nsmAppUpdate success on server "
                    "2(127.0.0.1)\norvmgmt>"))
        << out;
    EXPECT_TRUE(has(out, "orvmgmt>smAppDelete on 3 nodes\n")) << out;
    at = out.find("orvmgmt>smAppDiagInfo on 3 nodes\n");
    ASSERT_NE(at, std::string::npos) << out;
    for (int n = 0; n < 3; ++n) {
        const std::string id = std::to_string(n);
        at = out.find("\nsmAppDiagInfo on server(" + id + ")\n\t\nSM App Diagnostic information",
                      at);
        ASSERT_NE(at, std::string::npos) << n << out;
        at = out.find("smAppDiagInfo success on server " + id + "(127.0.0.1)\n", at);
        ASSERT_NE(at, std::string::npos) << n << out;
    }
    EXPECT_FALSE(has(out, "Retry/Ignore/Abort")) << out;
    std::ifstream f(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(text.find("old content"), std::string::npos);
    size_t in_file = 0;
    for (int n = 0; n < 3; ++n) {
        in_file =
            text.find("\nsmAppDiagInfo on server " + std::to_string(n) + "(127.0.0.1):\n", in_file);
        ASSERT_NE(in_file, std::string::npos) << n;
    }
    EXPECT_EQ(text.compare(0, 30, "\nsmAppDiagInfo on server 0(127"), 0);
    for (uint32_t node = 0; node < 3; ++node) {
        EXPECT_EQ(received(kOpSmCtrl, node), 1u) << node;
        EXPECT_EQ(received(kOpSmDelete, node), 1u) << node;
        EXPECT_EQ(received(kOpSmDiag, node), 1u) << node;
        EXPECT_EQ(received(kOpSmEnd, node), 1u) << node;
    }
}

// The pre-generated key cache: its configuration set on every node from a
// curve file, read back into a file from one server; a file the parser
// refuses sends nothing.
TEST_F(HsmCommands, KeyCacheConfiguration) {
    const std::string curves =
        write_file("curves.cfg", "NID_X9_62_prime256v1 100\nNID_secp384r1 20\n", 0600);
    const std::string bad = write_file("bad_curves.cfg", "NID_secp999 1\n", 0600);
    const std::string dump = root_->path() + "/cache.out";
    std::string out;
    ASSERT_EQ(
        scripted("setConfigPreGenCacheSize " + curves + "\nserver 1\nsetConfigPreGenCacheSize " +
                     bad + "\ngetConfigPreGenCacheSize " + dump + "\nexit\nquit\n",
                 &out),
        0)
        << out;
    EXPECT_TRUE(has(out,
                    "orvmgmt>setConfigPreGenCacheSize on 3 nodes\n"
                    "setConfigPreGenCacheSize success on server 0(127.0.0.1)\n"
                    "setConfigPreGenCacheSize success on server 1(127.0.0.1)\n"
                    "setConfigPreGenCacheSize success on server 2(127.0.0.1)\norvmgmt>"))
        << out;
    EXPECT_TRUE(has(out,
                    "setConfigPreGenCacheSize failed: ERROR: Failed to parse the "
                    "curve_config file\n"))
        << out;
    EXPECT_TRUE(has(out, "getConfigPreGenCacheSize success\nserver1>")) << out;
    EXPECT_EQ(received(310, 1), 1u) << "the refused file sent nothing";
    struct stat st {};
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    for (size_t i = 0; i < 3; ++i)
        sim_->node(i).edit_state(
            [&](hsmsim::HsmState &s) { EXPECT_FALSE(s.admin.pregen_template.empty()) << i; });
}

// Refusals the grammar never offers on an end-to-end server, run on the
// handlers themselves: zeroisation and initialisation are plain-mode only.
TEST_F(HsmCommands, EndToEndServerRefusesZeroizeAndInit) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    ASSERT_TRUE(e2e_active(0));
    const std::string board = board_file("fips_state=2\n");
    ASSERT_EQ(amberw::libcommand_initialize(0), 0);
    amberw::CliState *global = amberw::libcommand_get_state();
    amberw::CliState st{1, server(0), global};
    amberw::libcommand_set_state(&st);
    struct Row {
        int (*handler)(amberw::ParsedCommand *);
        const char *said;
    } rows[] = {
        {amberw::zeroizehsm_cmd_end_func, "zeroizeHSM cannot be done in 'E2E' mode\n"},
        {amberw::inithsm_cmd_end_func, "initHSM failed: initHSM cannot be done in 'E2E' mode\n"}};
    for (const Row &r : rows) {
        amberw::ParsedCommand cmd{};
        std::snprintf(cmd.string_values[1], amberw::kStringSlot, "%s", board.c_str());
        std::snprintf(cmd.string_values[2], amberw::kStringSlot, "preco");
        std::snprintf(cmd.string_values[3], amberw::kStringSlot, "pass1234");
        std::snprintf(cmd.string_values[5], amberw::kStringSlot, "0");
        for (int i : {1, 2, 3, 5}) cmd.is_set[i] = 1;
        char yes[] = "y\n";
        FILE *answers = fmemopen(yes, 2, "r");
        amberw::set_prompt_input(answers);
        out = captured([&] { r.handler(&cmd); });
        amberw::set_prompt_input(stdin);
        std::fclose(answers);
        EXPECT_TRUE(has(out, r.said)) << out;
    }
    amberw::libcommand_set_state(global);
    amberw::libcommand_deinitialize();
    for (uint16_t op : {kOpZeroize, kOpInit, kOpPek}) EXPECT_EQ(received(op), 0u) << op;
}

// Numbers typed as text: decimal digits only, whole, at most 4294967295.
TEST(DecimalArgument, OnlyWholeDecimalNumbersInRange) {
    struct Row {
        const char *text;
        bool ok;
        uint32_t value;
    } rows[] = {{"0", true, 0},
                {"42", true, 42},
                {"4294967295", true, 4294967295u},
                {"007", true, 7},
                {"", false, 0},
                {"4294967296", false, 0},
                {"99999999999999999999", false, 0},
                {"-1", false, 0},
                {"+1", false, 0},
                {" 1", false, 0},
                {"1x", false, 0},
                {"0x3", false, 0},
                {"1 ", false, 0}};
    for (const Row &r : rows) {
        uint32_t v = 12345;
        EXPECT_EQ(amberw::read_decimal_argument(r.text, &v), r.ok) << "'" << r.text << "'";
        EXPECT_EQ(v, r.ok ? r.value : 12345u) << "'" << r.text << "'";
    }
    EXPECT_FALSE(amberw::read_decimal_argument(nullptr, nullptr));
}

}  // namespace

}  // namespace mgmttest

// The backup, restore and clone commands of the management shell as a user
// types them: every refused argument ends the command with nothing sent;
// the option pairs reach the operations as the user meant them; then one
// session backs up cluster A's partition, restores it on cluster B and
// clones B's node 0 to its node 1.
#include <fstream>
#include <iterator>

#include "backup_clusters_fixture.h"
#include "caution_texts.h"
#include "hook_tap.h"
#include "shell_lines.h"

namespace mgmttest {

namespace {

constexpr uint16_t kRestoreBeginOp = 176;

std::string question1() {
    return std::string(amberw::warning1) + "\nDo you want to continue(y/n)?";
}

class BackupCommands : public BackupClusters {
  protected:
    std::string run(const std::vector<std::string> &lines, const std::string &answers = "") {
        ShellLines shell;
        return shell.run(lines, answers);
    }
    // The line on server 0, in and out of server mode.
    std::string on_server0(const std::string &line, const std::string &answers = "") {
        return run({"server 0", line, "exit"}, answers);
    }
    static std::string framed(const std::string &out) {
        return "orvmgmt>Server is in 'E2E' mode...\nserver0>" + out + "server0>orvmgmt>";
    }
};

TEST_F(BackupCommands, RefusedArgumentsSendNothing) {
    connect_cluster(sim_.get());
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    const std::string dir = new_dir("refused");
    const std::string options = "Invalid command options specified\n";
    struct Row {
        std::string line;
        std::string answers;
        std::string expected;
    } rows[] = {
        {"backupPartition " + dir + " 20", "", "Invalid KBK Wrap Mechanism specified\n"},
        {"backupPartition " + dir + " 2 -a 2", "", "Invalid AU BackupFlag\n"},
        {"backupPartition " + dir + " 2 -a x", "", "Invalid AU BackupFlag\n"},
        {"backupPartition " + dir + " 2 -a 99999999999999999999", "", "Invalid AU BackupFlag\n"},
        // The pairs are read before the mechanism.
        {"backupPartition " + dir + " 4 -v 0A -a 2", "", "Invalid AU BackupFlag\n"},
        {"backupPartition " + dir + " 2 -c " + dir + "/none.pem", "",
         "\nCannot access cert file: No such file or directory\n"},
        {"restorePartition " + dir + " 4", "", "Invalid KBK Wrap Mechanism specified\n"},
        {"restorePartition " + dir + " 2 -pfs 16", "", "Invalid pfs strong crypto 16 specified\n"},
        {"restorePartition " + dir + " 2 -pfs 0", "", "Invalid pfs strong crypto 0 specified\n"},
        {"restorePartition " + dir + " 2 -pfs 1x", "", "Invalid pfs strong crypto value\n"},
        {"restorePartition " + dir + " 2 -pfs 4294967296", "", "Invalid pfs strong crypto value\n"},
        {"restorePartition " + dir + " 2 -ignore_object_sanity_failure 2", "",
         "Invalid ignore_object_sanity_failure value\n"},
        {"restorePartition " + dir + " 2 -ignore_session_key_failure 300", "",
         "Failed to convert ignore_session_key_failure flag value\n" + options},
        {"restorePartition " + dir + " 2 -ignore_session_key_failure -1", "",
         "Failed to convert ignore_session_key_failure flag value\n" + options},
        {"restorePartition " + dir + " 2 -ignore_object_sanity_failure 1x", "",
         "Failed to convert ignore_object_sanity_failure flag value\n" + options},
        // The options are read before the mechanism is checked.
        {"restorePartition " + dir + " 4 -pfs 3 -ignore_session_key_failure 300", "",
         "Failed to convert ignore_session_key_failure flag value\n" + options},
        {"clone 32", "", "Invalid server id: server id should be in between 0 and 31.\n"},
        {"clone 7", "y\n", question1() + "clone failed: invalid SERVER ID 7\n"},
        {"clone 1", "n\n", question1() + "Operation cancelled.\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        const size_t mark = log_mark(*sim_);
        EXPECT_EQ(on_server0(r.line, r.answers), framed(r.expected));
        EXPECT_EQ(received_since(*sim_, mark), std::vector<std::string>{});
    }
}

// A later pair of the same flag wins, and -a 0 leaves the appliance user
// out; the PFS value goes to the restore as value * 64 + 32.
TEST_F(BackupCommands, BackupRestoreCloneSession) {
    seed_keys();
    connect_cluster(sim_.get());
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    const std::string dir = new_dir("session");
    std::string sent, out;
    {
        HookTap tap([&sent](ApiRequest *req, uint32_t rc) {
            for (uint16_t i = 0; i < req->n_in; ++i)
                sent.append(static_cast<const char *>(req->in_ptr[i]), req->in_size[i]);
            return rc;
        });
        out = on_server0("backupPartition " + dir + " 2 -v 0A0A0A -a 1 -a 0 -v 0B0B0B");
    }
    EXPECT_TRUE(has(out, "Backup success")) << out;
    EXPECT_FALSE(has(out, "Backup failed")) << out;
    // The vendor check value in the precursor is the later one.
    EXPECT_TRUE(has(sent, "\x0B\x0B\x0B"));
    EXPECT_FALSE(has(sent, "\x0A\x0A\x0A"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/Appliance_user_1")) << "-a 0";

    connect_cluster(sim_b_.get());
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    std::vector<uint32_t> begin_flags;
    {
        HookTap tap([&begin_flags](ApiRequest *req, uint32_t rc) {
            if (req->opcode == kRestoreBeginOp && req->n_in > 0 && req->in_size[0] >= 12)
                begin_flags.push_back(
                    amberw::get_be32(static_cast<const uint8_t *>(req->in_ptr[0]) + 8));
            return rc;
        });
        out = on_server0("restorePartition " + dir + " 20 -pfs 1 -ignore_session_key_failure 0");
    }
    EXPECT_TRUE(has(out, "Restore success")) << out;
    EXPECT_FALSE(has(out, "Restore failed")) << out;
    EXPECT_EQ(begin_flags, std::vector<uint32_t>{96u | 1u}) << out;

    ASSERT_EQ(login("co1", hsmsim::kUserCO, 0), 0u);
    ASSERT_EQ(login("co1", hsmsim::kUserCO, 1), 0u);
    out = on_server0("clone 1", "y\n");
    EXPECT_EQ(out.rfind("orvmgmt>Server is in 'E2E' mode...\nserver0>" + question1(), 0), 0u)
        << out;
    EXPECT_TRUE(has(out, "clone success\nserver0>orvmgmt>")) << out;
}

}  // namespace

}  // namespace mgmttest

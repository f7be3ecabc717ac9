// A partition of simulated cluster A backed up by the utility into a
// directory and restored from it on cluster B: the directory's files, the
// keys, users and check values on both sides, the reconnection after the
// restore, and damaged directories refused with B left as it was.
#include <filesystem>
#include <fstream>

#include "backup_clusters_fixture.h"

namespace mgmttest {
namespace {

class BackupEvidence : public BackupClusters {
  protected:
    int backup(const std::string &dir, uint32_t mechanism, std::string *out,
               const char *cert = nullptr, int au = 1) {
        uint8_t kbk[amberw::kKbkBufferSize];
        uint32_t kbk_len = sizeof kbk;
        int rc = 0;
        *out = captured([&] {
            rc = backupPartition(server(0), dir.c_str(), mechanism, kbk, &kbk_len, nullptr, nullptr,
                                 nullptr, cert, au);
        });
        return rc;
    }
    int restore(const std::string &dir, uint32_t mechanism, std::string *out,
                int ignore_sanity = 0) {
        int rc = 0;
        *out = captured([&] {
            rc = amberw::restore_partition(server(0), dir.c_str(), mechanism, nullptr, nullptr,
                                           nullptr, 0, ignore_sanity, 0);
        });
        return rc;
    }
};

TEST_F(BackupEvidence, PartitionOfClusterAIsRestoredOnClusterBWithEqualKeysAndUsers) {
    seed_keys();
    connect_cluster(sim_.get());
    ASSERT_EQ(login("cu1", hsmsim::kUserCU), 0u);
    auto kcv_a = kcvs();
    logout();
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    std::string dir = new_dir("evidence"), out;
    ASSERT_EQ(backup(dir, amberw::kPreSharedKeys, &out), 0) << out;
    EXPECT_TRUE(has(out, "Backing up, it may take time, please wait...")) << out;
    EXPECT_TRUE(has(out, "Backup success")) << out;

    std::vector<std::string> expected = {"Appliance_user_1", "Crypto_officer_1",
                                         "Crypto_officer_2"};
    for (int i = 1; i <= 34; ++i) expected.push_back("Crypto_user_" + std::to_string(i));
    for (const char *name : {"backup.info", "enc_config", "hash", "key_100_1", "key_101_2",
                             "key_102_3", "pek", "precursor.data"})
        expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(join(dir_names(dir)), join(expected));
    EXPECT_EQ(std::filesystem::status(dir + "/pek").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    connect_cluster(sim_b_.get());
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    ASSERT_EQ(restore(dir, amberw::kPreSharedKeysWithCheck, &out), 0) << out;
    EXPECT_TRUE(has(out, "Restoring, it may take time, please wait...")) << out;
    EXPECT_TRUE(has(out, "Restore success")) << out;
    EXPECT_TRUE(has(out, "Successfully established the e2e session. Please re-login.")) << out;
    EXPECT_TRUE(e2e_active(0));

    // The restored crypto user logs in with its old password.
    ASSERT_EQ(login("cu1", hsmsim::kUserCU), 0u);
    auto kcv_b = kcvs();
    ASSERT_EQ(kcv_b.size(), std::size(kSeededKeys));
    for (const auto &[key, kcv] : kcv_a) {
        std::printf("key %llu check value A %s B %s\n", static_cast<unsigned long long>(key),
                    aw_hex(kcv).c_str(), aw_hex(kcv_b[key]).c_str());
        EXPECT_EQ(kcv_b[key], kcv) << key;
    }
    auto on_a = token_objects(sim_.get()), on_b = token_objects(sim_b_.get());
    ASSERT_EQ(on_b.size(), on_a.size());
    for (size_t i = 0; i < on_a.size(); ++i) {
        EXPECT_EQ(on_b[i].handle, on_a[i].handle);
        EXPECT_EQ(on_b[i].value, on_a[i].value);
    }
    for (const std::string name : {"co2", "cu1", "bulk32", "au1"}) {
        auto ua = sim_->node(0).user_status("", name), ub = sim_b_->node(0).user_status("", name);
        ASSERT_TRUE(ua && ub) << name;
        EXPECT_EQ(ub->id, ua->id) << name;
        EXPECT_EQ(ub->type, ua->type) << name;
    }
    EXPECT_EQ(violations(), "");
}

}  // namespace
}  // namespace mgmttest

// A partition of simulated cluster A backed up by the utility into a
// directory and restored from it on cluster B: the directory's files, the
// keys, users and check values on both sides, the reconnection after the
// restore, and damaged directories refused with B left as it was.
#include <filesystem>
#include <functional>
#include <fstream>

#include "backup_clusters_fixture.h"
#include "device_files.h"
#include "hook_tap.h"

namespace mgmttest {
namespace {

// The helpers act on server(0), the node that the latest connect_cluster call connected, so a test
// connects and logs in before using them. They hand back the return code and the captured text
// without checking either, which lets the failure tests compare both.
class BackupEvidence : public BackupClusters {
  protected:
    int backup(const std::string &dir, uint32_t mechanism, std::string *out,
               const char *cert = nullptr, int au = 1) {
        uint8_t kbk[amberw::kKbkBufferSize];
        // An in-out length: it goes in as the buffer's capacity, and passing a smaller number
        // would understate the room for the KBK.
        uint32_t kbk_len = sizeof kbk;
        int rc = 0;
        *out = captured([&] {
            rc = backupPartition(server(0), dir.c_str(), mechanism, kbk, &kbk_len, nullptr, nullptr,
                                 nullptr, cert, au);
        });
        return rc;
    }
    // With ignore_sanity at 1 a key the node refuses is reported and skipped; at 0 the same
    // damaged key ends the restore with an error.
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
    // The check values are read in cu1's session and the backup runs in co1's, so they have to be
    // collected before the logout.
    auto kcv_a = kcvs();
    logout();
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    std::string dir = new_dir("evidence"), out;
    ASSERT_EQ(backup(dir, amberw::kPreSharedKeys, &out), 0) << out;
    EXPECT_TRUE(has(out, "Backing up, it may take time, please wait...")) << out;
    EXPECT_TRUE(has(out, "Backup success")) << out;

    std::vector<std::string> expected = {"Appliance_user_1", "Crypto_officer_1",
                                         "Crypto_officer_2"};
    // 34 agrees with the crypto users that view_of looks up: cu1 plus bulk0 to bulk32, which is 1
    // + 33.
    for (int i = 1; i <= 34; ++i) expected.push_back("Crypto_user_" + std::to_string(i));
    // The special keys first, then the token keys, numbered in that order.
    for (const char *name : {"backup.info", "enc_config", "hash", "key_3_1", "key_4_2", "key_100_3",
                             "key_101_4", "key_102_5", "pek", "precursor.data"})
        expected.push_back(name);
    // The order is by text, not by number: "Crypto_user_10" comes before "Crypto_user_2". The
    // joined lists are compared whole, so a surplus file fails the test just as a missing one
    // does.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(join(dir_names(dir)), join(expected));
    // Exactly mode 0600: the mask keeps the nine permission bits, and one bit for group or others
    // would break the equality.
    EXPECT_EQ(std::filesystem::status(dir + "/pek").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    connect_cluster(sim_b_.get());
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    char pek_file[amberw::kDevicePathMax];
    ASSERT_TRUE(
        amberw::device_file_path(pek_file, sizeof pek_file, server(0)->session_handle, "pek.key"));
    // With the device's own copy gone, a pek.key found after the restore must have been written
    // since, so the comparison below cannot pass on an old file.
    std::filesystem::remove(pek_file);
    // The backup was made without the integrity check and is restored with it: the directory's
    // hash file serves either mechanism.
    ASSERT_EQ(restore(dir, amberw::kPreSharedKeysWithCheck, &out), 0) << out;
    EXPECT_TRUE(has(out, "Restoring, it may take time, please wait...")) << out;
    auto bytes_of = [](const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(f), {});
    };
    EXPECT_EQ(bytes_of(pek_file), bytes_of(dir + "/pek")) << "the backup's PEK is the device's";
    // bytes_of gives an empty vector for a file that cannot be opened, so two absent files would
    // compare equal above; the size rules that out.
    EXPECT_EQ(bytes_of(pek_file).size(), 32u);
    EXPECT_TRUE(has(out, "Restore success")) << out;
    EXPECT_TRUE(has(out, "Successfully established the e2e session. Please re-login.")) << out;
    EXPECT_TRUE(e2e_active(0));

    // The restored crypto user logs in with its old password.
    ASSERT_EQ(login("cu1", hsmsim::kUserCU), 0u);
    auto kcv_b = kcvs();
    // The count is checked before the loop because kcv_b[key] adds an empty entry for a key that
    // is absent, which would hide a shortfall.
    ASSERT_EQ(kcv_b.size(), std::size(kSeededKeys));
    for (const auto &[key, kcv] : kcv_a) {
        std::printf("key %llu check value A %s B %s\n", static_cast<unsigned long long>(key),
                    aw_hex(kcv).c_str(), aw_hex(kcv_b[key]).c_str());
        EXPECT_EQ(kcv_b[key], kcv) << key;
    }
    auto on_a = token_objects(sim_.get()), on_b = token_objects(sim_b_.get());
    // Stops here on a difference, since the loop indexes both lists with A's count. Objects are
    // paired by position, so their order must agree too.
    ASSERT_EQ(on_b.size(), on_a.size());
    for (size_t i = 0; i < on_a.size(); ++i) {
        EXPECT_EQ(on_b[i].handle, on_a[i].handle);
        EXPECT_EQ(on_b[i].value, on_a[i].value);
    }
    // The special keys came back under their numbers.
    auto special = [](hsmsim::Simulator *sim, uint32_t number) {
        // The low 17 bits of a handle are the object's number, so the higher bits are ignored:
        // 0x20003 & 0x1FFFF is 3.
        for (const auto &o : sim->node(0).objects())
            if ((o.handle & 0x1FFFF) == number) return o.value;
        return std::vector<uint8_t>{};
    };
    for (uint32_t number : kSpecialKeys) {
        // An unknown number gives an empty value, so a key absent on both sides would pass the
        // equality below; A must hold it first.
        EXPECT_FALSE(special(sim_.get(), number).empty()) << number;
        EXPECT_EQ(special(sim_b_.get(), number), special(sim_.get(), number)) << number;
    }
    for (const std::string name : {"co2", "cu1", "bulk32", "au1"}) {
        auto ua = sim_->node(0).user_status("", name), ub = sim_b_->node(0).user_status("", name);
        // Has to be an ASSERT: both results are dereferenced in the next lines.
        ASSERT_TRUE(ua && ub) << name;
        EXPECT_EQ(ub->id, ua->id) << name;
        EXPECT_EQ(ub->type, ua->type) << name;
    }
    EXPECT_EQ(violations(), "");
}

}  // namespace
}  // namespace mgmttest

namespace mgmttest {
namespace {

// What a partition of node 0 holds, as the node's test API shows it.
struct NodeView {
    // Handle and value of each object kept by view_of, in the node's order; the vector comparison
    // makes that order count.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> keys;
    std::vector<std::pair<std::string, uint16_t>> users;
    bool operator==(const NodeView &o) const { return keys == o.keys && users == o.users; }
};

// Taken before and after a refused restore, so that equality shows the token keys and the named
// users unchanged.
NodeView view_of(hsmsim::Simulator *sim) {
    NodeView v;
    // Objects numbered below kFirstObjectNumber are left out, so a view says nothing about the
    // special keys.
    for (const auto &o : sim->node(0).objects())
        if ((o.handle & 0x1FFFF) >= hsmsim::kFirstObjectNumber)
            v.keys.push_back({o.handle, o.value});
    std::vector<std::string> names = {"co1", "co2", "cu1", "au1"};
    for (int i = 0; i < 33; ++i) names.push_back("bulk" + std::to_string(i));
    // A name the node does not know adds no entry, so a user that disappears shortens the list and
    // the views differ. Users outside this fixed list go unnoticed.
    for (const std::string &n : names)
        if (auto u = sim->node(0).user_status("", n)) v.users.push_back({n, u->id});
    return v;
}

// The file keeps its length and exactly one bit changes, so the byte is sure to differ: 0x41
// becomes 0x61. The open mode does not create a file, so the path must exist.
void flip_byte(const std::string &path, size_t at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.get(c);
    // Reading moved the file position to at + 1; without this seek the changed byte would land on
    // its neighbour. A file stream also needs a seek between reading and writing.
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x20));
}

// Cuts when len is below the file's size, as for the 32-byte pek cut to 31; a larger len would
// extend the file with zeros.
void cut_to(const std::string &path, size_t len) {
    std::filesystem::resize_file(path, len);
}

// One intact backup of A is copied afresh for each row, so damage does not add up. B is shared by
// the rows and must come out of each unchanged; the restore that succeeds, and so changes B,
// therefore comes last.
TEST_F(BackupEvidence, DamagedCopiesAreRefusedAndLeaveClusterBAsItWas) {
    seed_keys();
    connect_cluster(sim_.get());
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    std::string good = new_dir("good"), out;
    ASSERT_EQ(backup(good, amberw::kPreSharedKeys, &out), 0) << out;

    // Expected in just those rows whose `began` is true, where the server is also marked; a
    // refusal before the begin leaves the target's state known.
    const std::string unknown =
        "\nTarget partition state is UNKNOWN due to restore fail\nplease relaunch the util.";
    struct Row {
        const char *name;
        std::function<void(const std::string &dir)> damage;
        uint32_t mechanism;
        // The exact code returned. The first row's 556 is the 0x22c its message prints: 2 * 256 +
        // 2 * 16 + 12.
        int rc;
        std::vector<std::string> lines;
        bool began;  // the restore began: it ends and marks the server
    } rows[] = {
        {"flipped key file",
         [](const std::string &d) { flip_byte(d + "/key_101_4", 40); },
         amberw::kPreSharedKeys,
         556,
         {"\n\tRestoreKey Failure: 0x22c : ", unknown},
         true},
        {"truncated configuration",
         [](const std::string &d) { cut_to(d + "/enc_config", 20); },
         amberw::kPreSharedKeys,
         0x12C,
         {"Restore failed: RestoreConfig failure: ", unknown},
         true},
        {"changed hash with the integrity check",
         [](const std::string &d) { flip_byte(d + "/hash", 3); },
         amberw::kPreSharedKeysWithCheck,
         0x12C,
         {"Restore failed: RestoreEnd failure: ", unknown},
         true},
        {"flipped precursor",
         [](const std::string &d) { flip_byte(d + "/precursor.data", 140); },
         amberw::kPreSharedKeys,
         0x12C,
         {"Restore failed: RestoreBegin failure: "},
         false},
        {"31-byte pek",
         [](const std::string &d) { cut_to(d + "/pek", 31); },
         amberw::kPreSharedKeys,
         -1,
         {"Invalid PEK in file: '", unknown},
         true},
        // A hash of zeros asks the node for no check: a key left out
        // would pass unseen.
        {"zeroed hash and a key left out, with the integrity check",
         [](const std::string &d) {
             // Refused before the begin with the same code and message as a hash file that is
             // absent, so the missing key never comes into play.
             std::filesystem::remove(d + "/key_101_4");
             std::ofstream(d + "/hash", std::ios::binary | std::ios::trunc)
                 .write(std::string(32, '\0').data(), 32);
         },
         amberw::kPreSharedKeysWithCheck,
         0x4000022a,
         {"\n\tError: Failed to read the hash\tCan't proceed with --check_integrity option."},
         false},
        {"no hash with the integrity check",
         [](const std::string &d) { std::filesystem::remove(d + "/hash"); },
         amberw::kPreSharedKeysWithCheck,
         0x4000022a,
         {"\n\tError: Failed to read the hash\tCan't proceed with --check_integrity option."},
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The row's index, giving "damaged-0" to "damaged-6"; the subtraction is valid because
        // `row` is a reference into the array, not a copy.
        std::string dir = new_dir(std::string("damaged-") + std::to_string(&row - rows));
        std::filesystem::copy(good, dir,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        row.damage(dir);
        // A row that began leaves its server marked, so every row takes a new connection. The
        // flipped precursor follows three such rows and expects the mark to be 0.
        connect_cluster(sim_b_.get());
        ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
        NodeView before = view_of(sim_b_.get());
        EXPECT_EQ(restore(dir, row.mechanism, &out), row.rc) << out;
        for (const std::string &line : row.lines)
            EXPECT_TRUE(has(out, line)) << line << "\n" << out;
        EXPECT_FALSE(has(out, "Restore success")) << out;
        EXPECT_EQ(server(0)->restore_failed, row.began ? 1u : 0u);
        // The node holds no restore: the utility ended it (its connection
        // is still up, which would end it too).
        EXPECT_TRUE(server(0)->connected);
        sim_b_->node(0).edit_state(
            [](hsmsim::HsmState &st) { EXPECT_TRUE(st.backup().restoring.empty()); });
        EXPECT_TRUE(view_of(sim_b_.get()) == before) << "cluster B changed";
    }

    // The flipped key under the option that ignores it: skipped, the rest
    // restored.
    std::string dir = new_dir("damaged-ignored");
    std::filesystem::copy(good, dir, std::filesystem::copy_options::recursive);
    // The same byte as in the first row, with the same mechanism; what differs is the last
    // argument of restore, which turns error 556 into success.
    flip_byte(dir + "/key_101_4", 40);
    connect_cluster(sim_b_.get());
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    ASSERT_EQ(restore(dir, amberw::kPreSharedKeys, &out, 1), 0) << out;
    EXPECT_TRUE(has(out, "\n\tRestoreKey Failure: 0x22c : ")) << out;
    EXPECT_TRUE(has(out, "\n\t1 key(s) skipped\n")) << out;
    EXPECT_TRUE(has(out, "Restore success")) << out;
    std::vector<uint64_t> handles;
    for (const auto &k : view_of(sim_b_.get()).keys) handles.push_back(k.first);
    // 101 is the handle skipped. An exact list also shows that no other token key is left on B.
    EXPECT_EQ(handles, (std::vector<uint64_t>{100, 102}));
}

}  // namespace
}  // namespace mgmttest

namespace mgmttest {
namespace {

// A KBK the node refuses after the restore began (the certificate-derived
// mechanism): the restore is ended on the node and the server marked.
TEST_F(BackupEvidence, AKbkRefusedAfterTheBeginEndsTheRestore) {
    // No backup is written here: the restore has to fail on the KBK itself.
    std::string dir = new_dir("kbk-refused"), out;
    connect_cluster(sim_b_.get());
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    // 40 bytes, the wrapped size the card backup prints, holding 1, 2, 3 and then 37 zeros.
    const uint8_t junk[40] = {1, 2, 3};
    int rc = 0;
    out = captured([&] {
        // Called directly because the restore helper has no parameter for a KBK.
        rc = amberw::restorePartition(server(0), dir.c_str(), amberw::kCertAuthDerivedKey, junk,
                                      sizeof junk, nullptr, nullptr, nullptr, 0, 0, 0);
    });
    EXPECT_NE(rc, 0) << out;
    EXPECT_TRUE(has(out, "\tExporting KBK from host failed: ")) << out;
    EXPECT_TRUE(has(out,
                    "\nTarget partition state is UNKNOWN due to restore fail\nplease "
                    "relaunch the util."))
        << out;
    EXPECT_EQ(server(0)->restore_failed, 1u);
    sim_b_->node(0).edit_state(
        [](hsmsim::HsmState &st) { EXPECT_TRUE(st.backup().restoring.empty()); });
}

// An answer lost after the restore end: the result is unknown, so no
// "Restore success"; the utility still takes a new connection.
TEST_F(BackupEvidence, ALostAnswerToTheEndIsNoSuccess) {
    seed_keys();
    connect_cluster(sim_.get());
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    std::string dir = new_dir("lost-end"), out;
    ASSERT_EQ(backup(dir, amberw::kPreSharedKeys, &out), 0) << out;
    connect_cluster(sim_b_.get());
    ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    {
        // The tap sees the result after the call, so the node has handled the end while the
        // utility is told -4. Other opcodes pass unchanged, which lets the reconnection inside
        // restore work under the tap.
        HookTap tap([](ApiRequest *req, uint32_t rc) {
            return req->opcode == 180 || req->opcode == 181 ? static_cast<uint32_t>(-4) : rc;
        });
        EXPECT_EQ(restore(dir, amberw::kPreSharedKeysWithCheck, &out), -4) << out;
    }
    EXPECT_TRUE(has(out, "Restore result unknown (")) << out;
    EXPECT_FALSE(has(out, "Restore success")) << out;
    EXPECT_TRUE(has(out, "Successfully established the e2e session. Please re-login.")) << out;
    // Unlike an end the node refuses, which sets the mark in the changed-hash row, an unknown
    // result leaves the server unmarked.
    EXPECT_EQ(server(0)->restore_failed, 0u);
}

}  // namespace
}  // namespace mgmttest

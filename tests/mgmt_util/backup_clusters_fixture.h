// Fixture of the backup and restore tests: simulated cluster A holds a
// seeded partition (officers, more than thirty crypto users, an appliance
// user, token keys), cluster B a fresh partition with only its officer.
// The two share the pre-shared key-backup key and the precursor MAC key;
// B has its own masking key. The utility talks to node 0 of one cluster at
// a time; AW_ROOT moves the device key files into the suite's directory.
#ifndef AW_MGMT_BACKUP_CLUSTERS_FIXTURE_H
#define AW_MGMT_BACKUP_CLUSTERS_FIXTURE_H

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "backup_dir.h"
#include "backup_ops.h"
#include "client_helpers.h"
#include "mgmt_cluster_fixture.h"
#include "ops_common.h"
#include "server_link.h"
#include "zym2_attributes.h"
#include "zym2_keys.h"
#include "zym2_sessions.h"

namespace mgmttest {

constexpr uint32_t kSeededKeys[] = {100, 101, 102}, kSpecialKeys[] = {3, 4};

class BackupClusters : public MgmtCluster {
  protected:
    static inline std::unique_ptr<hsmsim::Simulator> sim_b_;

    static hsmsim::NodeConfig seeded_node(uint32_t id, bool cluster_b) {
        hsmsim::NodeConfig c = node_config(id);
        hsmsim::PartitionSpec p;
        p.name = "PARTITION_1";
        p.users = {{"co1", hsmsim::kUserCO, "co1-password", false}};
        if (!cluster_b) {
            p.users.push_back({"co2", hsmsim::kUserCO, "co2-password", false});
            p.users.push_back({"cu1", hsmsim::kUserCU, "cu1-password", false});
            for (int i = 0; i < 33; ++i) {
                std::string name = "bulk" + std::to_string(i);
                p.users.push_back({name, hsmsim::kUserCU, name + "-password", false});
            }
            p.users.push_back({"au1", hsmsim::kUserAU, "au1-password", false});
        }
        c.partitions = {p};
        if (cluster_b) c.keys.masking_key.assign(32, 0x5B);
        return c;
    }

    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN);
        // The card listener binds loopback only while tests run.
        amberw::listen_on_loopback_only(true);
        dir_ = std::make_unique<aw::TempDir>("aw-mgmt-backup");
        pki_ = std::make_unique<aw::testpki::TestPki>(aw::testpki::write_test_pki(dir_->path()));
        setenv("AW_ROOT", dir_->path().c_str(), 1);
        std::filesystem::create_directories(dir_->path() + "/hsm/vtqx0");
        sim_ = std::make_unique<hsmsim::Simulator>();
        sim_b_ = std::make_unique<hsmsim::Simulator>();
        std::string err;
        std::vector<hsmsim::NodeConfig> a, b;
        for (uint32_t i = 0; i < 3; ++i) {
            a.push_back(seeded_node(i, false));
            b.push_back(seeded_node(i, true));
        }
        ASSERT_TRUE(sim_->start(a, &err)) << err;
        ASSERT_TRUE(sim_b_->start(b, &err)) << err;
        amberw::ssl_library_init();
    }
    static void TearDownTestSuite() {
        sim_b_.reset();
        MgmtCluster::TearDownTestSuite();
        unsetenv("AW_ROOT");
    }

    void SetUp() override {
        MgmtCluster::SetUp();
        for (size_t i = 0; i < sim_b_->size(); ++i) {
            hsmsim::Node &n = sim_b_->node(i);
            n.faults().clear();
            n.set_cluster_info(1, sim_b_->peers_of(n.node_id()));
        }
        share_kbk();
    }

    // Every node of both clusters holds the same primary key-backup key:
    // the pre-shared key of the mechanisms without a smart card.
    static void share_kbk() {
        hsmsim::SecretBytes kbk(32, 0x6B);
        for (hsmsim::Simulator *sim : {sim_.get(), sim_b_.get()})
            for (size_t i = 0; i < sim->size(); ++i)
                sim->node(i).edit_state([&](hsmsim::HsmState &s) {
                    s.backup().kbk[0] = kbk;
                    s.backup().primary = 1;
                });
    }

    // The utility connected to node 0 of `cluster` (its members follow).
    void connect_cluster(hsmsim::Simulator *cluster) {
        amberw::free_all_servers();
        reset_utility();
        Entry e;
        e.cluster = cluster;
        std::string out;
        ASSERT_EQ(connect({e}, &out), 0) << out;
    }

    // Logs `name` in on server `id` with its password ("<name>-password").
    uint32_t login(const std::string &name, uint32_t type, int id = 0) {
        amberw::ServerConn *s = server(id);
        amberw::select_server(s);
        std::string pw = name + "-password";
        uint8_t block[256];
        uint32_t len = sizeof block;
        bool have_key = false;
        for (uint8_t b : s->handshake_key) have_key |= b != 0;
        uint32_t rc = amberw::encrypt_pswd2(
            s->session_handle, pw.c_str(), static_cast<uint32_t>(pw.size()), block, &len,
            have_key ? s->handshake_key : nullptr, have_key ? 32 : 0, &s->sess.nonce);
        if (rc != 0) return rc;
        rc = Zym2LoginHSM(s->session_handle, type, name.c_str(), static_cast<uint32_t>(name.size()),
                          block, len);
        if (rc == 0) {
            s->sess.logged_in = 1;
            std::snprintf(s->sess.user_type, sizeof s->sess.user_type, "%s",
                          type == hsmsim::kUserCO ? "CO" : "CU");
        }
        return rc;
    }

    // Ends the login and takes a new connection, as the logout command does.
    void logout(int id = 0) {
        std::string out = captured([&] { amberw::logoutHSMCommand(server(id)); });
        ASSERT_TRUE(server(id)->connected) << out;
    }

    // Token keys owned by cu1 on node 0 of A, and the partition's special
    // key 3 (4, the user KEK, every partition holds).
    static void seed_keys() {
        if (sim_->node(0).objects().size() > 1) return;  // seeded by an earlier test
        hsmsim::KeyProvision special;
        special.handle = kSpecialKeys[0];
        special.key_class = KEY_CLASS_SECRET;
        special.key_type = KEY_TYPE_AES;
        special.value.assign(32, 0x33);
        ASSERT_EQ(sim_->node(0).provision_key(special), 0u);
        for (uint32_t number : kSeededKeys) {
            hsmsim::KeyProvision k;
            k.handle = number;
            k.key_class = KEY_CLASS_SECRET;
            k.key_type = KEY_TYPE_AES;
            k.value.assign(32, static_cast<uint8_t>(number));
            k.owner = "cu1";
            ASSERT_EQ(sim_->node(0).provision_key(k), 0u);
        }
    }

    // Each seeded key's check value as the utility's attribute read gives
    // it on server 0 (cu1 logged in).
    std::map<uint64_t, std::vector<uint8_t>> kcvs() {
        std::map<uint64_t, std::vector<uint8_t>> out;
        amberw::select_server(server(0));
        for (uint32_t number : kSeededKeys) {
            uint8_t value[64];
            uint32_t len = sizeof value;
            uint32_t rc =
                Zym2GetAttribute(server(0)->session_handle, number, OBJ_ATTR_KCV, value, &len);
            EXPECT_EQ(rc, 0u) << number;
            if (rc == 0) out[number].assign(value, value + len);
        }
        return out;
    }

    // A fresh directory under the suite's.
    std::string new_dir(const std::string &name) {
        std::string path = dir_->file(name);
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        return path;
    }

    static std::vector<hsmsim::ObjectListing> token_objects(hsmsim::Simulator *sim) {
        std::vector<hsmsim::ObjectListing> out;
        for (const auto &o : sim->node(0).objects())
            if ((o.handle & 0x1FFFF) >= hsmsim::kFirstObjectNumber) out.push_back(o);
        return out;
    }
};

inline std::string aw_hex(const std::vector<uint8_t> &b) {
    std::string s;
    char two[3];
    for (uint8_t c : b) {
        std::snprintf(two, sizeof two, "%02x", c);
        s += two;
    }
    return s;
}

inline std::string join(const std::vector<std::string> &names) {
    std::string s;
    for (const std::string &n : names) s += n + " ";
    return s;
}

inline std::vector<std::string> dir_names(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace mgmttest

#endif

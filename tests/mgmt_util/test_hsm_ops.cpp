// The HSM operations of the utility's client against three simulated nodes:
// the device key files under AW_ROOT, the PEK push, policies and
// certificates.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "device_files.h"
#include "hook_tap.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "ops_fixture.h"
#include "zym2_status.h"

namespace mgmttest {

namespace {

using amberw::Bytes;

class HsmOps : public OpsCluster {
  protected:
    void SetUp() override {
        OpsCluster::SetUp();
        connect_all();
    }

    std::string device_file(const char *name) {
        char path[amberw::kDevicePathMax];
        EXPECT_TRUE(amberw::device_file_path(path, sizeof path, server(0)->session_handle, name));
        return path;
    }
    std::string device_dir() {
        char path[amberw::kDevicePathMax];
        EXPECT_TRUE(amberw::device_dir_path(path, sizeof path));
        return path;
    }
    size_t received(uint16_t opcode, uint32_t node = 0) {
        return sim_->log().count(node, MSG_CLASS_MGMT, opcode).requests;
    }
};

// The PEK file goes to the server's handshake key and to the HSM as one
// raw 249 message of 48 bytes, which the node takes without a violation.
// No file: -1 and nothing sent.
TEST_F(HsmOps, PekFileIsPushedToTheServer) {
    amberw::ServerConn *s = server(0);
    const size_t before = sim_->log().select(hsmsim::ObsKind::Acted, 249).size();
    EXPECT_EQ(amberw::send_pek_to_server(s), -1);
    EXPECT_EQ(sim_->log().select(hsmsim::ObsKind::Acted, 249).size(), before);

    ASSERT_EQ(amberw::make_device_dir(device_dir().c_str()), 0);
    uint8_t pek[32];
    for (int i = 0; i < 32; ++i) pek[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(amberw::write_private_file(device_file("pek.key").c_str(), pek, sizeof pek), 0);
    EXPECT_EQ(amberw::send_pek_to_server(s), 0);
    EXPECT_EQ(std::memcmp(s->handshake_key, pek, sizeof pek), 0);
    EXPECT_EQ(amberw::getServerStatus(s), 0) << "the link goes on with the next answer";
    auto acted = sim_->log().select(hsmsim::ObsKind::Acted, 249);
    ASSERT_EQ(acted.size(), before + 1);
    EXPECT_EQ(acted.back().header.in_len, 48u);
    EXPECT_EQ(acted.back().header.sess_handle, s->session_handle);
    EXPECT_EQ(violations(), "");

    // A file of another length is refused with its message.
    ASSERT_EQ(amberw::write_private_file(device_file("pek.key").c_str(), pek, 31), 0);
    std::string out = captured([&] { EXPECT_EQ(amberw::send_pek_to_server(s), -1); });
    EXPECT_TRUE(has(out, "Unable to read PEK file " + device_file("pek.key") + "\n")) << out;
}

// The device folder is made for its owner; an existing directory is taken
// as it is, a plain file of its name is not. Key files are the owner's.
TEST_F(HsmOps, DeviceFolderAndKeyFileModes) {
    const std::string dir = device_dir();
    ASSERT_EQ(amberw::make_device_dir(dir.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(amberw::make_device_dir(dir.c_str()), 0) << "an existing folder is taken";
    const uint8_t key[32] = {1};
    const std::string file = device_file("kek.key");
    std::ofstream(file) << "old";
    chmod(file.c_str(), 0644);
    ASSERT_EQ(amberw::write_private_file(file.c_str(), key, sizeof key), 0);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(amberw::make_device_dir(file.c_str()), ENOTDIR);
}

// Policy values: a byte, a word, 178 for an absent id or a 2-byte value.
TEST_F(HsmOps, PolicyValues) {
    sim_->node(0).edit_state([](hsmsim::HsmState &st) {
        st.admin.policies[14] = {1};
        st.admin.policies[20] = {0, 0, 1, 2};
        st.admin.policies[21] = {7, 7};
    });
    amberw::select_server(server(0));
    struct Case {
        uint32_t id;
        int rc;
        uint32_t value;
    } cases[] = {{14, 0, 1}, {20, 0, 0x102}, {21, 178, 0}, {99, 178, 0}};
    for (const Case &c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(amberw::getPolicyValue(server(0)->session_handle, c.id, &v), c.rc) << c.id;
        EXPECT_EQ(v, c.value) << c.id;
    }
}

// An entry count beyond what the HSM filled stops the walk at the end of
// the set instead of reading past it.
TEST_F(HsmOps, PolicyWalkStopsAtTheEndOfTheSet) {
    sim_->node(0).edit_state([](hsmsim::HsmState &st) { st.admin.policies[14] = {1}; });
    amberw::select_server(server(0));
    HookTap tap([](ApiRequest *req, uint32_t rc) {
        if (req->opcode == 114 && req->n_out > 0) {
            auto *head = static_cast<uint8_t *>(req->out_ptr[0]);
            head[0] = 0x0F;  // count 0x0F01 entries
        }
        return rc;
    });
    uint32_t v = 0;
    EXPECT_EQ(amberw::getPolicyValue(server(0)->session_handle, 99, &v), 0x44400085);
    EXPECT_EQ(amberw::getPolicyValue(server(0)->session_handle, 14, &v), 0)
        << "found before the end";
}

// The HSM's certificate read through the hook; a missing one prints the
// failure.
TEST_F(HsmOps, CertificatesAreRead) {
    std::vector<uint8_t> buf(8600);
    uint32_t len = static_cast<uint32_t>(buf.size());
    EXPECT_EQ(amberw::getCertCommand(server(0), 2, buf.data(), &len, 0, nullptr), 0);
    EXPECT_TRUE(has(std::string(buf.begin(), buf.begin() + len), "BEGIN CERTIFICATE"));
    len = static_cast<uint32_t>(buf.size());
    std::string out = captured([&] {
        EXPECT_EQ(amberw::getCertCommand(server(0), 32, buf.data(), &len, 0, nullptr), 0xE7);
    });
    EXPECT_TRUE(has(out, "getCert failed: ")) << out;
}

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The PEK exchange on a logged-in server: the key file is the owner's, the
// PEM files are gone, the node took the pushed key without a violation,
// and a password block made afterwards from the file opens on the node.
TEST_F(HsmOps, GeneratedPekIsPushedAndUsed) {
    ASSERT_EQ(login(0, "CO", kCoName, kCoPassword), 0) << last_out_;
    const size_t pushes = sim_->log().select(hsmsim::ObsKind::Acted, 249).size();
    std::string out = captured([&] { EXPECT_EQ(amberw::genPEKCommand(server(0)), 0); });
    EXPECT_EQ(out, "") << out;
    const std::string pek = device_file("pek.key");
    struct stat st;
    ASSERT_EQ(stat(pek.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(stat(device_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(access(device_file("pek_pri_key.pem").c_str(), F_OK), 0);
    EXPECT_NE(access(device_file("pek_pub_key.pem").c_str(), F_OK), 0);
    EXPECT_EQ(amberw::getServerStatus(server(0)), 0) << "answered after the push was taken";
    EXPECT_EQ(sim_->log().select(hsmsim::ObsKind::Acted, 249).size(), pushes + 1);
    EXPECT_EQ(std::memcmp(server(0)->handshake_key, read_all(pek).data(), 32), 0);
    EXPECT_EQ(violations(), "");

    // The next password block is made with the new key, which the node
    // derived for itself.
    out = captured([&] {
        EXPECT_EQ(amberw::createUserCommand(server(0), "CU", "after_pek", "after_pek1", "1fa",
                                            nullptr, 0, nullptr),
                  0);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(violations(), "");
}

// An existing device folder is taken; a plain file in its place is not.
// HSM information read once is not asked for again.
TEST_F(HsmOps, PekFolderAndHsmInformationCache) {
    ASSERT_EQ(login(0, "CO", kCoName, kCoPassword), 0) << last_out_;
    ASSERT_EQ(amberw::make_device_dir(device_dir().c_str()), 0);
    ASSERT_EQ(amberw::getServerHSMInfo(server(0)), 0);
    const size_t infos = received(148);
    std::string out = captured([&] { EXPECT_EQ(amberw::genPEKCommand(server(0)), 0); });
    EXPECT_EQ(received(148), infos) << "the filled record is used";
    EXPECT_EQ(violations(), "");

    ASSERT_EQ(system(("rm -rf '" + device_dir() + "'").c_str()), 0);
    std::ofstream(device_dir()) << "not a folder";
    out = captured([&] { EXPECT_EQ(amberw::genPEKCommand(server(0)), -1); });
    EXPECT_EQ(out, "generatePEK failed: unable to create pek_dir " + device_dir() +
                       ", error: Not a directory\n");
}

// An encrypted nonce longer than the 512 bytes kept for it is refused;
// the exchange stops before any key file is written and leaves its PEM
// files.
TEST_F(HsmOps, PekAnswerLengthIsBounded) {
    ASSERT_EQ(login(0, "CO", kCoName, kCoPassword), 0) << last_out_;
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{MSG_CLASS_MGMT, 29};
    f.patches = {{16, {0, 0, 2, 1}}};  // 513
    sim_->node(0).faults().add(f);
    std::string out = captured([&] { EXPECT_EQ(amberw::genPEKCommand(server(0)), -1); });
    EXPECT_EQ(out, std::string("generatePEK failed: ") + Zym2ResultAsString(0x44400085) + "\n");
    EXPECT_NE(access(device_file("pek.key").c_str(), F_OK), 0);
    EXPECT_EQ(access(device_file("pek_pub_key.pem").c_str(), F_OK), 0);
}

// The KEK file holds the master key the node computed, by RSA and by EC.
TEST_F(HsmOps, KekMatchesTheNodesByEitherMethod) {
    ASSERT_EQ(login(0, "CO", kCoName, kCoPassword), 0) << last_out_;
    ASSERT_EQ(amberw::make_device_dir(device_dir().c_str()), 0);
    for (uint8_t method : {1, 0}) {
        SCOPED_TRACE(method ? "RSA" : "EC");
        server(0)->partition_info[86] = method;
        std::string out = captured([&] { EXPECT_EQ(amberw::generatekekCommand(server(0)), 0); });
        EXPECT_TRUE(
            has(out, method ? "\nGenerating KEK using RSA\n" : "\nGenerating KEK using ECC\n"))
            << out;
        const std::string kek = device_file("kek.key");
        EXPECT_TRUE(has(out, "KEK is written to the file '" + kek + "'\n")) << out;
        auto master = sim_->node(0).kek_master();
        ASSERT_TRUE(master.has_value());
        const std::string file = read_all(kek);
        ASSERT_EQ(file.size(), 32u);
        EXPECT_EQ(std::memcmp(file.data(), master->data(), 32), 0);
        struct stat st;
        ASSERT_EQ(stat(kek.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        for (const char *pem : {"kek_pri_key.pem", "kek_pub_key.pem", "kek_hsm_pub_key.pem"})
            EXPECT_NE(access(device_file(pem).c_str(), F_OK), 0) << pem;
    }
}

// Initialisation sends nothing without a usable group password file; with
// one, a zeroized node takes it and only the server's node id changes when
// the cluster list does not name it.
TEST_F(HsmOps, InitialisationAndTheGroupPasswordFile) {
    HsmInitConfig cfg{};  // the record travels as the HSM reads it (big-endian words)
    cfg.fips_state = htonl(2);
    cfg.login_fail_count = htonl(5);
    unsetenv(ZYM2_GROUP_PASSWORD_FILE_ENV);
    const size_t inits = received(1);
    std::string out =
        captured([&] { EXPECT_EQ(amberw::initHSMCommand(server(0), &cfg, 7), 0x4000021c); });
    EXPECT_EQ(received(1), inits);
    EXPECT_EQ(server(0)->node_id, 0u);

    const std::string pw = root_->path() + "/group_password";
    std::ofstream(pw) << "grp_pass10";
    chmod(pw.c_str(), 0600);
    setenv(ZYM2_GROUP_PASSWORD_FILE_ENV, pw.c_str(), 1);
    // An initialisation replaces the partition's users: keep them to put
    // back for the tests that follow.
    std::vector<hsmsim::User> users;
    sim_->node(0).edit_state([&](hsmsim::HsmState &st) {
        users = st.partition("PARTITION_1").users;
        st.admin.zeroised = true;
    });
    // The cluster list names no entry of this host and utility port.
    for (uint64_t i = 0; i < amberw::clust_info.count; ++i)
        if (amberw::clust_info.nodes[i].util_channel_port == server(0)->config->port)
            amberw::clust_info.nodes[i].util_channel_port = 1;
    amberw::ClusterInfo before = amberw::clust_info;
    int rc = 0;
    out = captured([&] { rc = amberw::initHSMCommand(server(0), &cfg, 7); });
    unsetenv(ZYM2_GROUP_PASSWORD_FILE_ENV);
    EXPECT_EQ(rc, 0) << out << violations();
    EXPECT_EQ(received(1), inits + 1);
    EXPECT_EQ(server(0)->node_id, 7u);
    EXPECT_EQ(std::memcmp(&before, &amberw::clust_info, sizeof before), 0);
    sim_->node(0).edit_state([&](hsmsim::HsmState &st) {
        st.partition("PARTITION_1").users = users;
        st.admin.init_pending = false;
    });
}

// A server in limited mode goes end to end once the partition owner's and
// the partition's certificates are stored; a trust anchor never counts.
TEST_F(HsmOps, StoredCertificatesOpenEndToEnd) {
    reset_utility();
    Entry e;
    e.owner_cert = dir_->file("owner-later.pem");
    std::remove(e.owner_cert.c_str());
    std::string out;
    ASSERT_EQ(connect({e}, &out), 0) << out;
    ASSERT_EQ(server(0)->limited_mode, 1u) << out;
    // The owner certificate file turns up before the stores.
    std::ofstream(e.owner_cert) << read_all(pki_->e2e_owner_ca);
    ASSERT_EQ(login(0, "CO", kCoName, kCoPassword), 0) << last_out_;
    const std::string owner = read_all(pki_->e2e_owner_ca), ta = read_all(pki_->ca_cert);
    std::vector<uint8_t> own(8600);
    uint32_t len = static_cast<uint32_t>(own.size());
    ASSERT_EQ(amberw::getCertCommand(server(0), 8, own.data(), &len, 0, nullptr), 0);
    auto store = [&](uint32_t type, const std::string &cert, uint32_t slot, uint32_t version) {
        int rc = -1;
        std::string text = captured([&] {
            rc = amberw::storeCertCommand(server(0), type,
                                          reinterpret_cast<const uint8_t *>(cert.data()),
                                          static_cast<uint32_t>(cert.size()), slot, version, 0);
        });
        EXPECT_EQ(rc, 0) << text;
        return text;
    };
    out = store(128, ta, 1, 3);
    EXPECT_EQ(out, "storeCert success on server 0(127.0.0.1)\n");
    EXPECT_EQ(server(0)->cert_flags, 0u);
    out = store(4, owner, 0, 0);
    EXPECT_EQ(out, "storeCert success on server 0(127.0.0.1)\n");
    EXPECT_FALSE(e2e_active(0));
    out = store(8, std::string(own.begin(), own.begin() + len), 0, 0);
    EXPECT_EQ(out,
              "storeCert success on server 0(127.0.0.1)\nlogging out\n"
              "E2E enabled on server 0(127.0.0.1)\n");
    EXPECT_TRUE(e2e_active(0));
}

// The cluster entry of the server's host and utility port takes the new
// node id; other entries stay.
TEST(NodeIdInCluster, OnlyTheMatchingEntryChanges) {
    amberw::ServerConfig cfg{};
    std::snprintf(cfg.hostname, sizeof cfg.hostname, "10.0.0.2");
    cfg.port = 2225;
    amberw::ServerConn s;
    s.config = &cfg;
    std::memset(&amberw::clust_info, 0, sizeof amberw::clust_info);
    amberw::clust_info.count = 3;
    const char *hosts[3] = {"10.0.0.1", "10.0.0.2", "10.0.0.2"};
    const uint16_t ports[3] = {2225, 2226, 2225};
    for (int i = 0; i < 3; ++i) {
        std::snprintf(amberw::clust_info.nodes[i].hostname, 128, "%s", hosts[i]);
        amberw::clust_info.nodes[i].util_channel_port = ports[i];
        amberw::clust_info.nodes[i].nodeid = static_cast<uint16_t>(i);
    }
    amberw::update_nodeid_in_cluster(&s, 9);
    EXPECT_EQ(amberw::clust_info.nodes[0].nodeid, 0);
    EXPECT_EQ(amberw::clust_info.nodes[1].nodeid, 1);
    EXPECT_EQ(amberw::clust_info.nodes[2].nodeid, 9);
    s.config = nullptr;
    std::memset(&amberw::clust_info, 0, sizeof amberw::clust_info);
}

// Key-backup-key slots: the current slot and the next one, the slots in
// use and the primary.
TEST_F(HsmOps, KbkSlotListing) {
    ASSERT_EQ(login(0, "CO", kCoName, kCoPassword), 0) << last_out_;
    struct Case {
        uint8_t current;
        const char *lines;
    } cases[] = {{9, "\n\tCurrent Slot: 9\n\tNext Slot: 0\n"},
                 {255, "\n\tCurrent Slot: -1\n\tNext Slot: 0\n"}};
    for (const Case &c : cases) {
        // The node keeps no slots: the answer is laid over (the record from 24).
        HookTap tap([&](ApiRequest *req, uint32_t rc) {
            if (req->opcode == 251 && req->n_out > 0) {
                auto *b = static_cast<uint8_t *>(req->out_ptr[0]) + 24;
                std::memset(b - 24, 0, 24 + 966);
                req->out_size[0] = 24 + 966;
                b[2] = 1;
                b[5] = c.current;
                std::memset(b + 646 + 32, 0xAB, 32);
                return 0u;
            }
            return rc;
        });
        std::string out = captured([&] { EXPECT_EQ(amberw::listKBKSlotsCommand(server(0)), 0); });
        EXPECT_TRUE(has(out, "listKBKSlots on server 0(127.0.0.1):\n")) << out;
        EXPECT_TRUE(has(out, c.lines)) << out;
        std::string kcv;
        for (int i = 0; i < 32; ++i) kcv += "ab";
        EXPECT_TRUE(has(out, "\n\t1\t  " + kcv + "\tYes\n")) << out;
    }
}

}  // namespace

}  // namespace mgmttest

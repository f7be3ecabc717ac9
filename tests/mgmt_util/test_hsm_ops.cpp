// The HSM operations of the utility's client against three simulated nodes:
// the device key files under AW_ROOT, the PEK push, policies and
// certificates.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "device_files.h"
#include "hook_tap.h"
#include "hsm_ops.h"
#include "mgmt_cluster_fixture.h"
#include "ops_common.h"

namespace mgmttest {

namespace {

using amberw::Bytes;

class HsmOps : public MgmtCluster {
  protected:
    void SetUp() override {
        MgmtCluster::SetUp();
        root_ = std::make_unique<aw::TempDir>("aw-mgmt-root");
        setenv("AW_ROOT", root_->path().c_str(), 1);
        // An installed host has "/opt/hsm"; the device folder is made in it.
        ASSERT_EQ(mkdir((root_->path() + "/hsm").c_str(), 0755), 0);
        std::string out;
        ASSERT_EQ(connect({{}}, &out), 0) << out;
    }
    void TearDown() override {
        MgmtCluster::TearDown();
        unsetenv("AW_ROOT");
        root_.reset();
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

    std::unique_ptr<aw::TempDir> root_;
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

}  // namespace

}  // namespace mgmttest

// Fixture of the administration calls of the direct build against a
// simulated node: the node's partition with its users, the SDK registered
// through the plain link, one open session, and the default group password
// in a file of the test's own folder named by the SDK's setting. A test may
// route the hook through a recorder that notes each request's sizes.
#ifndef ADMIN_ROUND_TRIP_H
#define ADMIN_ROUND_TRIP_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "direct_hsm_hook.h"
#include "fake_daemon.h"
#include "family_fixture.h"
#include "sdk_test_env.h"
#include "temp_dir.h"
#include "zym2_hsm_admin.h"
#include "zym2_info.h"
#include "zym2_partitions.h"
#include "zym2_sessions.h"

namespace admintrip {

using simtest::Bytes;

// What the recorder saw of one request.
struct Seen {
    uint16_t req_class, opcode, param1, param2, rlen;
};

class AdminRoundTrip : public simtest::FamilyFixture {
  protected:
    static constexpr const char *kGroupPassword = "Grp-Pw-10c";
    static constexpr const char *kPartition = "PARTITION_1";

    void SetUp() override {
        start(nodes());
        ASSERT_FALSE(HasFatalFailure());
        daemon_ = std::make_unique<fake::FakeDaemon>();
        daemon_->export_endpoint();
        write_password_file();
        std::string err;
        ASSERT_TRUE(link_.connect(sim_.node(0).port(), client_tls(), &err)) << err;
        aw::directhsm::install_hook(&link_);
        ASSERT_EQ(Zym2Initialize2(0, 0, &app_), 0u);
        ASSERT_EQ(Zym2OpenSession2(app_, &session_), 0u);
    }
    void TearDown() override {
        recorded_link() = nullptr;
        aw::directhsm::install_hook(nullptr);
        unsetenv(ZYM2_GROUP_PASSWORD_FILE_ENV);
        SdkTestEnv::stop_sdk();
        daemon_.reset();
        link_.close();
    }
    virtual std::vector<hsmsim::NodeConfig> nodes() { return {family_node(0, 3)}; }

    void write_password_file() {
        std::string path = dir_.file("group-password");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, kGroupPassword, 10), 10);
        close(fd);
        setenv(ZYM2_GROUP_PASSWORD_FILE_ENV, path.c_str(), 1);
    }

    // The hook through a recorder of every request's class, opcode and sizes.
    void record_requests() {
        seen().clear();
        recorded_link() = &link_;
        kst_mgmt_request_handler_func_pointer = &recording_forward;
    }
    static std::vector<Seen> &seen() {
        static std::vector<Seen> s;
        return s;
    }

    StatusCode login(uint32_t session, uint32_t type, const std::string &user,
                     const std::string &password, const uint8_t *factor = nullptr) {
        Bytes block = aw::testblock::password_block(link_.info().pek, session & 0x3FFFFFFF,
                                                    password, link_.info().nonce);
        return Zym2LoginHSM2(session, type, user.c_str(), static_cast<uint32_t>(user.size()),
                             block.data(), static_cast<uint32_t>(block.size()), factor);
    }

    HsmInfo hsm_info() {
        HsmInfo info{};
        EXPECT_EQ(Zym2GetHSMInfo2(session_, &info), 0u);
        return info;
    }
    PartitionInfo partition_info(const std::string &name) {
        PartitionInfo info{};
        EXPECT_EQ(Zym2GetPartitionInfo(session_, name.c_str(), static_cast<uint32_t>(name.size()),
                                       &info),
                  0u)
            << name;
        return info;
    }

    static uint32_t be32(const void *p) {
        const auto *b = static_cast<const uint8_t *>(p);
        return (uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    }
    // A big-endian field of a record, as a number.
    static uint32_t be(uint32_t field) { return be32(&field); }
    static Bytes sha256(const uint8_t *data, size_t len) {
        Bytes out(32);
        unsigned n = 0;
        EXPECT_EQ(EVP_Digest(data, len, out.data(), &n, EVP_sha256(), nullptr), 1);
        return out;
    }
    static Bytes file_bytes(const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    SdkTestEnv env_;
    aw::TempDir dir_{"aw-admin-trip"};
    std::unique_ptr<fake::FakeDaemon> daemon_;
    aw::directhsm::PlainHsmLink link_;
    uint32_t app_ = 0;
    uint32_t session_ = 0;

  private:
    static aw::directhsm::PlainHsmLink *&recorded_link() {
        static aw::directhsm::PlainHsmLink *l = nullptr;
        return l;
    }
    static StatusCode recording_forward(uint32_t, uint32_t call_type, void *block) {
        if (call_type != CALL_REQUEST) return 7;
        auto *req = static_cast<ApiRequest *>(block);
        seen().push_back({req->req_class, req->opcode, req->param1, req->param2, req->rlen});
        return recorded_link() ? recorded_link()->exchange(req) : 0x40000100;
    }
};

}  // namespace admintrip

#endif

// The management tests' functions through the SDK, the real daemon and one
// simulated node: information calls, key generation and import with the
// key list emptied after the run, the record workers' contexts, and the
// login test leaving the session logged in.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "daemon_road.h"
#include "harness.h"
#include "output_capture.h"
#include "perf_settings.h"
#include "quorum_flow.h"
#include "road_record.h"
#include "run_setup.h"
#include "sim_faults.h"
#include "temp_dir.h"
#include "tests_mgmt.h"
#include "tests_tls.h"
#include "zym2_keygen.h"
#include "zym2_keys.h"
#include "zym2_sessions.h"

using namespace perftool;
using namespace perftest;
using aw::TempDir;

namespace {

constexpr StatusCode kPartialSuccess = 0x30000081;

class PerftoolMgmtRoad : public roadtest::DaemonRoad {
  protected:
    void SetUp() override {
        DaemonRoad::SetUp();
        settings().main_session_handle = s_;
        std::strcpy(settings().pUserName, roadtest::kUser);
        std::strcpy(settings().pUserPswd, roadtest::kPassword);
    }
    // A key generation, which needs the login, goes through.
    static void expect_key_generation_logged_in() {
        OneWorker gen(32, RunParams{});
        gen.record().key_type = 31;
        gen.record().key_size = 128;
        OutputCapture out;
        EXPECT_EQ(gen.run(), 0u) << out.text();
        delete_listed_keys();
    }
    // The handles on the key list, in order.
    static std::vector<uint64_t> listed() {
        std::vector<uint64_t> out;
        for (KeyHandleNode *n = keyhandle_list.next; n != &keyhandle_list; n = n->next)
            out.push_back(n->key_handle);
        return out;
    }
};

TEST_F(PerftoolMgmtRoad, InformationAndRandomRuns) {
    RunParams p;
    p.service_number = 4;
    for (uint32_t type : {34u, 35u, 36u}) {
        OneWorker w(type, p);
        w.record().service_number = p.service_number;
        OutputCapture quiet;
        EXPECT_EQ(w.run(), 0u) << type << quiet.text();
    }
    OneWorker w(16, p);
    ASSERT_TRUE(w.init());
    ASSERT_EQ(w.run(), 0u);
    std::vector<uint8_t> first = w.output(0);
    ASSERT_EQ(w.run(), 0u);
    EXPECT_EQ(first.size(), 1024u);
    EXPECT_NE(first, w.output(0));
    EXPECT_NE(first, std::vector<uint8_t>(1024, 0));
}

TEST_F(PerftoolMgmtRoad, KeyGenerationAndImportLeaveNoKey) {
    struct Row {
        uint32_t type;
        int32_t key_type;
        uint32_t key_size, modulus;
        size_t keys;
    } rows[] = {
        {32, 31, 128, 0, 1}, {32, 21, 192, 0, 1}, {32, 0, 0, 2048, 2}, {33, 31, 128, 0, 1},
        {33, 31, 256, 0, 1}, {33, 21, 192, 0, 1}, {33, 0, 0, 2048, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.type << " key type " << r.key_type);
        RunParams p;
        p.modulus_size = r.modulus;
        OneWorker w(r.type, p);
        w.record().key_type = r.key_type;
        w.record().key_size = r.key_size;
        OutputCapture out;
        for (int i = 0; i < 2; ++i) {
            StatusCode rc = w.run();
            EXPECT_TRUE(rc == 0 || rc == kPartialSuccess) << rc << out.text();
        }
        std::vector<uint64_t> keys = listed();
        ASSERT_EQ(keys.size(), 2 * r.keys);
        EXPECT_EQ(std::set<uint64_t>(keys.begin(), keys.end()).size(), keys.size());
        delete_listed_keys();
        EXPECT_TRUE(listed().empty());
        for (uint64_t k : keys) EXPECT_NE(Zym2DeleteKey(s_, k), 0u) << "key " << k << " left";
    }
    // A key type the tests do not make.
    OneWorker w(32, RunParams{});
    w.record().key_type = 16;
    EXPECT_EQ(w.run(), static_cast<StatusCode>(-1));
}

TEST_F(PerftoolMgmtRoad, ContextPerRecordWorker) {
    ASSERT_EQ(allocate_ssl_contexts(3), 0u);
    std::set<uint64_t> seen;
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_NE(server_context_handles[i], 0u);
        seen.insert(server_context_handles[i]);
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(server_context_handles[3], 0u);
    // A worker without its context does not start.
    {
        OneWorker w(15, RunParams{});
        w.record().index = 3;
        OutputCapture out;
        EXPECT_FALSE(w.init());
        EXPECT_EQ(out.text(), "context handle is invalid\n");
    }
    free_ssl_contexts(kMaxSslContexts);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(server_context_handles[i], 0u);
}

// The 4th allocation fails: the line names the status and the three made
// before are freed.
TEST_F(PerftoolMgmtRoad, FailedContextAllocationFreesTheOthers) {
    constexpr uint32_t kRefusal = 0x1b;
    refuse_after(sim_.node(0), hsmsim::CommandKey{'Y', 1}, 3, kRefusal);
    OutputCapture out;
    EXPECT_EQ(allocate_ssl_contexts(6), kRefusal);
    EXPECT_EQ(out.text(),
              "Alloc context failed 27 " + std::string(Zym2ResultAsString(kRefusal)) + "\n");
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(server_context_handles[i], 0u) << i;
    // What was freed can be had again.
    ASSERT_EQ(allocate_ssl_contexts(4), 0u);
    free_ssl_contexts(4);
}

// A login run through the harness (no menu key reaches type 37) with six
// workers asked: four run, and afterwards the session is logged in again
// (the login state the node reports, and a key generation that needs the
// login).
TEST_F(PerftoolMgmtRoad, LoginRunThroughTheHarnessEndsLoggedIn) {
    settings().RunTime = 1;
    std::string text;
    {
        OutputCapture out;
        local_spawn_thread(6, 37, 0, 0);
        text = out.text();
    }
    // Workers that meet the session logged in by another go on counting.
    EXPECT_TRUE(std::regex_match(text, std::regex("\nWARNING: Limiting to 4 threads for managment "
                                                  "commands\n\nRunning 4 threads for 1 sec\n\n"
                                                  "OPERATIONS/second\t\t [1-9][0-9]*/1\n")))
        << text;
    SessionInfo info{};
    ASSERT_EQ(Zym2GetSessionInfo(s_, &info), 0u);
    EXPECT_TRUE(info.login_status == 1 || info.login_status == 3) << info.login_status;
    expect_key_generation_logged_in();
}

// Last in the suite: it logs the shared registration out and in again.
TEST_F(PerftoolMgmtRoad, LoginRunsLeaveTheSessionLoggedIn) {
    {
        OneWorker w(37, RunParams{});
        OutputCapture out;
        ASSERT_TRUE(w.init());
        for (int i = 0; i < 3; ++i) EXPECT_EQ(w.run(), 0u) << out.text();
    }  // finalize logs in
    expect_key_generation_logged_in();
}

}  // namespace

namespace {

// The quorum flow in a temporary folder: the operator's approver key and
// template, the flow's token and signature files.
class PerftoolQuorumRoad : public roadtest::DaemonRoad {
  protected:
    // A second crypto user, for whom the flow may ask the token.
    void node_options(hsmsim::NodeConfig &c) override {
        c.partitions[0].users.push_back({"cu2", hsmsim::kUserCU, "cu2-password", false});
    }
    void SetUp() override {
        DaemonRoad::SetUp();
        settings().main_session_handle = s_;
        std::strcpy(settings().pUserName, roadtest::kUser);
        EVP_PKEY_CTX *kc = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        ASSERT_TRUE(kc && EVP_PKEY_keygen_init(kc) == 1 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(kc, 2048) == 1 &&
                    EVP_PKEY_keygen(kc, &approver_) == 1);
        EVP_PKEY_CTX_free(kc);
        write_key(0600);
        const std::string t =
            "Token File Path = ;\nMulti Token File Path = " + dir_.file("t_service5") +
            ";\nNumber of Approvals = 1;\nApprover Type = 1;\nApprover Name = " + roadtest::kUser +
            ";\nApproval File = " + dir_.file("t1.sign") + ";\n";
        std::ofstream(dir_.file("t_service5.t")) << t;
        ASSERT_EQ(
            Zym2GenerateKeyPair6(s_, 0, 2048, 65537, 0, 0, nullptr, 0, nullptr, nullptr, 0, nullptr,
                                 0, 1, 1, "pub", 3, "priv", 4, 0, 1, nullptr, 0, nullptr, 0, &pub_,
                                 &priv_, nullptr, nullptr, nullptr, nullptr),
            0u);
    }
    void TearDown() override {
        Zym2DeleteKey(s_, pub_);
        Zym2DeleteKey(s_, priv_);
        EVP_PKEY_free(approver_);
        DaemonRoad::TearDown();
    }
    void write_key(mode_t mode) {
        const std::string path = dir_.file("mofn-pkey.key");
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        PEM_write_PrivateKey(f, approver_, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    // The flow's end status: 0 when it went on to the run.
    int flow(uint64_t key, std::string *text) {
        OutputCapture out;
        testing::internal::CaptureStdout();
        int status = 0;
        try {
            quorum_flow(dir_.path().c_str(), key);
        } catch (const ProgramEnd &e) {
            status = e.status;
        }
        std::fflush(stdout);
        *text = out.text() + testing::internal::GetCapturedStdout();
        return status;
    }
    static std::string read_all(const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    TempDir dir_{"aw-mofn"};
    EVP_PKEY *approver_ = nullptr;
    uint64_t pub_ = 0, priv_ = 0;
};

TEST_F(PerftoolQuorumRoad, TokenSignedApprovedAndListed) {
    // A link planted where the token goes: its target stays as it was.
    std::ofstream(dir_.file("victim")) << "keep";
    ASSERT_EQ(symlink(dir_.file("victim").c_str(), dir_.file("t_service5").c_str()), 0);
    std::string text;
    ASSERT_EQ(flow(priv_, &text), 0) << text;
    EXPECT_EQ(read_all(dir_.file("victim")), "keep");
    struct stat st;
    ASSERT_EQ(lstat(dir_.file("t_service5").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string token = read_all(dir_.file("t_service5"));
    ASSERT_EQ(token.size() % 80, 0u);
    ASSERT_GE(token.size(), 80u);
    // The token names the user of the command line.
    EXPECT_EQ(std::string(token.c_str() + 32), roadtest::kUser);
    // The signature "openssl dgst -sha256 -sign" would write.
    const std::string sig = read_all(dir_.file("t1.sign"));
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, approver_), 1);
    EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const uint8_t *>(sig.data()), sig.size(),
                               reinterpret_cast<const uint8_t *>(token.data()), token.size()),
              1);
    EVP_MD_CTX_free(md);
    EXPECT_NE(text.find("\n\tZym2GetToken returned: 0x00 : "), std::string::npos) << text;
    EXPECT_NE(text.find("\n\tZym2ApproveToken returned: 0x00000000 : "), std::string::npos) << text;
    EXPECT_NE(text.find("\nNum of tokens = "), std::string::npos) << text;
    EXPECT_NE(text.find("\n\tZym2ListTokens returned: 0x00 : "), std::string::npos) << text;
}

TEST_F(PerftoolQuorumRoad, TheTokenIsTheCommandLineUsers) {
    std::strcpy(settings().pUserName, "cu2");
    std::string text;
    flow(priv_, &text);
    const std::string token = read_all(dir_.file("t_service5"));
    ASSERT_GE(token.size(), 80u) << text;
    EXPECT_EQ(std::string(token.c_str() + 32), "cu2");
}

TEST_F(PerftoolQuorumRoad, FailuresEndTheProgram) {
    std::string text;
    // No such session: the token request fails.
    settings().main_session_handle = 0x3fffff00;
    EXPECT_EQ(flow(priv_, &text), 1);
    EXPECT_NE(text.find("getToken failed\n"), std::string::npos) << text;
    settings().main_session_handle = s_;
    // An approver key others may read is not used.
    write_key(0644);
    EXPECT_EQ(flow(priv_, &text), 1);
    EXPECT_NE(text.find("MofN sign failed\n"), std::string::npos) << text;
    // Nor one reached through a link.
    write_key(0600);
    ASSERT_EQ(rename(dir_.file("mofn-pkey.key").c_str(), dir_.file("real.key").c_str()), 0);
    ASSERT_EQ(symlink(dir_.file("real.key").c_str(), dir_.file("mofn-pkey.key").c_str()), 0);
    EXPECT_EQ(flow(priv_, &text), 1);
    EXPECT_NE(text.find("MofN sign failed\n"), std::string::npos) << text;
}

}  // namespace

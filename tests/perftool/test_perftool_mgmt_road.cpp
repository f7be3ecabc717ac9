// The management tests' functions through the SDK, the real daemon and one
// simulated node: information calls, key generation and import with the
// key list emptied after the run, the record workers' contexts, and the
// login test leaving the session logged in; and, on a cluster of three
// nodes, the quorum flow of a "-mofn" run with the run that follows it.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "daemon_road.h"
#include "harness.h"
#include "host_checks.h"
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
#include "zym2_users.h"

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

constexpr uint32_t kPssSign = 17;
constexpr StatusCode kNotApproved = 0xD5;

// One entry of a token listing as the SDK prints it.
struct ListedToken {
    int number = 0, node = -1, approvals = -1;
    unsigned long long key = 0;
    std::string user;
    std::vector<std::string> approvers;
};

std::vector<ListedToken> listed_tokens(const std::string &text) {
    std::vector<ListedToken> out;
    std::istringstream in(text);
    std::string l;
    int n = 0;
    char name[64];
    while (std::getline(in, l)) {
        if (std::sscanf(l.c_str(), "-------- Token - %d ----------", &n) == 1) {
            out.push_back(ListedToken{});
            out.back().number = n;
        } else if (out.empty()) {
            continue;
        } else if (std::sscanf(l.c_str(), "Node:%d", &n) == 1) {
            out.back().node = n;
        } else if (std::sscanf(l.c_str(), "Key Handle:%llu", &out.back().key) == 1) {
        } else if (std::sscanf(l.c_str(), "User:%63s", name) == 1) {
            out.back().user = name;
        } else if (std::sscanf(l.c_str(), "Current num of approvals : %d", &n) == 1) {
            out.back().approvals = n;
        } else if (std::sscanf(l.c_str(), "Approver-%d: %63s", &n, name) == 2) {
            out.back().approvers.push_back(name);
        }
    }
    return out;
}

// The entries of the run's private key.
std::vector<ListedToken> tokens_of_the_run(const std::string &text) {
    std::vector<ListedToken> out;
    for (const ListedToken &t : listed_tokens(text))
        if (t.key == run_shared().Private) out.push_back(t);
    return out;
}

// The RSA public key the HSM exports: the modulus, then the exponent
// right-aligned in a field as long.
EVP_PKEY *exported_rsa_key(uint32_t session, uint64_t key) {
    uint8_t buf[1100];
    uint32_t len = sizeof buf;
    if (Zym2ExportPublicKey(session, key, buf, &len) != 0 || len % 2) return nullptr;
    BIGNUM *n = BN_bin2bn(buf, static_cast<int>(len / 2), nullptr);
    BIGNUM *e = BN_bin2bn(buf + len / 2, static_cast<int>(len / 2), nullptr);
    OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY *k = nullptr;
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (b && OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(b)) && c && EVP_PKEY_fromdata_init(c) == 1 &&
        EVP_PKEY_fromdata(c, &k, EVP_PKEY_PUBLIC_KEY, params) != 1)
        k = nullptr;
    EVP_PKEY_CTX_free(c);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    BN_free(n);
    BN_free(e);
    return k;
}

// The quorum flow in a temporary folder, as a "-mofn" run's key set-up
// runs it, on three nodes: the operator's approver key and template, the
// flow's token and signature files, and the run that follows.
class PerftoolQuorumRoad : public roadtest::DaemonRoad {
  protected:
    // Each node's partition has what the flow needs: cu2 and co1 approve
    // (types 1 and 2), cu3 is user 4, with whom the tool shares the pair
    // (a use M of 2 needs two owners).
    size_t node_count() const override { return 3; }
    void node_options(hsmsim::NodeConfig &c) override {
        auto &users = c.partitions[0].users;
        users.push_back({"cu2", hsmsim::kUserCU, "cu2-password", false});
        users.push_back({"co1", hsmsim::kUserCO, "co1-password", false});
        users.push_back({"cu3", hsmsim::kUserCU, "cu3-password", false});
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(approver_);
        approver_ = nullptr;
        DaemonRoad::TearDownTestSuite();
    }
    void SetUp() override {
        DaemonRoad::SetUp();
        settings().main_session_handle = s_;
        std::strcpy(settings().pUserName, roadtest::kUser);
        settings().mofn = 1;
        settings().quorum_dir = folder_.c_str();
        // Each test's tokens only (a node holds a limited number).
        ASSERT_EQ(Zym2DeleteToken(s_, nullptr, 0, 4), 0u);
        if (!approver_) {
            EVP_PKEY_CTX *kc = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
            ASSERT_TRUE(kc && EVP_PKEY_keygen_init(kc) == 1 &&
                        EVP_PKEY_CTX_set_rsa_keygen_bits(kc, 2048) == 1 &&
                        EVP_PKEY_keygen(kc, &approver_) == 1);
            EVP_PKEY_CTX_free(kc);
        }
        write_key(0600);
        // The officer's approval: the node checks no signature of an
        // approver without a registered quorum key.
        std::ofstream(dir_.file("co1.approval")) << std::string(256, 'a');
        // "0x2": the count may be written in hexadecimal.
        write_template("0x2", block(1, "cu2", "t1.sign") + block(2, "co1", "co1.approval"));
        p_.modulus_size = 2048;
    }
    void TearDown() override {
        {
            OutputCapture quiet;
            clean_up_run(kPssSign);
        }
        settings().mofn = 0;
        settings().quorum_dir = kQuorumDir;
        settings().latency_test = 0;
        settings().num_iter = 0;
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
    std::string block(int type, const std::string &name, const std::string &file) {
        return "Approver Type = " + std::to_string(type) + ";\nApprover Name = " + name +
               ";\nApproval File = " + dir_.file(file) + ";\n";
    }
    void write_template(const std::string &approvals, const std::string &blocks) {
        std::ofstream(dir_.file("t_service5.t"))
            << "Token File Path = ;\nMulti Token File Path = " + dir_.file("t_service5") +
                   ";\nNumber of Approvals = " + approvals + ";\n" + blocks;
    }
    // Runs `step` with the tool's and the SDK's output caught in `text`:
    // the program's end status, 0 when it went on.
    template <typename Step>
    static int caught(Step step, std::string *text) {
        OutputCapture out;
        testing::internal::CaptureStdout();
        int status = 0;
        try {
            step();
        } catch (const ProgramEnd &e) {
            status = e.status;
        }
        std::fflush(stdout);
        *text = out.text() + testing::internal::GetCapturedStdout();
        return status;
    }
    // The PSS-sign run's key set-up with "-mofn": the pair of use M 2,
    // then the flow. The program's end status.
    int set_up(std::string *text) {
        return caught([this] { EXPECT_TRUE(set_up_keys(kPssSign, &p_)); }, text);
    }
    // One worker's run of PSS signatures, in latency mode so that it ends
    // after `operations`: what it printed.
    std::string sign_run(uint32_t operations) {
        settings().latency_test = 1;
        settings().num_iter = operations;
        run_shared().global_shutdown.store(0);
        OutputCapture out;
        run_workers(1, kPssSign, 0, 0, p_);
        return out.text();
    }
    static std::string read_all(const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    TempDir dir_{"aw-mofn"};
    const std::string folder_ = dir_.path();
    RunParams p_;
    static EVP_PKEY *approver_;
};

EVP_PKEY *PerftoolQuorumRoad::approver_ = nullptr;

// Two approvers: the token file holds one token per node, the approver's
// signature is the one "openssl dgst -sha256 -sign" makes of it, every node
// lists its token with both approvals, and the key of use M 2 signs.
TEST_F(PerftoolQuorumRoad, TwoApprovalsOnEveryNodeLetTheSignRunGoAhead) {
    // A link planted where the token goes: its target stays as it was.
    std::ofstream(dir_.file("victim")) << "keep";
    ASSERT_EQ(symlink(dir_.file("victim").c_str(), dir_.file("t_service5").c_str()), 0);
    p_.token = 1;
    std::string text;
    ASSERT_EQ(set_up(&text), 0) << text;
    EXPECT_EQ(read_all(dir_.file("victim")), "keep");
    struct stat st;
    ASSERT_EQ(lstat(dir_.file("t_service5").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string tokens = read_all(dir_.file("t_service5"));
    ASSERT_EQ(tokens.size(), 3 * 80u) << text;
    std::set<uint32_t> issuers;
    for (size_t at = 0; at < tokens.size(); at += 80) {
        const uint8_t *t = reinterpret_cast<const uint8_t *>(tokens.data() + at);
        EXPECT_EQ(t[2] << 8 | t[3], 5);  // key use
        uint64_t key = 0;
        for (int i = 8; i < 16; ++i) key = key << 8 | t[i];
        EXPECT_EQ(key, run_shared().Private);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(t + 32)), roadtest::kUser);
        issuers.insert(static_cast<uint32_t>(t[4]) << 24 | t[5] << 16 | t[6] << 8 | t[7]);
    }
    EXPECT_EQ(issuers.size(), 3u);
    // What "openssl dgst -sha256 -verify" checks: PKCS#1 v1.5 over the
    // file's SHA-256, with the approver's public key.
    const std::string sig = read_all(dir_.file("t1.sign"));
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, approver_), 1);
    EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const uint8_t *>(sig.data()), sig.size(),
                               reinterpret_cast<const uint8_t *>(tokens.data()), tokens.size()),
              1);
    EVP_MD_CTX_free(md);
    EXPECT_NE(text.find("\n\tZym2GetToken returned: 0x00 : "), std::string::npos) << text;
    EXPECT_NE(text.find("\n\tZym2ApproveToken returned: 0x00000000 : "), std::string::npos) << text;
    EXPECT_NE(text.find("\nNum of tokens = "), std::string::npos) << text;
    EXPECT_NE(text.find("\n\tZym2ListTokens returned: 0x00 : "), std::string::npos) << text;
    std::set<int> nodes;
    for (const ListedToken &t : tokens_of_the_run(text)) {
        SCOPED_TRACE(t.node);
        nodes.insert(t.node);
        EXPECT_EQ(t.user, roadtest::kUser);
        EXPECT_EQ(t.approvals, 2);
        EXPECT_EQ(t.approvers, (std::vector<std::string>{"cu2", "co1"}));
    }
    EXPECT_EQ(nodes.size(), 3u) << text;
    // The run goes ahead, on whichever approved node the daemon picks.
    const std::string run = sign_run(6);
    EXPECT_NE(run.find("\nMIN: "), std::string::npos) << run;
    EXPECT_EQ(run.find("Zym2Pkcs1v22Sign()"), std::string::npos) << run;
    // And its signatures verify on the host.
    PKeyPtr pub{exported_rsa_key(s_, run_shared().Public)};
    ASSERT_NE(pub.k, nullptr);
    OneWorker w(kPssSign, p_);
    ASSERT_TRUE(w.init());
    ASSERT_EQ(w.run(), 0u);
    EXPECT_TRUE(host_pss_verify(pub.k, EVP_sha512(), Bytes(settings().Msg, settings().Msg + 64),
                                first(w.output(0), 256)));
}

// More than 20 approvals: approveToken refuses the template and says so
// with a non-zero status, nothing is approved, and the first signature of
// the run (a session key's, on its one node) is refused, which ends it.
TEST_F(PerftoolQuorumRoad, RefusedApprovalsLeaveTheKeyUnusable) {
    std::string blocks;
    for (int i = 0; i < 21; ++i) blocks += block(1 + i % 2, i % 2 ? "co1" : "cu2", "co1.approval");
    write_template("21", blocks);
    std::string text;
    ASSERT_EQ(set_up(&text), 0) << text;
    EXPECT_NE(text.find(" number of approvals in the file is more than 20\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n\tapproveToken returned: 0xffffffff\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Zym2ApproveToken returned"), std::string::npos) << text;
    const std::vector<ListedToken> listed = tokens_of_the_run(text);
    EXPECT_EQ(listed.size(), 3u) << text;
    for (const ListedToken &t : listed) EXPECT_EQ(t.approvals, 0) << t.node;
    const std::string run = sign_run(6);
    EXPECT_EQ(run, std::string("Zym2Pkcs1v22Sign() = ") + Zym2ResultAsString(kNotApproved) +
                       "  000000d5\n \n-------- Latency Test Completed. --------\n");
    // The key the run could not use: of use M 2, its owner cu1 and user 4.
    uint32_t sessions[8];
    uint16_t users[8];
    uint8_t session_count = 8, user_count = 8, manage_m = 0, use_m = 0;
    ASSERT_EQ(Zym2GetKeyInfoWithMValue(s_, run_shared().Private, sessions, &session_count, users,
                                       &user_count, &manage_m, &use_m, nullptr),
              0u);
    EXPECT_EQ(use_m, 2);
    EXPECT_EQ(std::vector<uint16_t>(users, users + user_count), (std::vector<uint16_t>{1, 4}));
}

// The token is asked for the user the command line names.
TEST_F(PerftoolQuorumRoad, TheTokenIsTheCommandLineUsers) {
    std::strcpy(settings().pUserName, "cu2");
    std::string text;
    set_up(&text);
    const std::string tokens = read_all(dir_.file("t_service5"));
    ASSERT_EQ(tokens.size(), 3 * 80u) << text;
    for (size_t at = 0; at < tokens.size(); at += 80)
        EXPECT_EQ(std::string(tokens.c_str() + at + 32), "cu2");
}

TEST_F(PerftoolQuorumRoad, FailuresEndTheProgram) {
    struct Row {
        const char *what;
        std::function<void()> prepare;
        const char *says;
    } rows[] = {
        // No such user: the token request fails.
        {"token refused", [] { std::strcpy(settings().pUserName, "nobody"); }, "getToken failed\n"},
        // An approver key others may read is not used.
        {"key 0644", [this] { write_key(0644); }, "MofN sign failed\n"},
        // Nor one reached through a link.
        {"key through a link",
         [this] {
             ASSERT_EQ(rename(dir_.file("mofn-pkey.key").c_str(), dir_.file("real.key").c_str()),
                       0);
             ASSERT_EQ(symlink(dir_.file("real.key").c_str(), dir_.file("mofn-pkey.key").c_str()),
                       0);
         },
         "MofN sign failed\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::strcpy(settings().pUserName, roadtest::kUser);
        write_key(0600);
        r.prepare();
        std::string text;
        EXPECT_EQ(set_up(&text), 1);
        EXPECT_NE(text.find(r.says), std::string::npos) << text;
        EXPECT_EQ(text.find("Zym2ApproveToken returned"), std::string::npos) << text;
        OutputCapture quiet;
        clean_up_run(kPssSign);
    }
}

// listTokens through the daemon, whose size probe answers 0 with the size:
// every token of the cluster is fetched and printed, numbered in order.
TEST_F(PerftoolQuorumRoad, ListingOfMoreThanFortyTokens) {
    std::string text;
    ASSERT_EQ(set_up(&text), 0) << text;
    uint8_t buf[2560];
    for (int i = 0; i < 13; ++i) {
        uint32_t len = sizeof buf;
        ASSERT_EQ(Zym2GetToken(s_, 5, run_shared().Private, roadtest::kUser, buf, &len, 4), 0u);
        ASSERT_EQ(len, 3 * 80u);
    }
    uint32_t size = 0, count = 0;
    Zym2ListTokens3(s_, 0, nullptr, &size, &count, nullptr);
    ASSERT_GE(count, 42u);
    const char *args[] = {"pacerate", "listTokens"};
    int32_t pages = -1;
    caught([&] { pages = listTokens(2, args, s_); }, &text);
    EXPECT_EQ(pages, 1);
    EXPECT_NE(text.find("\nNum of tokens = " + std::to_string(count) + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n\tZym2ListTokens returned: 0x00 : "), std::string::npos) << text;
    const std::vector<ListedToken> listed = listed_tokens(text);
    ASSERT_EQ(listed.size(), count);
    for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].number, static_cast<int>(i + 1));
}

}  // namespace

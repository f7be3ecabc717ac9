// The real pacerate on one cluster of three nodes: every menu key runs for
// a second blocking and, where the key allows it, non-blocking; each run
// prints rates above 0 and no error line, and afterwards no key of the
// runs is left on any node and the nodes hold what they held before. With
// -udd the nodes' audited requests carry the tool's and each worker's
// audit data.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "program_rig.h"

using namespace perftest;

namespace {

struct KeyRow {
    const char *what;
    std::string answers;  // the menu key and its run's answers
    int modes;            // 1 blocking, 2 non-blocking, 3 both
};

// The answers of each menu key's run: session keys, small sizes.
const KeyRow kKeys[] = {
    {"rsa private encryption", "A\nA\nn\n1024\ny\n", 3},
    {"rsa public decryption", "A\nB\nn\n1024\ny\n", 3},
    {"rsa crt private encryption", "B\nA\nn\n1024\nn\n", 3},
    {"rsa crt public decryption", "B\nB\nn\n1024\nn\n", 3},
    {"3des", "C\nn\n64\n", 3},
    {"aes", "D\nn\n128\n1\n128\n", 3},
    {"rsa server full handshake", "F\ny\n2048\n", 3},
    {"aes record encryption", "G\n0\nn\n128\n64\n", 3},
    {"3des record encryption", "G\n1\nn\n64\n", 3},
    {"aes-gcm record encryption", "G\n2\nn\n256\n64\n", 3},
    {"random", "I\n", 3},
    {"aes-gcm", "K\nn\n128\n64\n", 3},
    {"pss sign", "L\nn\n1024\nn\n", 3},
    {"pss verify", "M\nn\n2048\nn\n", 3},
    {"ec sign", "N\nn\n1\n", 3},
    {"ec verify", "O\nn\n1\n", 3},
    {"oaep encrypt", "P\nn\n2048\nn\n", 3},
    {"oaep decrypt", "Q\nn\n2048\nn\n", 3},
    {"modexp", "R\nn\n64\n", 3},
    {"digest", "S\nn\n3\n", 3},
    {"hmac", "T\nn\n0\n3\n64\n", 3},
    {"v1.5 public encryption", "U\nn\n1024\nn\n", 3},
    {"v1.5 decryption non-crt", "V\nn\n1024\ny\n", 3},
    {"v1.5 decryption crt", "W\nn\n1024\nn\n", 3},
    {"ec point mul", "Y\nn\n1\n", 3},
    {"drbg", "Z\n3\n", 1},
    {"point add", "6\nn\n1\n", 3},
    {"point double", "7\nn\n1\n", 3},
    {"aes-ccm", "8\nn\n128\n64\n12\n16\n16\n", 1},
    {"aes-ccm non-blocking", "8\nn\n128\n64\n12\n16\n", 2},
    {"aes-cmac", "9\nn\n128\n0\n64\n", 3},
};

class PerftoolProgram : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        rig_ = new ProgramRig;
        // Outside FIPS mode: every key, every modulus size.
        error_ = rig_->start(3, [](hsmsim::NodeConfig &c) { c.fips_state = 0; });
    }
    static void TearDownTestSuite() {
        if (error_.empty()) EXPECT_EQ(rig_->stop(), 0);
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(error_, "") << "the suite's cluster did not start"; }

    // Every node's objects (handles) and resource counts.
    struct Holdings {
        std::vector<std::set<uint64_t>> objects;
        std::vector<size_t> contexts, session_objects, sessions;
        bool operator==(const Holdings &o) const {
            return objects == o.objects && contexts == o.contexts &&
                   session_objects == o.session_objects && sessions == o.sessions;
        }
    };
    static Holdings holdings() {
        Holdings h;
        for (size_t n = 0; n < 3; ++n) {
            std::set<uint64_t> handles;
            for (const auto &o : rig_->sim().node(static_cast<uint32_t>(n)).objects())
                if (!o.tombstoned) handles.insert(o.handle);
            h.objects.push_back(handles);
            hsmsim::ResourceCounts r = rig_->sim().node(static_cast<uint32_t>(n)).resource_counts();
            h.contexts.push_back(r.contexts);
            h.session_objects.push_back(r.session_objects);
            h.sessions.push_back(r.opened_sessions);
        }
        return h;
    }

    static ProgramRig *rig_;
    static std::string error_;
};
ProgramRig *PerftoolProgram::rig_ = nullptr;
std::string PerftoolProgram::error_;

// Each run's part of the output, from its "Running" line.
std::vector<std::string> runs_of(const std::string &out) {
    std::vector<std::string> parts;
    const std::string mark = "\nRunning 2 threads for 1 sec\n\n";
    size_t at = out.find(mark);
    while (at != std::string::npos) {
        size_t next = out.find(mark, at + mark.size());
        parts.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return parts;
}

void check_runs(const std::string &out, const std::vector<const KeyRow *> &rows) {
    std::vector<std::string> parts = runs_of(out);
    ASSERT_EQ(parts.size(), rows.size()) << out;
    const std::regex rate("OPERATIONS/second\t\t ([0-9]+)/1\n");
    const std::regex error_line("\\(\\) ?=|returned|[Ff]ailed|unable|ERROR|Error|Invalid|Can not");
    for (size_t i = 0; i < rows.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(parts[i], m, rate)) << rows[i]->what << ":\n" << parts[i];
        EXPECT_GT(std::stoul(m[1].str()), 0u) << rows[i]->what << ":\n" << parts[i];
        EXPECT_FALSE(std::regex_search(parts[i], error_line)) << rows[i]->what << ":\n" << parts[i];
    }
}

TEST_F(PerftoolProgram, EveryMenuKeyBlockingAndNonBlocking) {
    for (bool nb : {false, true}) {
        const Holdings before = holdings();
        std::string answers = std::string("N\n") + (nb ? "N" : "B") + "\n2\n1\n";
        std::vector<const KeyRow *> rows;
        for (const KeyRow &k : kKeys)
            if (k.modes & (nb ? 2 : 1)) {
                answers += k.answers;
                rows.push_back(&k);
            }
        answers += "X\n";
        std::string out;
        ASSERT_EQ(rig_->run(answers, &out), 0) << out;
        check_runs(out, rows);
        EXPECT_TRUE(eventually([&] { return holdings() == before; }))
            << (nb ? "non-blocking" : "blocking") << ": the runs left keys or resources";
    }
}

// With -udd the requests carry the tool's audit data, and each worker's
// requests its own.
TEST_F(PerftoolProgram, AuditDataOfTheToolAndEachWorker) {
    rig_->sim().log().clear();
    std::string out;
    ASSERT_EQ(rig_->run("N\nB\n2\n1\nS\nn\n3\nX\n", &out,
                        {"-udd", "-s", roadtest::kUser, "-p", roadtest::kPassword}),
              0)
        << out;
    std::string audited;
    for (const auto &o : rig_->sim().log().select(hsmsim::ObsKind::Audit)) audited += o.note + "\n";
    EXPECT_NE(audited.find("PACERATE_TEST_UDD"), std::string::npos) << audited;
    EXPECT_NE(audited.find("PACERATE_BLOCKING_THREAD_1"), std::string::npos) << audited;
    EXPECT_NE(audited.find("PACERATE_BLOCKING_THREAD_2"), std::string::npos) << audited;
}

}  // namespace

// The real pacerate on one cluster of three nodes: every menu key runs for
// a second blocking and, where the key allows it, non-blocking; each run
// prints rates above 0 and no error line, and afterwards no key of the
// runs is left on any node and the nodes hold what they held before. With
// -udd the nodes' audited requests carry the tool's and each worker's
// audit data.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "host_tls.h"
#include "zym2_status.h"
#include "program_rig.h"
#include "sim_faults.h"
#include "tests_mgmt.h"
#include "tests_tls.h"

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

// One cluster of `Nodes` nodes per suite.
template <size_t Nodes>
class ProgramSuite : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        rig_ = new ProgramRig;
        // Outside FIPS mode: every key, every modulus size.
        error_ = rig_->start(Nodes, [](hsmsim::NodeConfig &c) { c.fips_state = 0; });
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
        for (size_t n = 0; n < Nodes; ++n) {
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

    // Per node: the requests of class `msg_type` whose opcode word `pick`
    // takes, as the nodes counted them.
    static std::vector<uint64_t> requests(uint8_t msg_type,
                                          const std::function<bool(uint16_t)> &pick) {
        std::vector<uint64_t> out;
        for (size_t n = 0; n < Nodes; ++n) {
            uint64_t sum = 0;
            const uint32_t id = rig_->sim().node(n).node_id();
            for (const auto &[key, count] : rig_->sim().log().counts(id))
                if (key.first == msg_type && pick(key.second)) sum += count.requests;
            out.push_back(sum);
        }
        return out;
    }

    // What the nodes hold beyond `before`: each node's new objects.
    static std::string left_behind(const Holdings &before) {
        std::string text;
        const Holdings now = holdings();
        for (size_t n = 0; n < Nodes; ++n) {
            text += "node " + std::to_string(n) + ":";
            for (const auto &o : rig_->sim().node(n).objects())
                if (!o.tombstoned && !before.objects[n].count(o.handle))
                    text += " " + std::to_string(o.handle) + (o.token ? "" : " (session)") +
                            " class " + std::to_string(o.key_class);
            text += "; contexts " + std::to_string(before.contexts[n]) + " -> " +
                    std::to_string(now.contexts[n]) + "\n";
        }
        return text;
    }

    inline static ProgramRig *rig_ = nullptr;
    inline static std::string error_;
};
using PerftoolProgram = ProgramSuite<3>;
using PerftoolProgramOneNode = ProgramSuite<1>;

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

// One program through several runs: each step's answers, then its output
// up to the menu that follows.
class Menu {
  public:
    Menu(ProgramRig &rig, const std::string &start, std::vector<std::string> args = {})
        : p_(rig.program(std::move(args))) {
        p_->say(start);
        next("");
    }
    ~Menu() {
        p_->say("X\n");
        p_->close_input();
        EXPECT_EQ(p_->wait(nullptr, std::chrono::milliseconds(120000)), 0);
    }
    // Its output from `answers` to the end of the next menu.
    std::string next(const std::string &answers) {
        p_->say(answers);
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < end) {
            std::string l = p_->line(std::chrono::milliseconds(1000));
            out += l + "\n";
            if (l == "eXit------------------------>X") break;
        }
        return out;
    }

  private:
    std::unique_ptr<aw::ChildProcess> p_;
};

std::vector<uint64_t> minus(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b) {
    std::vector<uint64_t> d;
    for (size_t i = 0; i < a.size(); ++i) d.push_back(a[i] - b[i]);
    return d;
}

bool context_allocation(uint16_t op) {
    return op == 1;
}
bool server_full_handshake(uint16_t op) {
    return ((op & 0x7f) == 3 || (op & 0x7f) == 5) && (op & 0x2000);
}
bool record_encryption(uint16_t op) {
    return (op & 0xff7f) == 0x300d;
}

// F and G with token keys, blocking and non-blocking: a node serves
// handshakes or records exactly when a context of the run was allocated
// there (F's workers share one, G's have one each).
TEST_F(PerftoolProgram, TlsRequestsGoWhereTheRunsContextsLive) {
    struct Row {
        const char *what;
        std::string answers;
        bool (*pick)(uint16_t);
        uint64_t contexts;
    } rows[] = {
        {"handshake", "F\ny\n2048\n", server_full_handshake, 1},
        {"record", "G\n0\ny\n128\n64\n", record_encryption, 4},
    };
    for (bool nb : {false, true}) {
        Menu menu(*rig_, std::string("N\n") + (nb ? "N" : "B") + "\n4\n1\n");
        for (const Row &r : rows) {
            SCOPED_TRACE(testing::Message() << r.what << (nb ? " non-blocking" : " blocking"));
            const Holdings before = holdings();
            const auto ctx0 = requests('Y', context_allocation), tls0 = requests('W', r.pick);
            const std::string out = menu.next(r.answers);
            EXPECT_NE(out.find("OPERATIONS/second"), std::string::npos) << out;
            EXPECT_TRUE(eventually([&] { return holdings() == before; })) << "left behind";
            const auto ctx = minus(requests('Y', context_allocation), ctx0),
                       tls = minus(requests('W', r.pick), tls0);
            EXPECT_EQ(ctx[0] + ctx[1] + ctx[2], r.contexts);
            for (size_t n = 0; n < 3; ++n)
                EXPECT_EQ(tls[n] > 0, ctx[n] > 0)
                    << "node " << n << ": " << tls[n] << " requests, " << ctx[n] << " contexts";
        }
    }
}

// The dump of one handshake (latency mode, one iteration) holds both
// Finished messages and the master secret of the host's TLS 1.2 PRF over
// the tool's pre-master, randoms and transcript.
TEST_F(PerftoolProgram, HandshakeDumpIsTheHostPrfOfTheBuiltInData) {
    std::string out;
    ASSERT_EQ(rig_->run("Y\n1\nF\ny\n2048\n1\nX\n", &out,
                        {"--verifyOutput", "-s", roadtest::kUser, "-p", roadtest::kPassword}),
              0)
        << out;
    // The dumped bytes in order: Finished, Finished, master secret.
    TlsBytes dumped;
    const std::regex row("0x[0-9A-F]{4} : ((?:[0-9a-f]{2} )+)");
    for (std::sregex_iterator i(out.begin(), out.end(), row), end; i != end; ++i) {
        const std::string hex = (*i)[1].str();
        for (size_t at = 0; at + 2 <= hex.size(); at += 3)
            dumped.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
    }
    ASSERT_EQ(dumped.size(), 96u + 96u + 48u) << out;
    using namespace perftool;
    TlsBytes randoms(kClientRandom, kClientRandom + 32);
    randoms.insert(randoms.end(), kServerRandom, kServerRandom + 32);
    const HostHandshake host = host_tls12_handshake(
        TlsBytes(kPremasterSecret, kPremasterSecret + 48), randoms,
        TlsBytes(handshake_transcript(), handshake_transcript() + kTranscriptLen));
    EXPECT_EQ(TlsBytes(dumped.begin(), dumped.begin() + 16), host.client_finished);
    EXPECT_EQ(TlsBytes(dumped.begin() + 96, dumped.begin() + 112), host.server_finished);
    EXPECT_EQ(TlsBytes(dumped.begin() + 192, dumped.end()), host.master);
}

// Key generation with RSA-2048 token keys: six workers asked, four run
// (each worker's audit data names it), and no key of the run is left on
// any node.
TEST_F(PerftoolProgram, KeyGenerationRunsFourWorkersAndLeavesNoKey) {
    const Holdings before = holdings();
    rig_->sim().log().clear();
    std::string out;
    ASSERT_EQ(rig_->run("N\nB\n6\n1\n1\n0\ny\n2048\nX\n", &out,
                        {"-udd", "-s", roadtest::kUser, "-p", roadtest::kPassword}),
              0)
        << out;
    EXPECT_NE(out.find("\nWARNING: Limiting to 4 threads for managment commands\n"
                       "\nRunning 4 threads for 1 sec\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Can not"), std::string::npos) << out;
    std::set<std::string> workers;
    const std::regex worker("PACERATE_BLOCKING_THREAD_[0-9]+");
    for (const auto &o : rig_->sim().log().select(hsmsim::ObsKind::Audit)) {
        std::smatch m;
        if (std::regex_search(o.note, m, worker)) workers.insert(m.str());
    }
    EXPECT_EQ(workers,
              (std::set<std::string>{"PACERATE_BLOCKING_THREAD_1", "PACERATE_BLOCKING_THREAD_2",
                                     "PACERATE_BLOCKING_THREAD_3", "PACERATE_BLOCKING_THREAD_4"}));
    EXPECT_TRUE(eventually([&] { return holdings() == before; })) << "the run left keys:\n"
                                                                  << left_behind(before) << out;
}

// The check value of a node's listed attributes (12-byte header, then
// big-endian id, length and value).
TlsBytes listed_kcv(const hsmsim::ObjectListing &o) {
    const TlsBytes &a = o.attributes;
    auto be32 = [&](size_t at) {
        return uint32_t(a[at]) << 24 | uint32_t(a[at + 1]) << 16 | uint32_t(a[at + 2]) << 8 |
               a[at + 3];
    };
    for (size_t at = 12; at + 8 <= a.size();) {
        const uint32_t id = be32(at), n = be32(at + 4);
        if (n > a.size() - at - 8) break;
        if (id == 0x173) return TlsBytes(a.begin() + at + 8, a.begin() + at + 8 + n);
        at += 8 + n;
    }
    return {};
}

// The host's check value: the first 3 bytes of a zero block encrypted.
TlsBytes host_kcv(const EVP_CIPHER *cipher, const uint8_t *key) {
    uint8_t zero[16] = {}, out[32];
    int n = 0;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(c, cipher, nullptr, key, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EXPECT_EQ(EVP_EncryptUpdate(c, out, &n, zero, EVP_CIPHER_get_block_size(cipher)), 1);
    EVP_CIPHER_CTX_free(c);
    return TlsBytes(out, out + 3);
}

// Key import of 3DES and AES-128 token keys: while the run lasts, the keys
// it made carry the host's check value of the tool's 24- and 16-byte keys
// on every node; afterwards none is left.
TEST_F(PerftoolProgram, KeyImportsCarryTheHostCheckValue) {
    struct Row {
        const char *what;
        std::string answers;
        uint32_t key_type;
        TlsBytes kcv;
    } rows[] = {
        {"3des", "2\n2\ny\n", 21, host_kcv(EVP_des_ede3_ecb(), perftool::sym_key(192))},
        {"aes-128", "2\n1\ny\n128\n", 31, host_kcv(EVP_aes_128_ecb(), perftool::sym_key(128))},
    };
    // Runs of 3 seconds: the imported keys live that long.
    Menu menu(*rig_, "N\nB\n1\n3\n");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const Holdings before = holdings();
        std::set<TlsBytes> seen;
        std::atomic<bool> stop{false};
        std::thread watch([&] {
            while (!stop) {
                for (size_t n = 0; n < 3; ++n)
                    for (const auto &o : rig_->sim().node(n).objects())
                        if (o.key_class == 4 && o.key_type == r.key_type &&
                            !before.objects[n].count(o.handle))
                            seen.insert(listed_kcv(o));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const std::string out = menu.next(r.answers);
        stop = true;
        watch.join();
        EXPECT_NE(out.find("OPERATIONS/second"), std::string::npos) << out;
        EXPECT_EQ(seen, std::set<TlsBytes>{r.kcv}) << out;
        EXPECT_TRUE(eventually([&] { return holdings() == before; })) << "the run left keys";
    }
}

bool context_free(uint16_t op) {
    return op == 2;
}

// One node: the record run's 4th context allocation is refused (the node
// makes no context for it); the program names the status, frees the three
// made before and shows the menu again; the node holds the contexts it
// held before.
TEST_F(PerftoolProgramOneNode, FourthContextAllocationRefused) {
    constexpr uint32_t kRefusal = 0x1b;
    Menu menu(*rig_, "N\nB\n6\n1\n");
    const Holdings before = holdings();
    const auto allocations = requests('Y', context_allocation), frees = requests('Y', context_free);
    refuse_after(rig_->sim().node(0), hsmsim::CommandKey{'Y', 1}, 3, kRefusal);
    const std::string out = menu.next("G\n0\nn\n128\n64\n");
    rig_->sim().node(0).faults().clear();
    // No worker starts: the menu follows the line.
    const std::string menu_start = "\n\nPlease select the test you want to run\n";
    EXPECT_EQ(out.substr(0, out.find(menu_start)),
              "\nRunning 6 threads for 1 sec\n\n"
              "Enter Cipher Type: \n\t\t0 - AES\n\t\t1 - 3DES\n\t\t2 - AES-GCM\n"
              "Do you want to use Token key[y/n]\n"
              "Enter the key size(128/256):Enter the size of the packet in bytes[1-16200]:"
              "Alloc context failed 27 " +
                  std::string(Zym2ResultAsString(kRefusal)) + "\n");
    EXPECT_EQ(minus(requests('Y', context_allocation), allocations), std::vector<uint64_t>{4});
    EXPECT_EQ(minus(requests('Y', context_free), frees), std::vector<uint64_t>{3});
    EXPECT_TRUE(holdings() == before) << "contexts left";
}

}  // namespace

// What the key import, export, wrap and unwrap tests share: a logged-in
// shell running one script, host files of known bytes, the handles the
// shell printed, and the key values the nodes hold.
#ifndef KEYUTIL_TESTS_TRANSFER_RIG_H
#define KEYUTIL_TESTS_TRANSFER_RIG_H

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "shell_rig.h"

namespace keytest {

using Bytes = std::vector<uint8_t>;

inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// Every handle printed after `marker` ("Key Handle: "), in order.
inline std::vector<uint64_t> handles_after(const std::string &screen, const std::string &marker) {
    std::vector<uint64_t> out;
    std::regex re(marker + "([0-9]+)");
    for (std::sregex_iterator it(screen.begin(), screen.end(), re), end; it != end; ++it)
        out.push_back(std::stoull((*it)[1].str()));
    return out;
}

// The suite's cluster with the nodes in the given FIPS state.
inline void start_transfer_cluster(uint8_t fips) {
    suite_rig() = std::make_unique<roadtest::RoadRig>();
    roadtest::RoadOptions o;
    o.nodes = 3;
    o.node = [fips](hsmsim::NodeConfig &n) { n.fips_state = fips; };
    suite_logged_in() = o.sdk_login;
    suite_error() = suite_rig()->start(o);
}

template <uint8_t Fips = 2>
class TransferSuiteIn : public ClusterSuite<false> {
  protected:
    static void SetUpTestSuite() { start_transfer_cluster(Fips); }

    // Logs the shell in as cu1, runs the script's lines, and gives the
    // normalised screen.
    std::string run_logged_in(const std::string &lines) {
        awtest::PtyRun r =
            run_logged_in_pty({"scriptfile", script("loginHSM -u CU -s cu1\n" + lines)},
                              password_steps(roadtest::kPassword));
        EXPECT_TRUE(r.all_steps) << r.screen;
        return normalise(r.screen);
    }
    std::string put(const std::string &name, const Bytes &bytes) {
        std::string path = dir_.file(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    Bytes get(const std::string &name) {
        std::ifstream in(dir_.file(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    mode_t mode_of(const std::string &name) {
        struct stat st {};
        if (stat(dir_.file(name).c_str(), &st) != 0) return 0;
        return st.st_mode & 0777;
    }
    // Wrap, unwrap and wrap-buffer requests (225, 226, 227) of any class.
    uint64_t wrap_requests() {
        uint64_t n = 0;
        for (uint32_t i = 0; i < 3; ++i)
            for (const auto &[key, c] : sim().log().counts(i))
                if (key.second >= 225 && key.second <= 227) n += c.requests;
        return n;
    }
    // One refused command a row: its line is printed, the help block only
    // when the row says so, and no wrap request goes out.
    struct Refusal {
        const char *name;
        std::string line;
        std::string expect;
        bool help;
    };
    template <size_t N>
    void expect_refusals(const Refusal (&rows)[N]) {
        for (const Refusal &c : rows) {
            SCOPED_TRACE(c.name);
            const uint64_t before = wrap_requests();
            std::string screen = run_logged_in(c.line + "\n");
            EXPECT_NE(screen.find(c.expect), std::string::npos) << screen;
            EXPECT_EQ(screen.find("\nDescription\n===========") != std::string::npos, c.help)
                << screen;
            EXPECT_EQ(wrap_requests(), before);
        }
    }
    // Requests of one class and opcode the nodes have received so far.
    uint64_t requests(uint8_t cls, uint16_t opcode) {
        uint64_t n = 0;
        for (uint32_t i = 0; i < 3; ++i) n += sim().log().count(i, cls, opcode).requests;
        return n;
    }
    // The secret value node 0 holds for a handle (empty when none).
    Bytes node_value(uint64_t handle) {
        Bytes v;
        sim().node(0).edit_state([&](hsmsim::HsmState &s) {
            for (hsmsim::Partition *p : s.all_partitions())
                if (hsmsim::KeyObject *k = s.find_object(p->name, handle))
                    v.assign(k->value.begin(), k->value.end());
        });
        return v;
    }
};

using TransferSuite = TransferSuiteIn<2>;

// Tests that start with a KEK K and a target AES-256 key T entered with
// imSymKey from host files, so the host knows both values; T has an id, as
// a wrapped blob's template needs one.
class KnownKeysSuite : public TransferSuite {
  protected:
    const Bytes kek_ = pattern(32, 0x21), target_ = pattern(32, 0x77);
    std::string K_, T_;
    void SetUp() override {
        TransferSuite::SetUp();
        put("kek", kek_);
        put("target", target_);
        std::string screen = run_logged_in("imSymKey -t 31 -f " + dir_.file("kek") +
                                           " -w 4 -l K\nimSymKey -t 31 -f " + dir_.file("target") +
                                           " -w 4 -l T -id 7401\n");
        std::vector<uint64_t> h = handles_after(screen, "Symmetric Key Imported.  Key Handle: ");
        ASSERT_EQ(h.size(), 2u) << screen;
        K_ = std::to_string(h[0]);
        T_ = std::to_string(h[1]);
    }
};

}  // namespace keytest

#endif

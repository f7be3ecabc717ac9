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

// The suite's cluster with the nodes in the given FIPS state.
inline void start_transfer_cluster(uint8_t fips) {
    suite_rig() = std::make_unique<roadtest::RoadRig>();
    roadtest::RoadOptions o;
    o.nodes = 3;
    o.node = [fips](hsmsim::NodeConfig &n) { n.fips_state = fips; };
    suite_error() = suite_rig()->start(o);
}

template <uint8_t Fips = 2>
class TransferSuiteIn : public ClusterSuite<false> {
  protected:
    static void SetUpTestSuite() { start_transfer_cluster(Fips); }

    // Logs the shell in as cu1, runs the script's lines, and gives the
    // normalised screen.
    std::string run_logged_in(const std::string &lines) {
        awtest::PtyRun r = run_shell_pty({"scriptfile", script("loginHSM -u CU -s cu1\n" + lines)},
                                         password_steps(roadtest::kPassword), {}, dir_.path());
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

// Every handle printed after `marker` ("Key Handle: "), in order.
inline std::vector<uint64_t> handles_after(const std::string &screen, const std::string &marker) {
    std::vector<uint64_t> out;
    std::regex re(marker + "([0-9]+)");
    for (std::sregex_iterator it(screen.begin(), screen.end(), re), end; it != end; ++it)
        out.push_back(std::stoull((*it)[1].str()));
    return out;
}

using TransferSuite = TransferSuiteIn<2>;

inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

}  // namespace keytest

#endif

// The fixture of the shell's key-using commands: a three-node cluster and
// the daemon shared by the suite (the test program logs in as cu1 to make
// keys through the SDK), and scripts the shell runs after logging in as
// cu1 on a pseudo-terminal.
#ifndef KEYUTIL_TESTS_SHELL_CRYPTO_FIXTURE_H
#define KEYUTIL_TESTS_SHELL_CRYPTO_FIXTURE_H

#include <fstream>
#include <string>
#include <vector>

#include "daemon_pk_road.h"
#include "shell_rig.h"

namespace keytest {

using Bytes = std::vector<uint8_t>;

class ShellCryptoFixture : public roadtest::DaemonPkRoad {
  protected:
    size_t node_count() const override { return 3; }
    void node_options(hsmsim::NodeConfig &n) override {
        n.partitions[0].users.push_back({kCoUser, hsmsim::kUserCO, kCoPassword, false});
    }

    // Runs the script's lines after "loginHSM -u CU -s cu1": the screen,
    // line ends as LF. A script with a failed command ends with 1.
    std::string shell(const std::string &lines, int exit_code = 0) {
        std::string path = dir_.file("script.txt");
        std::ofstream(path, std::ios::binary) << "loginHSM -u CU -s cu1\n" << lines;
        awtest::PtyRun r = run_shell_pty({"scriptfile", path}, password_steps(roadtest::kPassword),
                                         {}, dir_.path(), std::chrono::seconds(300));
        EXPECT_TRUE(r.all_steps) << r.screen;
        EXPECT_EQ(r.exit_code, exit_code) << r.screen;
        return normalise(r.screen);
    }

    std::string put(const std::string &name, const Bytes &bytes) {
        std::string path = dir_.file(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    Bytes get(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Requests of an opcode the nodes received since the suite began.
    size_t requests(uint16_t opcode) {
        size_t n = 0;
        for (uint32_t i = 0; i < 3; ++i) n += sim_.log().count(i, 'V', opcode).requests;
        return n;
    }

    aw::TempDir dir_{"aw-keyutil"};
};

// "\n\t<name> returned: 0x%02x %s%s\n" as the shell prints it.
inline std::string result_line(const std::string &name, StatusCode st) {
    char buf[300];
    std::snprintf(buf, sizeof buf, "\n\t%s returned: 0x%02x %s%s\n", name.c_str(), st,
                  st == 0 ? ": " : "\n\n\t", Zym2ResultAsString(st));
    return buf;
}

// How often `needle` stands in `text`.
inline size_t occurrences(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace keytest

#endif

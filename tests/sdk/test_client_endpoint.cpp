// Where the client transport looks for the daemon: one table over the
// environment variables and the contents of the application configuration
// file (under a temporary AW_ROOT), with the resolved endpoint and the text
// printed for each refusal.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sdk_test_env.h"
#include "zym2_client.h"

namespace {

// One row of the table. A null in the three environment fields removes that variable, and a null
// `file` leaves the configuration file absent, which is a different case from a file without
// content. `tcp`, `port` and `id` are compared only in rows that expect `rc` 0.
struct EndpointCase {
    const char *name;
    const char *type_env;  // nullptr: unset
    const char *port_env;
    const char *id_env;
    const char *file;  // nullptr: no file
    int rc;
    uint8_t tcp;
    uint32_t port;
    uint32_t id;
    const char *text;  // printed; "$CFG" stands for the file's path
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in messages instead
// of dumping the struct's bytes.
void PrintTo(const EndpointCase &c, std::ostream *os) {
    *os << c.name;
}

// Tail shared by the refusals of an id; rows using it leave the start of the message unchecked.
// The upper bound is one below INT32_MAX, so 2147483647 is the first value refused.
const char kRange[] = "valid [1 to 2147483646]";

// Rows differ from a neighbour in one respect where they can: a file without DAEMON_ID succeeds
// with id 0, while an explicit DAEMON_ID=0 is refused. A malformed line fails the look-up ahead of
// the id but goes unnoticed after it.
const EndpointCase kCases[] = {
    {"env_id_unix_no_file", nullptr, nullptr, "3", nullptr, 0, 0, 0, 3, "$CFG is not present\n"},
    {"tcp_default_port", "TCPSOCKET", nullptr, "1", "", 0, 1, 1111, 1, ""},
    {"tcp_port_zero_is_default", "TCPSOCKET", "0", "1", "", 0, 1, 1111, 1, ""},
    {"tcp_port_from_env", "TCPSOCKET", "2345", "1", "PORT=4444\n", 0, 1, 2345, 1, ""},
    {"lower_case_type_is_unix", "tcpsocket", "2345", "1", "", 0, 0, 0, 1, ""},
    {"env_type_beats_file", "UNIX", nullptr, "1", "SOCKET_TYPE=TCPSOCKET\n", 0, 0, 0, 1, ""},
    {"env_id_beats_file", nullptr, nullptr, "9", "DAEMON_ID=7\n", 0, 0, 0, 9, ""},
    {"largest_env_id", nullptr, nullptr, "2147483646", "", 0, 0, 0, 2147483646, ""},
    {"env_id_zero", nullptr, nullptr, "0", "", -1, 0, 0, 0,
     "Invalid env configured for \"amberward_daemon_id\", valid [1 to 2147483646]\n"},
    {"env_id_negative", nullptr, nullptr, "-5", "", -1, 0, 0, 0, kRange},
    {"env_id_too_large", nullptr, nullptr, "2147483647", "", -1, 0, 0, 0, kRange},
    {"all_from_file", nullptr, nullptr, nullptr,
     "# endpoint\n\nSOCKET_TYPE=TCPSOCKET\nPORT=4444\nDAEMON_ID=7\n", 0, 1, 4444, 7, ""},
    {"file_port_zero", nullptr, nullptr, nullptr, "SOCKET_TYPE=TCPSOCKET\nPORT=0\nDAEMON_ID=2\n", 0,
     1, 1111, 2, ""},
    {"file_without_id_gives_zero", nullptr, nullptr, nullptr, "SOCKET_TYPE=UNIX\n", 0, 0, 0, 0, ""},
    {"file_key_with_blank_is_another_key", nullptr, nullptr, nullptr, "DAEMON_ID =5\n", 0, 0, 0, 0,
     ""},
    {"file_id_zero", nullptr, nullptr, nullptr, "DAEMON_ID=0\n", -1, 0, 0, 0,
     "ERROR: Invalid daemon_id (0) configured in file: $CFG, valid [1 to 2147483646]\n"},
    {"file_line_without_equals", nullptr, nullptr, nullptr, "DAEMON_ID 5\nDAEMON_ID=5\n", -1, 0, 0,
     0, "ERROR $CFG: Line 1: Invalid line :DAEMON_ID 5\n"},
    {"bad_line_after_id_is_not_read", nullptr, nullptr, nullptr, "DAEMON_ID=5\nnonsense\n", 0, 0, 0,
     5, ""},
    {"no_file_no_env_id", nullptr, nullptr, nullptr, nullptr, -1, 0, 0, 0, "$CFG is not present\n"},
};

class Endpoint : public testing::TestWithParam<EndpointCase> {
  protected:
    void SetUp() override {
        root_ = env_.root();
        cfg_ = root_ + "/hsm/data/application.cfg";
    }
    // Unsetting matters as much as setting: a value inherited from the shell running the tests
    // would otherwise decide a row meant to fall through to the file.
    static void set_or_unset(const char *name, const char *value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    SdkTestEnv env_;
    std::string root_, cfg_;
};

TEST_P(Endpoint, Resolves) {
    const EndpointCase &c = GetParam();
    set_or_unset("amberward_daemon_socket_type", c.type_env);
    set_or_unset("amberward_daemon_tcp_port", c.port_env);
    set_or_unset("amberward_daemon_id", c.id_env);
    if (c.file) {
        std::filesystem::create_directories(root_ + "/hsm/data");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the look-up opens the file.
        std::ofstream(cfg_) << c.file;
    }
    testing::internal::CaptureStdout();
    int rc = kxm_amberward_cli_get_daemon_sock();
    // Moves text still held in the stdio buffer to the captured descriptor.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string text = c.text;
    // Replaces the first "$CFG" only, so a row may name the path once.
    if (auto at = text.find("$CFG"); at != std::string::npos) text.replace(at, 4, cfg_);
    EXPECT_NE(out.find(text), std::string::npos) << out;
    ASSERT_EQ(rc, c.rc);
    // Here `rc` equals the expected code, so a refusal row ends without looking at `a_conf`.
    if (rc != 0) return;
    EXPECT_EQ(a_conf.use_tcp, c.tcp);
    EXPECT_EQ(a_conf.tcp_port, c.port);
    EXPECT_EQ(a_conf.daemon_id, c.id);
    // The path is checked for TCP rows too; id 3 gives "#/etc/kestrix/daemon_socket3".
    EXPECT_EQ(std::string(a_conf.path), "#/etc/kestrix/daemon_socket" + std::to_string(c.id));
}

// Row names become test name suffixes, so each must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(EnvironmentAndFile, Endpoint, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

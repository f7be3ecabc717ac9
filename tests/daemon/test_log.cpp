// The daemon log: entry format, level mask, clock failure, one file per start.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "log.h"

namespace {

// Exercises the daemon log against real files: a typical test opens a log in its own temporary
// directory, writes entries with the LOG_ macros and compares the text read back. The open file,
// log_level and the clock outlive a single test, so TearDown closes the file, resets the clock and
// puts the level back to 7. open_log wraps the two steps of a start: daemon_log_prefix turns the
// directory into a prefix, and open_daemon_log turns that prefix into a file.
class DaemonLog : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/aw-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_level = 7;
    }
    void TearDown() override {
        close_daemon_log();
        aw_clock_set(nullptr);
        for (auto &f : files()) unlink((dir_ + "/" + f).c_str());
        // rmdir removes only an empty directory, so the unlink loop has to come first.
        rmdir(dir_.c_str());
        log_level = 7;
    }
    std::vector<std::string> files() {
        std::vector<std::string> out;
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }
    std::string open_log() {
        char prefix[512], path[600];
        testing::internal::CaptureStdout();
        daemon_log_prefix(dir_.c_str(), prefix, sizeof prefix);
        int rc = open_daemon_log(prefix, 3, path, sizeof path);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0);
        // The comparison is exact, so it also shows that daemon_log_prefix printed nothing for a
        // usable directory.
        EXPECT_EQ(printed, "\n\t\tLogs will be available in " + std::string(path) + " file\n");
        return path;
    }
    static std::string read(const std::string &path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
};

TEST_F(DaemonLog, EntryFormatAndFileName) {
    std::string path = open_log();
    // dir_ goes into the pattern unescaped, which works because the mkdtemp template and its
    // letters and digits hold no regex operators. The 3 is the second argument open_log passes to
    // open_daemon_log.
    EXPECT_TRUE(std::regex_match(path, std::regex(dir_ + "/amberWard\\.3\\.[A-Za-z0-9]{6}\\.log")))
        << path;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    LOG_ERR("bad %d", 7);
    LOG_INF_AS("daemon_ping_servers", "ping");
    // LOG_ERR names the calling function, which is TestBody inside a gtest body, while LOG_INF_AS
    // takes the name as its first argument. The log is still open here, so entries must reach the
    // file without a close.
    EXPECT_TRUE(std::regex_match(
        read(path), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ amberWard ERR: "
                               "TestBody: bad 7\n"
                               "\\S+ amberWard INF: daemon_ping_servers: ping\n")))
        << read(path);
}

TEST_F(DaemonLog, LevelMask) {
    struct Row {
        // Each level has its own bit: 1 lets errors through, 2 adds info and 4 adds debug, so mask
        // 3 gives "EI".
        uint32_t mask;
        std::string expected;
    } rows[] = {{1, "E"}, {3, "EI"}, {7, "EID"}};
    for (auto &r : rows) {
        std::string path = open_log();
        log_level = r.mask;
        LOG_ERR("E");
        LOG_INF("I");
        LOG_DBG("D");
        close_daemon_log();
        std::string got;
        std::istringstream lines(read(path));
        // Each message is a single letter at the end of its line, so the last characters spell out
        // which levels got through.
        for (std::string line; std::getline(lines, line);) got += line.back();
        EXPECT_EQ(got, r.expected) << "mask " << r.mask;
    }
}

TEST_F(DaemonLog, NothingIsWrittenWithoutAFile) {
    LOG_ERR("dropped");  // must not crash
    SUCCEED();
}

int failing_clock(struct timespec *) {
    return -1;
}

TEST_F(DaemonLog, ClockFailureLeavesTheStampEmpty) {
    std::string path = open_log();
    DaemonClock broken = {.monotonic = failing_clock, .wall = failing_clock};
    aw_clock_set(&broken);
    LOG_ERR("x");
    // Only the stamp is missing; the space that separates it from the program name stays, so the
    // line starts with a blank.
    EXPECT_EQ(read(path), " amberWard ERR: TestBody: x\n");
}

TEST_F(DaemonLog, EveryStartWritesANewFile) {
    std::string a = open_log();
    close_daemon_log();
    std::string b = open_log();
    EXPECT_NE(a, b);
    EXPECT_EQ(files().size(), 2u);
}

TEST_F(DaemonLog, LogDirectoryFallbacks) {
    char prefix[512];
    struct Row {
        std::string location;
        std::string printed;
        std::string prefix;
    } rows[] = {
        {"",
         "\n\t\tlogfiles_location is not specified, logs will be available in current "
         "directory",
         ""},
        {dir_ + "/missing",
         "\n\t\tUnable to access logfiles_location, logs will be available "
         "in current directory",
         ""},
        {dir_, "", dir_ + "/"},
        // Writable, but a file: the log goes to the current directory.
        {dir_ + "/plain-file",
         "\n\t\tUnable to access logfiles_location, logs will be available "
         "in current directory",
         ""},
    };
    std::ofstream(dir_ + "/plain-file") << "x";
    for (auto &r : rows) {
        testing::internal::CaptureStdout();
        daemon_log_prefix(r.location.c_str(), prefix, sizeof prefix);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
        // The buffer is reused between rows. The third row leaves dir_ + "/" in it, so the last
        // row passes only if the call writes an empty string over it.
        EXPECT_EQ(prefix, r.prefix);
    }
}

}  // namespace

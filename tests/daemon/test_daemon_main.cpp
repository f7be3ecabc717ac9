// Pieces of the start sequence in-process: version texts and the API check,
// the work directory (made without a shell, under AW_ROOT), and the early
// failures that must end with a non-zero status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "clock.h"
#include "daemon_globals.h"
#include "daemon_main.h"
#include "daemon_test_util.h"

namespace {

TEST(DaemonMain, VersionTextsAndCheck) {
    struct Row {
        uint8_t v[5];
        const char *text;
        int matches;
    } rows[] = {
        {{2, 9, 7, 2, 0}, "2.09.07.02", 1},      {{2, 9, 7, 2, 3}, "2.09.07.02-Tag03", 1},
        {{2, 9, 7, 3, 0}, "2.09.07.03", 0},      {{3, 0, 0, 0, 0}, "3.00.00.00", 0},
        {{2, 10, 17, 255, 0}, "2.10.17.255", 0},
    };
    for (const auto &r : rows) {
        char buf[64];
        EXPECT_STREQ(get_version_string(r.v, buf), r.text);
        EXPECT_EQ(sdk_version_matches(r.v), r.matches) << r.text;
    }
}

class WorkDirectory : public testing::Test {
  protected:
    void SetUp() override {
        const char *old = std::getenv("AW_ROOT");
        had_root_ = old != nullptr;
        if (old) old_root_ = old;
    }
    void TearDown() override {
        if (had_root_)
            setenv("AW_ROOT", old_root_.c_str(), 1);
        else
            unsetenv("AW_ROOT");
    }
    awtest::TempDir dir_;
    bool had_root_ = false;
    std::string old_root_;
};

TEST_F(WorkDirectory, CreatedUnderTheRootSwitch) {
    awtest::LogFile log(dir_.path());
    struct Row {
        std::string root;
        int id;
        int rc;
    } rows[] = {
        {dir_ / "a", 0, 0},
        {dir_ / "a", 0, 0},  // already there
        {dir_ / "b b;$(touch x)", 1024, 0},
        {dir_ / "file", 1, -1},                              // a file where a directory goes
        {dir_.path() + "/" + std::string(230, 'r'), 1, -1},  // path too long
    };
    awtest::write_file(dir_ / "file", "x");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.root);
        setenv("AW_ROOT", r.root.c_str(), 1);
        std::string work = r.root + "/hsm/daemon/" + std::to_string(r.id);
        EXPECT_EQ(make_work_directory(r.id), r.rc);
        if (r.rc == 0) {
            EXPECT_TRUE(std::filesystem::is_directory(work));
            EXPECT_EQ(std::string(cluster_info_file), work + "/cluster.info");
        } else {
            EXPECT_STREQ(cluster_info_file, "");
            EXPECT_NE(log.text().find("ERR: main: Failed to create " + work + " directory\n"),
                      std::string::npos)
                << log.text();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
}

int no_clock(struct timespec *) {
    return -1;
}

// The monotonic start time is taken before the configuration is read; no
// clock is a failure, not a success.
TEST(DaemonMain, NoMonotonicClockFails) {
    DaemonClock broken = {.monotonic = no_clock, .wall = no_clock};
    aw_clock_set(&broken);
    char prog[] = "kst_client_daemon", conf[] = "/nonexistent.conf";
    char *argv[] = {prog, conf, nullptr};
    testing::internal::CaptureStdout();
    int rc = kst_client_daemon_main(2, argv);
    std::string printed = testing::internal::GetCapturedStdout();
    aw_clock_set(nullptr);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(printed, "");  // stopped before the configuration was looked at
}

}  // namespace

// Helpers shared by the daemon tests: a fresh temporary directory removed
// with its contents, file reading, and a daemon log opened inside it.
#ifndef AW_TESTS_DAEMON_TEST_UTIL_H
#define AW_TESTS_DAEMON_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log.h"
#include "temp_dir.h"

namespace awtest {

// The shared per-test directory, with "dir / name" for paths inside it.
class TempDir : public aw::TempDir {
  public:
    TempDir() : aw::TempDir("aw-daemon") {}
    std::string operator/(const std::string &name) const { return file(name); }
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Opens the daemon log inside `dir` for in-process tests; restores the
// level mask and closes the log when it goes away.
class LogFile {
  public:
    explicit LogFile(const std::string &dir) {
        log_level = 7;
        char path[1200];
        testing::internal::CaptureStdout();
        int rc = open_daemon_log((dir + "/").c_str(), 0, path, sizeof path);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0);
        path_ = path;
    }
    ~LogFile() {
        close_daemon_log();
        log_level = 7;
    }
    std::string text() const {
        if (log_fp) fflush(log_fp);
        return read_file(path_);
    }
    // Forgets what was logged so far.
    void clear() const {
        if (log_fp) {
            fflush(log_fp);
            if (ftruncate(fileno(log_fp), 0) != 0) ADD_FAILURE() << "truncate log";
        }
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace awtest

#endif

// Fixture of the administration tests in the direct build: the capturing
// hook, and the default group password the deployment provides, in a file
// of the test's own temporary folder named by the SDK's setting. The
// setting and the process state the calls change are undone at the end.
#ifndef ADMIN_FIXTURE_H
#define ADMIN_FIXTURE_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "admin_cases.h"
#include "temp_dir.h"

class AdminTest : public HookTest {
  protected:
    void SetUp() override {
        HookTest::SetUp();
        saved_pid_ = process_id;
        password_file(admin::kGroupPassword, 0600);
    }
    void TearDown() override {
        unsetenv(ZYM2_GROUP_PASSWORD_FILE_ENV);
        process_id = saved_pid_;
        HookTest::TearDown();
    }

    // Writes the password file with `content` and `mode` and names it.
    std::string password_file(const std::string &content, mode_t mode) {
        std::string path = dir_.file("group-password");
        unlink(path.c_str());
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        chmod(path.c_str(), mode);
        setenv(ZYM2_GROUP_PASSWORD_FILE_ENV, path.c_str(), 1);
        return path;
    }

    // Runs `call` with standard output captured; the text goes to *out.
    template <typename F>
    StatusCode quiet(F call, std::string *out = nullptr) {
        testing::internal::CaptureStdout();
        StatusCode rc = call();
        std::string text = captured_stdout();
        if (out) *out = text;
        return rc;
    }

    // Sizes lowered to what each answer delivered, as the transports do.
    void delivering() { log().lower_sizes = true; }

    aw::TempDir dir_{"aw-admin"};

  private:
    pid_t saved_pid_ = -1;
};

#endif

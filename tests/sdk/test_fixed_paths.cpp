// The AW_ROOT switch moves "/opt" paths and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixed_paths.h"

namespace {

TEST(FixedPaths, MovedOnlyUnderAwRoot) {
    struct Row { const char *root; const char *real; const char *want; } rows[] = {
        {nullptr, "/opt/hsm/data/application.cfg", "/opt/hsm/data/application.cfg"},
        {"", "/opt/hsm/x", "/opt/hsm/x"},
        {"/tmp/t1", "/opt/hsm/data/application.cfg", "/tmp/t1/hsm/data/application.cfg"},
        {"/tmp/t1", "/opt/logs/core_passthrough", "/tmp/t1/logs/core_passthrough"},
        {"/tmp/t1", "/opt", "/tmp/t1"},
        {"/tmp/t1", "/optical/x", "/optical/x"},
        {"/tmp/t1", "/etc/kestrix", "/etc/kestrix"},
    };
    char buf[256];
    for (auto &r : rows) {
        if (r.root) setenv(AW_ROOT_ENV, r.root, 1);
        else unsetenv(AW_ROOT_ENV);
        ASSERT_NE(aw_fixed_path(r.real, buf, sizeof buf), nullptr);
        EXPECT_STREQ(buf, r.want) << (r.root ? r.root : "(unset)") << " " << r.real;
    }
    unsetenv(AW_ROOT_ENV);
}

TEST(FixedPaths, TooLongIsRefused) {
    char buf[8];
    unsetenv(AW_ROOT_ENV);
    EXPECT_EQ(aw_fixed_path("/opt/hsm/data", buf, sizeof buf), nullptr);
}

}  // namespace

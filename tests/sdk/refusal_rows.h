// Rows of calls that must stop before anything is sent: the code each
// returns and, when it prints one, the exact text; and the loop that runs
// them against a count of the requests a fake daemon received.
#ifndef REFUSAL_ROWS_H
#define REFUSAL_ROWS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "zym2_status.h"

struct Refusal {
    const char *name;
    std::function<StatusCode()> call;
    StatusCode expected;
    const char *printed;  // the text printed, when the call prints one
};

template <typename Rows>
void expect_refused_unsent(const Rows &rows, const std::function<size_t()> &sent) {
    for (const Refusal &r : rows) {
        SCOPED_TRACE(r.name);
        size_t before = sent();
        testing::internal::CaptureStdout();
        StatusCode rc = r.call();
        std::fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, r.expected);
        if (r.printed) EXPECT_EQ(printed, r.printed);
        EXPECT_EQ(sent(), before);
    }
}

#endif

// Table runners for request tests through the capturing hook: every row of
// a layout table sends exactly its expected request, and every row of a
// refusal table returns its code, prints its text and sends nothing. Used
// from a HookTest's body (one thread).
#ifndef HOOK_TABLES_H
#define HOOK_TABLES_H

#include <functional>
#include <string>
#include <vector>

#include "capturing_hook.h"

struct Refusal {
    std::string name;
    std::function<StatusCode()> call;
    StatusCode expected;
    std::string text;  // what the call prints, exactly
};

// Each row, answered with reply word 0, returns 0 and sends its request.
inline void expect_layouts(const std::vector<cases::Case> &rows) {
    for (const cases::Case &c : rows) {
        SCOPED_TRACE(c.name);
        hook_log().sent.clear();
        testing::internal::CaptureStdout();
        StatusCode rc = c.call(nullptr);
        std::fflush(stdout);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0u);
        ASSERT_EQ(hook_log().sent.size(), 1u);
        EXPECT_EQ(hook_log().sent[0], c.expected);
    }
}

inline void expect_refused(const std::vector<Refusal> &rows) {
    for (const Refusal &r : rows) {
        SCOPED_TRACE(r.name);
        hook_log().sent.clear();
        testing::internal::CaptureStdout();
        StatusCode rc = r.call();
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.text);
        EXPECT_EQ(rc, r.expected);
        EXPECT_TRUE(hook_log().sent.empty());
    }
}

#endif

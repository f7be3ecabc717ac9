// The daemon log written from many threads at once: every entry stays one
// whole line, none is lost, and each thread's entries keep their order.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_test_util.h"
#include "log.h"

namespace {

TEST(DaemonLogThreads, EntriesStayWhole) {
    constexpr int kThreads = 8, kEntries = 400;
    awtest::TempDir dir;
    std::string path;
    {
        awtest::LogFile log(dir.path());
        path = log.path();
        // Long entries, so a split write would show as a broken line.
        const std::string filler(300, 'f');
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, &filler] {
                for (int i = 0; i < kEntries; ++i) {
                    if (i % 2)
                        LOG_INF_AS("worker", "t%d e%d %s", t, i, filler.c_str());
                    else
                        LOG_ERR_AS("worker", "t%d e%d %s", t, i, filler.c_str());
                }
            });
        for (auto &th : threads) th.join();
    }
    const std::regex line_re("\\S+ amberWard (ERR|INF): worker: t(\\d+) e(\\d+) f{300}");
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line); ++lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << "line " << lines << ": " << line;
        int t = std::stoi(m[2]), i = std::stoi(m[3]);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]) << "thread " << t;
        EXPECT_EQ(m[1], i % 2 ? "INF" : "ERR");
        next[t] = i + 1;
    }
    EXPECT_EQ(lines, kThreads * kEntries);
}

}  // namespace

// The test-run harness on scripted operations: the rate lines' figures,
// a fatal status stopping every worker, workers that end before the start
// barrier, the drain of a stopped non-blocking run, a non-blocking worker
// that meets a fatal status with requests in flight, and latency
// statistics. The same rows run with the harness's largest worker counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "harness.h"
#include "output_capture.h"
#include "perf_settings.h"
#include "scripted_ops.h"
#include "worker_loops.h"

using namespace perftool;
using perftest::OutputCapture;
using perftest::Scenario;
using perftest::ScriptedSdk;

namespace {

struct HarnessRow {
    const char *name;
    Scenario scenario;
    uint32_t non_blocking = 0;
    uint32_t run_time = 1;
    bool rejections = false;
    std::string expected_lines;  // the rate lines, in full
    int verified = -1;           // successes verified after the run (-1: not checked)
};

class Harness : public ::testing::TestWithParam<HarnessRow> {
  protected:
    void SetUp() override {
        saved_ = seam();
        settings().latency_test = 0;
        settings().print_rejections = 0;
        run_shared().global_shutdown.store(0);
    }
    void TearDown() override {
        seam() = saved_;
        settings() = Settings{};
    }
    std::string run(const HarnessRow &row) {
        ScriptedSdk::get().reset(row.scenario);
        seam() = ScriptedSdk::get().seam();
        settings().RunTime = row.run_time;
        settings().print_rejections = row.rejections;
        OutputCapture capture;
        run_shared().global_shutdown.store(0);
        run_workers(row.scenario.workers, 0, row.non_blocking, 0, RunParams{});
        return capture.text();
    }
    HarnessSeam saved_{};
};

// Only the rate lines of the output.
std::string rate_lines(const std::string &text) {
    std::string lines;
    std::regex rate("OPERATIONS[^\n]*\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), rate);
         it != std::sregex_iterator(); ++it)
        lines += it->str();
    return lines;
}

TEST_P(Harness, RateLinesAndEnding) {
    const HarnessRow &row = GetParam();
    std::string text = run(row);
    ScriptedSdk &sdk = ScriptedSdk::get();
    EXPECT_EQ(rate_lines(text), row.expected_lines) << text;
    EXPECT_EQ(sdk.pending_at_finalize(), 0)
        << "a slot's buffers were freed with its request pending";
    EXPECT_EQ(sdk.unregistered(), static_cast<int>(row.scenario.workers));
    if (row.verified >= 0) EXPECT_EQ(sdk.verified(), row.verified);
    if (row.scenario.init_fails == -1 || row.scenario.no_run) {
        std::string unable;
        for (uint32_t i = 0; i < row.scenario.workers; ++i)
            unable += "unable to initialize operation \n";
        EXPECT_EQ(text, unable);
        EXPECT_EQ(sdk.run_calls(), 0);
    }
}

Scenario scenario(std::vector<StatusCode> pattern, uint32_t per_round, uint32_t workers) {
    Scenario s;
    s.pattern = std::move(pattern);
    s.per_round = per_round;
    s.workers = workers;
    return s;
}

std::string lines(const char *one, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += one;
    return all;
}

Scenario drain(uint32_t workers) {
    Scenario s = scenario({0}, 0, workers);
    s.complete_when_stopping = true;
    s.in_flight_target = 30 * workers;
    return s;
}

Scenario failing_at(int index, uint32_t workers) {
    Scenario s = scenario({0}, 5, workers);
    s.init_fails = index;
    return s;
}

Scenario without_run(uint32_t workers) {
    Scenario s = scenario({0}, 5, workers);
    s.no_run = true;
    return s;
}

// A fatal answer among requests in flight: the worker stops submitting,
// collects the rest without counting them, and only then frees its slots.
Scenario fatal_entry(uint32_t workers) {
    Scenario s = scenario({0, 0, 0x4000021c, 0}, 0, workers);
    return s;
}

// The collect call itself fails: the thread's SDK connection (and every
// pending record with it) goes before the slots' buffers.
Scenario collect_fails(uint32_t workers) {
    Scenario s = scenario({0}, 0, workers);
    s.complete_when_stopping = true;
    s.collect_fails_at = 3;
    s.collect_status = 0x40000206;
    return s;
}

const HarnessRow kRows[] = {
    {"BlockingCounts", scenario({0, 0, 187, 0}, 4, 3), 0, 1, false, "OPERATIONS/second\t\t 9/1\n"},
    {"BlockingCountsWithRejections", scenario({0, 0, 187, 0}, 4, 3), 0, 1, true,
     "OPERATIONS[REJECTIONS]/second\t\t 9[3]/1\n"},
    // A steady rejection rate gives the same bracket every second.
    {"FlatRejectionBracket", scenario({0, 187}, 10, 2), 0, 3, true,
     lines("OPERATIONS[REJECTIONS]/second\t\t 10[10]/1\n", 3)},
    {"NonBlockingCounts", scenario({0, 0, 187, 0}, 40, 3), 1, 2, true,
     lines("OPERATIONS[REJECTIONS]/second\t\t 90[30]/1\n", 2)},
    // Stopped with requests in flight: they are collected and counted.
    {"NonBlockingDrainCounted", drain(4), 1, 1, false, "OPERATIONS/second\t\t 0/1\n", 120},
    {"FatalStatusStopsAll", scenario({0, 0x4000021c}, 0, 4), 0, 30, false, ""},
    {"AllInitsFail", failing_at(-1, 3), 0, 30, false, ""},
    {"OneInitFails", failing_at(1, 3), 0, 30, false, ""},
    {"NoRunFunction", without_run(3), 0, 30, false, ""},
    {"NonBlockingAllInitsFail", failing_at(-1, 3), 1, 30, false, ""},
    {"NonBlockingFatalEntry", fatal_entry(2), 1, 30, false, ""},
    {"NonBlockingCollectFails", collect_fails(2), 1, 30, false, ""},
    // The most workers a run has: 400 blocking, 50 non-blocking.
    {"BlockingCounts400", scenario({0, 187}, 2, 400), 0, 1, true,
     "OPERATIONS[REJECTIONS]/second\t\t 400[400]/1\n"},
    {"NonBlockingCounts50", scenario({0, 187}, 60, 50), 1, 1, true,
     "OPERATIONS[REJECTIONS]/second\t\t 1500[1500]/1\n"},
    {"NonBlockingDrain50", drain(50), 1, 1, false, "OPERATIONS/second\t\t 0/1\n", 1500},
    {"FatalStatusStops400", scenario({0, 0, 0x4000021c}, 0, 400), 0, 30, false, ""},
    {"NonBlockingFatalEntry50", fatal_entry(50), 1, 30, false, ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, Harness, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<HarnessRow> &i) {
                             return i.param.name;
                         });

// A worker thread that cannot be started stops the run like a failed init:
// the workers started pass the barrier without it and end, and the run
// returns to the menu instead of waiting for the missing worker.
std::atomic<int> g_starts{0};
int g_start_fails_at = -1;
int failing_start(pthread_t *thread, const pthread_attr_t *attr, void *(*run)(void *), void *arg) {
    if (g_starts.fetch_add(1) >= g_start_fails_at) return EAGAIN;
    return pthread_create(thread, attr, run, arg);
}

TEST_F(Harness, WorkerThatCannotStartEndsTheRun) {
    struct Row {
        uint32_t workers, fails_at, non_blocking;
    };
    for (const Row &r : {Row{4, 0, 0}, Row{4, 2, 0}, Row{8, 3, 1}}) {
        ScriptedSdk::get().reset(scenario({0}, 5, r.workers));
        seam() = ScriptedSdk::get().seam();
        seam().start_thread = failing_start;
        g_starts = 0;
        g_start_fails_at = static_cast<int>(r.fails_at);
        settings().RunTime = 5;
        run_shared().global_shutdown.store(0);
        auto ended = std::make_shared<std::promise<std::string>>();
        std::thread harness([ended, r] {
            OutputCapture capture;
            run_workers(r.workers, 0, r.non_blocking, 0, RunParams{});
            ended->set_value(capture.text());
        });
        std::future<std::string> text = ended->get_future();
        if (text.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the run still waits for a worker that never started; fails at "
                          << r.fails_at;
            harness.detach();
            return;
        }
        harness.join();
        EXPECT_EQ(text.get(), "unable to initialize operation \n") << r.fails_at;
        EXPECT_EQ(ScriptedSdk::get().run_calls(), 0) << r.fails_at;
        EXPECT_EQ(ScriptedSdk::get().unregistered(), static_cast<int>(r.fails_at)) << r.fails_at;
    }
}

class Latency : public Harness {};

TEST_F(Latency, StatisticsOverTheSamplesTaken) {
    settings().latency_test = 1;
    settings().num_iter = 5;
    HarnessRow row{"five", scenario({0}, 0, 1), 0, 50, false, ""};
    std::string text = run(row);
    EXPECT_EQ(ScriptedSdk::get().run_calls(), 5);
    EXPECT_TRUE(std::regex_search(
        text, std::regex("\nMIN: [0-9]+us, MAX [0-9]+us, AVG = [0-9]+\\.[0-9]{2}us\n"
                         "\n-------- Latency Test Completed. --------\n$")))
        << text;
}

// Samples come from the monotonic clock: each covers the call's own time
// (a run call of 3 ms here), never a negative or wrapped difference.
TEST_F(Latency, SamplesCoverEachCall) {
    settings().latency_test = 1;
    settings().num_iter = 5;
    HarnessRow row{"timed", scenario({0}, 0, 1), 0, 50, false, ""};
    row.scenario.run_takes = std::chrono::milliseconds(3);
    std::string text = run(row);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("MIN: ([0-9]+)us, MAX ([0-9]+)us"))) << text;
    EXPECT_GE(std::stoull(m[1].str()), 3000u);
    EXPECT_LT(std::stoull(m[2].str()), 60000000u);  // far below a wrapped difference
}

// Stopped before its first success: no statistics, only the completion.
TEST_F(Latency, NoSamplesNoStatistics) {
    settings().latency_test = 1;
    settings().num_iter = 5;
    HarnessRow row{"none", scenario({0x4000021c}, 0, 1), 0, 50, false, ""};
    std::string text = run(row);
    EXPECT_EQ(text, "\n-------- Latency Test Completed. --------\n");
}

TEST(LatencyStatistics, MinMaxAverage) {
    const uint64_t samples[5] = {30, 10, 50, 20, 40};
    OutputCapture capture;
    print_latency(samples, 5);
    print_latency(samples, 0);
    EXPECT_EQ(capture.text(),
              "\nMIN: 10us, MAX 50us, AVG = 30.00us\n\n-------- Latency Test Completed. --------\n"
              "\n-------- Latency Test Completed. --------\n");
}

}  // namespace

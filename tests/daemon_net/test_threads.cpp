// The layer's threads and periodic duties: tick rate, the server-state job
// only between resume and suspend, signals ending the loops, the one-shot
// cluster-info timer, exit waiting for busy connections, fatal start-up
// conditions (a worker thread that cannot start among them).
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "net_harness.h"

namespace nettest {
namespace {

using namespace std::chrono_literals;

class LayerThreads : public NetLayerTest {};

TEST_F(LayerThreads, TicksAboutEveryTenMilliseconds) {
    start(base_config(1));
    Recorder &r = Recorder::get();
    auto t0 = std::chrono::steady_clock::now();
    long first = r.ticks;  // every tick counted below ran after t0
    ASSERT_TRUE(wait_ticks(100));
    auto elapsed = std::chrono::steady_clock::now() - t0;
    long got = r.ticks - first;
    // A 10 ms persistent timer cannot run faster than 100 per second: the
    // first tick counted may have been due before t0, and each later one is
    // due at least 10 ms after the one before.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
              (got - 2) * 10);
    EXPECT_LT(elapsed, 5s) << "ticks far below 100 per second";
}

TEST_F(LayerThreads, ServerStateJobRunsOnlyBetweenResumeAndSuspend) {
    const int kWorkers = 1;
    start(base_config(kWorkers));
    Recorder &r = Recorder::get();
    ASSERT_TRUE(wait_ticks(20));
    EXPECT_EQ(r.server_state_calls, 0) << "suspended from the start";

    resume_server_state_check_thread();
    ASSERT_TRUE(r.wait([&] { return r.server_state_calls > 50; }));
    EXPECT_EQ(r.server_state_thread_id, kWorkers) << "the thread after the event threads";

    // Suspended in the middle of an iteration, the job finishes that one
    // and runs no other.
    r.hold_state_job = true;
    ASSERT_TRUE(r.wait([&] { return r.state_job_inside.load(); }));
    suspend_server_state_check_thread();
    long settled = r.server_state_calls;
    r.hold_state_job = false;
    r.notify();
    ASSERT_TRUE(wait_ticks(20));
    EXPECT_EQ(r.server_state_calls, settled);

    resume_server_state_check_thread();
    ASSERT_TRUE(r.wait([&] { return r.server_state_calls > settled + 10; }));
    suspend_server_state_check_thread();
}

std::atomic<uint32_t> g_signal_word{0};

void on_signal(int sig) {
    g_signal_word.fetch_or(1u << sig);
    if (sig != SIGUSR1) libevmulti_exit();
}

TEST_F(LayerThreads, SigusrIsLeftForTheDaemonSigintEndsTheLoops) {
    g_signal_word = 0;
    settings_.signal_bits = &g_signal_word;
    struct sigaction sa {
    }, old_int{}, old_usr{};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGUSR1, &sa, &old_usr);
    start(base_config(2));

    raise(SIGUSR1);
    ASSERT_TRUE(wait_ticks(5));
    EXPECT_EQ(g_signal_word.load(), 1u << SIGUSR1);
    EXPECT_TRUE(running());

    raise(SIGINT);
    stop();  // returns once libevmulti_init has returned
    EXPECT_EQ(g_signal_word.load(), 0u) << "cleared whole";
    std::string log = log_text();
    EXPECT_NE(log.find("Recieved signal SIGINT"), std::string::npos);
    size_t first = log.find("Client going to exit");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("Client going to exit", first + 1), std::string::npos)
        << "an idle layer ends within one exit pass";
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGUSR1, &old_usr, nullptr);
}

TEST_F(LayerThreads, ClusterInfoTimerArmedTwiceFiresOnceAtTheLaterExpiry) {
    start(base_config(1));
    Recorder &r = Recorder::get();
    add_cluster_info_timer(0, 100000);
    auto armed = std::chrono::steady_clock::now();
    add_cluster_info_timer(0, 300000);
    ASSERT_TRUE(r.wait([&] { return r.cluster_info_calls > 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - armed, 290ms);
    ASSERT_TRUE(wait_ticks(30));
    EXPECT_EQ(r.cluster_info_calls, 1);
}

TEST_F(LayerThreads, ExitWaitsUntilNoConnectionIsBusy) {
    LibevMultiConfig cfg = base_config(1);
    add_unix_listener(cfg, "aw-net-busy-" + std::to_string(getpid()), 1);
    start(cfg);
    Recorder &r = Recorder::get();
    int fd = connect_unix("aw-net-busy-" + std::to_string(getpid()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == 1; }));
    Connection *conn = r.new_connections()[0];
    ASSERT_TRUE(conn_hold(conn));
    libevmulti_exit();
    // One exit pass per tick, each leaving the busy connection in place.
    auto passes = [&] {
        std::string log = log_text();
        int n = 0;
        for (size_t at = log.find("Client going to exit"); at != std::string::npos;
             at = log.find("Client going to exit", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(wait_log("Client going to exit"));
    while (passes() < 3) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(running());
    EXPECT_EQ(r.count(Ev::Close, conn, CLOSE_REASON_EXIT), 1u) << "told once, while still open";
    conn_unhold(conn);
    stop();
    close(fd);
}

int start_after_a_stop(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *),
                       void *arg) {
    libevmulti_exit();  // e.g. SIGINT while the threads start
    return pthread_create(thread, attr, fn, arg);
}

TEST_F(LayerThreads, StopAskedDuringStartUpIsHonouredByTheFirstTick) {
    workqueue_set_thread_start(start_after_a_stop);
    LibevMultiConfig cfg = base_config(1);
    long before = Recorder::get().ticks;
    std::thread layer([&] { libevmulti_init(&cfg); });
    layer.join();
    workqueue_set_thread_start(nullptr);
    EXPECT_EQ(Recorder::get().ticks, before);
    EXPECT_NE(log_text().find("Client going to exit"), std::string::npos);
}

// A stop asked once a run is over (a run ended by its own stop, then asked
// again by whoever started it) is not carried into the next run.
TEST_F(LayerThreads, AStopAskedAfterARunEndedDoesNotEndTheNextRun) {
    start(base_config(1));
    stop();
    libevmulti_exit();
    start(base_config(1));
    ASSERT_TRUE(wait_ticks(20));
    EXPECT_TRUE(running());
    stop();
}

using LayerThreadsDeathTest = LayerThreads;

TEST_F(LayerThreadsDeathTest, RefusesNullConfigurationAndClientRunType) {
    // The default (fork) style: the child writes to this test's log file.
    EXPECT_EXIT(libevmulti_init(nullptr), testing::ExitedWithCode(255), "");
    LibevMultiConfig cfg = base_config(1);
    cfg.type = INIT_AS_CLIENT;
    EXPECT_EXIT(libevmulti_init(&cfg), testing::ExitedWithCode(255), "");
    std::string log = log_text();
    EXPECT_NE(log.find("Assert - Exiting prog - Condition: cfg == NULL"), std::string::npos);
    EXPECT_NE(log.find("Assert - Exiting prog - Condition: initConfig.type == INIT_AS_CLIENT"),
              std::string::npos);
}

int second_start_fails(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *),
                       void *arg) {
    static int calls = 0;
    return ++calls == 2 ? EAGAIN : pthread_create(thread, attr, fn, arg);
}

// A worker thread that cannot start ends start-up in the assertion exit,
// with the reason the start gave; the alarm turns a hang into a failure.
TEST_F(LayerThreadsDeathTest, WorkerThreadThatCannotStartEndsInTheAssertionExit) {
    LibevMultiConfig cfg = base_config(3);
    EXPECT_EXIT(
        {
            alarm(20);
            workqueue_set_thread_start(second_start_fails);
            libevmulti_init(&cfg);
        },
        testing::ExitedWithCode(255),
        "Failed to start all worker threads: Resource temporarily unavailable\n");
    EXPECT_NE(log_text().find("Assert - Exiting prog - Condition: 1\n"), std::string::npos);
}

}  // namespace
}  // namespace nettest

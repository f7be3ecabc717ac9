// The client transport across processes, against the fake daemon program
// (so that a forked child finds its daemon served by another process): a
// forked child never shares the parent's kept registration connection, nor
// inherits a lock another thread held at the fork, and the program serves
// over TCP as well.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "echo_request.h"
#include "lock_holder.h"
#include "sdk_test_env.h"
#include "socket_io.h"
#include "zym2_api.h"
#include "zym2_client.h"

extern char **environ;

namespace {

// The fake daemon program, stopped by closing its standard input.
class DaemonProgram {
  public:
    explicit DaemonProgram(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        args.insert(args.begin(), FAKE_DAEMON_PROGRAM);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, FAKE_DAEMON_PROGRAM, &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        FILE *f = fdopen(out[0], "r");
        char line[128] = {};
        if (pid_ > 0 && f && std::fgets(line, sizeof line, f))
            std::sscanf(line, "listening id=%u port=%u", &id_, &port_);
        if (f) std::fclose(f);
    }
    ~DaemonProgram() {
        if (stdin_ >= 0) close(stdin_);
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
    }
    bool ok() const { return pid_ > 0 && id_ != 0; }
    void export_endpoint(bool tcp) const {
        setenv("amberward_daemon_socket_type", tcp ? "TCPSOCKET" : "UNIXSOCKET", 1);
        setenv("amberward_daemon_tcp_port", std::to_string(port_).c_str(), 1);
        setenv("amberward_daemon_id", std::to_string(id_).c_str(), 1);
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    unsigned id_ = 0, port_ = 0;
};

// Forks; the child runs `fn` and reports its verdict ('y' or 'n'), the
// parent runs `after_fork` and waits for the verdict: 'h' when the child
// hung (it is then killed).
char in_child(const std::function<bool()> &fn, const std::function<void()> &after_fork = {}) {
    int done[2];
    if (pipe(done) != 0) return 'e';
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        char verdict = fn() ? 'y' : 'n';
        (void)!write(done[1], &verdict, 1);
        _exit(0);
    }
    if (after_fork) after_fork();
    close(done[1]);
    char verdict = 'e';
    if (child > 0) {
        pollfd p{done[0], POLLIN, 0};
        if (!(poll(&p, 1, 10000) == 1 && read(done[0], &verdict, 1) == 1)) {
            verdict = 'h';
            kill(child, SIGKILL);
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    close(done[0]);
    return verdict;
}

class ProcessTest : public testing::Test {
  protected:
    void TearDown() override { SdkTestEnv::stop_sdk(); }

    // Starts the daemon program on the abstract socket and points the SDK
    // at it; false when it did not start.
    bool start_daemon_program() {
        daemon_ = std::make_unique<DaemonProgram>(std::vector<std::string>{});
        if (!daemon_->ok()) return false;
        daemon_->export_endpoint(false);
        return true;
    }

    SdkTestEnv env_;
    std::unique_ptr<DaemonProgram> daemon_;
};

// Sends `n` echo requests on the calling thread; the number that failed.
int echo_requests(uint32_t handle, const std::string &who, int n) {
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        EchoRequest r(who + " " + std::to_string(i), handle);
        if (r.send() != 0 || r.req.status != 0 ||
            r.answer() != std::string(r.in.begin(), r.in.end()))
            ++failed;
    }
    return failed;
}

TEST_F(ProcessTest, ForkedChildNeverSharesTheKeptRegistrationConnection) {
    DaemonProgram daemon({"--validate"});
    ASSERT_TRUE(daemon.ok());
    daemon.export_endpoint(false);
    ASSERT_EQ(Zym2SDKInit(0, -1), 0u);
    uint32_t handle = 0;
    // The registering thread ends: its connection is kept for the next thread.
    std::thread([&] { ASSERT_EQ(Zym2Initialize2(0, 0, &handle), 0u); }).join();
    ASSERT_NE(handle, 0u);
    transport_set_second_ms(20);  // a crossed answer shows as a quick time-out

    constexpr int kRequests = 200;
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failed = echo_requests(handle, "child", kRequests);
        // The child inherits the registration but never ends it.
        if (Zym2Shutdown2(handle) != 0) ++failed;
        fflush(stdout);
        _exit(failed > 100 ? 100 : failed);
    }
    int parent_failed = 0;
    std::thread([&] { parent_failed = echo_requests(handle, "parent", kRequests); }).join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "requests that failed in the child";
    EXPECT_EQ(parent_failed, 0);
    transport_set_second_ms(1000);
    // The child's finalisation sent nothing: the application is still registered.
    EXPECT_EQ(Zym2Shutdown2(handle), 0u);
}

// A forked child that stops or restarts the SDK drops the parent's
// connections without waiting for an exchange that runs only in the parent.
TEST_F(ProcessTest, ForkedChildRestartsTheSdkWhileAParentExchangeRuns) {
    struct Case {
        const char *name;
        std::function<bool()> in_child;
    } cases[] = {
        {"cleanup",
         [] {
             Zym2SDKCleanup();
             return true;
         }},
        {"restart",
         [] {
             bool ok = Zym2SDKInit(0, -1) == 0 && echo_requests(0, "child", 3) == 0;
             Zym2SDKCleanup();
             return ok;
         }},
    };
    ASSERT_TRUE(start_daemon_program());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(Zym2SDKInit(0, -1), 0u);
        ThreadConn *conn = nullptr;
        {
            std::lock_guard<std::mutex> sync(sync_free_cli_th_tbl_lock);
            ASSERT_EQ(get_thread_info_and_create(&conn), 0u);
        }
        LockHolder exchange({held(conn->mutex)});  // as during an exchange of the parent
        char verdict = in_child(k.in_child, [&] { exchange.release(); });
        EXPECT_EQ(verdict, 'y');
        EXPECT_EQ(echo_requests(0, "parent", 3), 0);
        SdkTestEnv::stop_sdk();
    }
}

// A fork while another thread holds a lock of start-up or of the thread
// table waits for it, so the child never inherits it held: the child's first
// request and its own start-up complete.
TEST_F(ProcessTest, ForkWaitsForTheLocksOtherThreadsHold) {
    struct Case {
        const char *name;
        std::mutex *lock;  // held first; the fork waits for it
        bool bucket;       // then also the bucket of the forking thread
    };
    const Case cases[] = {
        {"start_up_or_registration", &sdk_start_lock.inner(), false},
        {"unregistration_waiting", &sync_free_cli_th_tbl_lock, false},
        {"table_lock", &cli_th_tbl_lock, false},
        {"bucket_during_a_look_up", &sync_free_cli_th_tbl_lock, true},
        {"bucket_during_a_first_connect", &cli_th_tbl_lock, true},
    };
    ASSERT_TRUE(start_daemon_program());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(Zym2SDKInit(0, -1), 0u);
        ASSERT_EQ(echo_requests(0, "parent", 1), 0);
        std::vector<HeldLock> locks{held(*k.lock)};
        if (k.bucket) {
            std::lock_guard<std::mutex> sync(sync_free_cli_th_tbl_lock);
            CliThreadsTable *t = current_threads_table();
            locks.push_back(held(
                t->buckets[static_cast<unsigned long>(pthread_self()) % kThreadBuckets].mutex));
        }
        LockHolder holder(locks, k.lock);
        char verdict = in_child(
            [] {
                uint8_t version[16] = {};
                return echo_requests(0, "child", 2) == 0 && get_peer_version_new(version) == 0 &&
                       echo_requests(0, "child again", 2) == 0;
            },
            [&] { holder.release(); });
        EXPECT_EQ(verdict, 'y') << "h: the child hung";
        EXPECT_TRUE(holder.let_go_for_a_waiter()) << "the fork did not wait for the lock";
        EXPECT_EQ(echo_requests(0, "parent", 2), 0);
        SdkTestEnv::stop_sdk();
    }
}

TEST_F(ProcessTest, DaemonProgramServesOverTcp) {
    DaemonProgram daemon({"--tcp", "--id", "5"});
    ASSERT_TRUE(daemon.ok());
    daemon.export_endpoint(true);
    uint8_t block[16] = {};
    EXPECT_EQ(get_peer_version_new(block), 0u);
    const uint8_t want[13] = {2, 9, 7, 2, 0, 0, 0, 0, 2, 9, 7, 2, 0};
    EXPECT_EQ(0, std::memcmp(block, want, sizeof want));
    EXPECT_EQ(a_conf.use_tcp, 1);
    EXPECT_EQ(a_conf.daemon_id, 5u);
    EXPECT_EQ(echo_requests(0, "tcp", 10), 0);
}

}  // namespace
